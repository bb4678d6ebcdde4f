/*
 * Reads rule statements by recursive descent with one token of look-ahead and builds the result
 * straight into the engine. Each function starts with its first token in tok_ and, when it
 * succeeds, leaves the token after its construct there. A Status carries failure upwards: after a
 * syntax error the class body or the top-level loop skips to the next line and goes on, so what
 * earlier lines set stays in force. Expressions use two stacks in place of recursion, and their
 * joint size is limited.
 */
#include "rule_parser.h"

#include "classification/QVClassificationEngine.h"
#include "rule_scanner.h"

#include <QStringList>
#include <algorithm>
#include <iterator>
#include <memory>
#include <vector>

namespace {

// The parse stack: it starts at 200 entries and doubles; past 10 000 the
// parse ends with "memory exhausted". Statements nest a few entries deep;
// expressions hold one entry per pending operator, parenthesis and operand.
constexpr size_t initialStack = 200;
constexpr size_t maxStack = 10000;
// Added to the size of both expression stacks before each push, so operators and operands pending
// together can number at most 9994.
constexpr size_t statementDepth = 6;

// SYNTAX has been reported and can be got past at a line end; FATAL means the input ended while a
// class body was skipping a bad line; EXHAUSTED ends the parse at once.
enum Status { OK, SYNTAX, FATAL, EXHAUSTED };

class RuleParser {
  public:
    RuleParser(RuleScanner &scanner, QVClassificationEngine &engine)
        : scanner_(scanner), engine_(engine) {
        ops_.reserve(initialStack / 2);
        values_.reserve(initialStack / 2);
    }
    int parse();

  private:
    void advance() { scanner_.next(tok_); }
    bool isChar(char c) const { return tok_.kind == TOK_CHAR && tok_.ch == c; }
    Status fail() {
        engine_.parseError("syntax error");
        return SYNTAX;
    }
    // A token that does not fit is left in tok_: if it is the line end, skipLine then drops just
    // that and not the line after it.
    Status expect(int kind) {
        if (tok_.kind != kind) return fail();
        advance();
        return OK;
    }
    // Skips the rest of the line and its line end; false at the end of input.
    bool skipLine();

    Status classDefinition(bool display);
    Status orderDefinition();
    Status propertyLine(QVClassificationClass *cls);
    Status matcher(std::unique_ptr<QVClassificationMatcher> *out);
    Status property(uint32_t *code);
    Status expression(std::unique_ptr<QVClassificationExpr> *out);
    Status primary(std::unique_ptr<QVClassificationExpr> *out);

    RuleScanner &scanner_;
    QVClassificationEngine &engine_;
    RuleToken tok_;
    // The expression stacks, kept between expressions (one is parsed at a
    // time).
    enum Op { LPAREN, NOT, AND, OR };
    // The order of Op counts: reduceFor takes the smaller value as the tighter binding, so AND
    // must stay before OR.
    std::vector<Op> ops_;
    std::vector<std::unique_ptr<QVClassificationExpr>> values_;
};

bool RuleParser::skipLine() {
    while (tok_.kind != TOK_NEWLINE && tok_.kind != TOK_END) advance();
    if (tok_.kind == TOK_END) return false;
    advance();
    return true;
}

// Gives 0 only when the input ends between statements. After a bad class header the lines of its
// body are read as statements, and one such as "priority 3" then reports an error of its own.
int RuleParser::parse() {
    advance();
    for (;;) {
        Status status = OK;
        switch (tok_.kind) {
        case TOK_END:
            return 0;
        case TOK_NEWLINE:
            advance();
            continue;
        case TOK_ERROR: // reported by the scanner; alone on its line it is a statement
            advance();
            status = expect(TOK_NEWLINE);
            break;
        case TOK_CLASS:
            advance();
            status = classDefinition(false);
            break;
        case TOK_DISPLAY:
            advance();
            status = tok_.kind == TOK_CLASS ? (advance(), classDefinition(true)) : fail();
            break;
        case TOK_ORDER:
            advance();
            status = orderDefinition();
            break;
        default:
            status = fail();
            break;
        }
        if (status == EXHAUSTED) return 2;
        if (status == FATAL) return 1;
        if (status == SYNTAX && !skipLine()) return 1;
    }
}

// tok_ must hold the token after "class". One line end may stand before the brace; a blank line as
// well makes two and is a syntax error.
Status RuleParser::classDefinition(bool display) {
    if (tok_.kind != TOK_STRING) return fail();
    const QString name = tok_.string;
    advance();
    if (tok_.kind == TOK_NEWLINE) advance();
    if (!isChar('{')) return fail();
    advance();
    if (tok_.kind == TOK_NEWLINE) advance();
    // A class named again (the chosen file after the built-in rules) is
    // extended, whichever kind it was made as.
    QVClassificationClass *cls = engine_.classWithName(name);
    // The class joins the engine before its body is read, so it exists even if every line of the
    // body fails.
    if (!cls) cls = engine_.addClass(QVClassificationClass::classWithNameForDisplay(name, display));
    for (;;) {
        if (isChar('}')) {
            advance();
            // The line end is required: when the input stops right after the brace this fails, and
            // parse() returns 1 although the class keeps its properties.
            return expect(TOK_NEWLINE);
        }
        if (tok_.kind == TOK_NEWLINE) {
            advance();
            continue;
        }
        const Status status = propertyLine(cls);
        if (status == EXHAUSTED || status == FATAL) return status;
        if (status == SYNTAX && !skipLine()) return FATAL;
    }
}

Status RuleParser::orderDefinition() {
    if (tok_.kind == TOK_NEWLINE) advance();
    if (!isChar('{')) return fail();
    advance();
    if (tok_.kind == TOK_NEWLINE) advance();
    // Collected here and handed over once the whole block has been read, so an error in it leaves
    // the engine's order as it was.
    QStringList names;
    // The test comes last, so an empty block is a syntax error; each name needs a line of its own,
    // with no blank lines between.
    do {
        if (tok_.kind != TOK_STRING) return fail();
        names.append(tok_.string);
        advance();
        if (const Status status = expect(TOK_NEWLINE); status != OK) return status;
    } while (!isChar('}'));
    advance();
    if (tok_.kind != TOK_NEWLINE) return fail();
    // Applied while the line end is still in tok_, because the advance after it may reach the end
    // of the file and call the engine's doneParsing().
    engine_.setClassSortOrder(names);
    advance();
    return OK;
}

// Handles the keyword twice: the first switch reads the operands into locals, the second applies
// them after the line end was checked. A new line keyword needs an entry in lineKeywords, a case
// in the second switch and, if it takes operands, one in the first.
Status RuleParser::propertyLine(QVClassificationClass *cls) {
    // The line takes effect once its line end is seen.
    const int kind = tok_.kind;
    uint32_t priority = 0;
    std::unique_ptr<QVClassificationMatcher> made;
    QVClassificationColor color;
    QList<uint32_t> keys;
    QString command;
    static const int lineKeywords[] = {TOK_PRIORITY, TOK_MATCH_KW,      TOK_LOCKED,
                                       TOK_SPECIAL,  TOK_DONT_OPTIMISE, TOK_COLOUR,
                                       TOK_SORT,     TOK_PRE,           TOK_POST};
    if (std::find(std::begin(lineKeywords), std::end(lineKeywords), kind) == std::end(lineKeywords))
        return fail();
    advance();
    switch (kind) {
    case TOK_PRIORITY:
        if (tok_.kind != TOK_NUMBER) return fail();
        // Keeps the low 32 bits: 4294967297 becomes 1.
        priority = uint32_t(uint64_t(tok_.number) & 0xFFFFFFFFu);
        advance();
        break;
    case TOK_MATCH_KW:
        if (const Status status = matcher(&made); status != OK) return status;
        break;
    case TOK_LOCKED:
    case TOK_SPECIAL:
    case TOK_DONT_OPTIMISE:
        break;
    case TOK_COLOUR:
        // The scanner also gives a bare colour such as #fff as a string, so it needs no quotes
        // here.
        if (tok_.kind != TOK_STRING) return fail();
        color = QVClassificationClass::colorFromString(tok_.string);
        advance();
        break;
    case TOK_SORT:
        if (const Status status = expect(TOK_ON); status != OK) return status;
        for (;;) {
            uint32_t flag = 0;
            if (isChar('-')) {
                // The mark shares the word with the property code, so no code may use that bit.
                // "sort on -size, name" gives size with the bit set, then name without it.
                flag = QVClassificationProperty::descending;
                advance();
            }
            uint32_t code = 0;
            if (const Status status = property(&code); status != OK) return status;
            keys.append(code | flag);
            if (!isChar(',')) break;
            advance();
        }
        break;
    case TOK_PRE:
    case TOK_POST:
        if (const Status status = expect(TOK_COMMAND); status != OK) return status;
        if (tok_.kind != TOK_STRING) return fail();
        command = tok_.string;
        advance();
        break;
    }
    // A closing brace on the same line fails here: in "locked }" the property is not applied, the
    // skip drops the brace with the line, and the body stays open.
    if (tok_.kind != TOK_NEWLINE) return fail();
    switch (kind) {
    case TOK_PRIORITY:
        cls->setPriority(priority);
        break;
    case TOK_MATCH_KW:
        cls->addMatcher(std::move(made));
        break;
    case TOK_LOCKED:
        cls->setPositionsAreLocked(true);
        break;
    case TOK_SPECIAL:
        cls->setIsSpecialFile(true);
        break;
    case TOK_DONT_OPTIMISE:
        cls->setDontOptimize(true);
        break;
    case TOK_COLOUR:
        cls->setColor(color);
        break;
    case TOK_SORT:
        cls->setSortOrder(keys);
        break;
    case TOK_PRE:
        cls->setPreCommand(command);
        break;
    case TOK_POST:
        cls->setPostCommand(command);
        break;
    }
    advance();
    return OK;
}

Status RuleParser::matcher(std::unique_ptr<QVClassificationMatcher> *out) {
    using Kind = QVClassificationSystemFileMatcher::Kind;
    // The words after the first, and what they name.
    auto system = [&](std::initializer_list<int> words, Kind kind) {
        advance();
        for (int word : words)
            if (expect(word) != OK) return SYNTAX;
        *out = std::make_unique<QVClassificationSystemFileMatcher>(kind);
        return OK;
    };
    switch (tok_.kind) {
    case TOK_VOLUME:
        return system({TOK_HEADER}, Kind::volumeHeader);
    case TOK_ALTERNATE:
        return system({TOK_VOLUME, TOK_HEADER}, Kind::alternateVolumeHeader);
    case TOK_JOURNAL:
        advance();
        // "journal" alone is complete, so one more token decides: with "information" the word
        // "block" must follow, and anything else is left in tok_.
        if (tok_.kind == TOK_INFORMATION) {
            advance();
            if (expect(TOK_BLOCK) != OK) return SYNTAX;
            *out = std::make_unique<QVClassificationSystemFileMatcher>(Kind::journalInfoBlock);
        } else {
            *out = std::make_unique<QVClassificationSystemFileMatcher>(Kind::journal);
        }
        return OK;
    case TOK_CATALOG:
        return system({TOK_FILE}, Kind::catalogFile);
    case TOK_ATTRIBUTES:
        return system({TOK_FILE}, Kind::attributesFile);
    case TOK_STARTUP:
        return system({TOK_FILE}, Kind::startupFile);
    case TOK_EXTENTS:
        return system({TOK_FILE}, Kind::extentsFile);
    case TOK_ALLOCATION:
        return system({TOK_FILE}, Kind::allocationFile);
    case TOK_BAD:
        return system({TOK_BLOCK, TOK_FILE}, Kind::badBlockFile);
    case TOK_ALL:
        advance();
        if (expect(TOK_FILES) != OK) return SYNTAX;
        *out = std::make_unique<QVClassificationAllFilesMatcher>();
        return OK;
    case TOK_FILES: {
        advance();
        if (expect(TOK_WHERE) != OK) return SYNTAX;
        std::unique_ptr<QVClassificationExpr> expr;
        if (const Status status = expression(&expr); status != OK) return status;
        *out = std::make_unique<QVClassificationExpressionMatcher>(std::move(expr));
        return OK;
    }
    default:
        return fail();
    }
}

Status RuleParser::property(uint32_t *code) {
    using namespace QVClassificationProperty;
    // Properties of more than one word: the words after the first.
    auto words = [&](std::initializer_list<int> rest, uint32_t value) {
        advance();
        for (int word : rest)
            if (expect(word) != OK) return SYNTAX;
        *code = value;
        return OK;
    };
    switch (tok_.kind) {
    case TOK_NAME:
        return words({}, name);
    case TOK_ID:
        return words({}, id);
    case TOK_SIZE:
        return words({}, size);
    case TOK_CREATOR:
        return words({}, creator);
    case TOK_TYPE:
        return words({}, type);
    case TOK_CONTENT:
        return words({TOK_MODIFICATION, TOK_DATE}, contentModificationDate);
    case TOK_ATTRIBUTE:
        return words({TOK_MODIFICATION, TOK_DATE}, attributeModificationDate);
    case TOK_ACCESS:
        return words({TOK_DATE}, accessDate);
    case TOK_CREATION:
        return words({TOK_DATE}, creationDate);
    case TOK_BACKUP:
        return words({TOK_DATE}, backupDate);
    case TOK_OWNER:
        advance();
        // Here "flags" is the current token, and words() steps over it; "owner" by itself needs no
        // further advance.
        if (tok_.kind == TOK_FLAGS) return words({}, ownerFlags);
        *code = owner;
        return OK;
    case TOK_GROUP:
        return words({}, group);
    case TOK_MODE:
        return words({}, mode);
    case TOK_ADMIN:
        return words({TOK_FLAGS}, adminFlags);
    case TOK_RESOURCE:
        return words({TOK_FORK, TOK_SIZE}, resourceForkSize);
    case TOK_DATA:
        return words({TOK_FORK, TOK_SIZE}, dataForkSize);
    case TOK_CONTAINING:
        return words({TOK_FOLDER}, containingFolder);
    default:
        return fail();
    }
}

// Operator precedence with explicit stacks, so deep nesting costs memory of
// our own bound rather than the machine stack: "or" binds loosest, then
// "and", then the prefix "not"; both binary operators group to the left.
Status RuleParser::expression(std::unique_ptr<QVClassificationExpr> *out) {
    std::vector<Op> &ops = ops_;
    std::vector<std::unique_ptr<QVClassificationExpr>> &values = values_;
    // A failed expression returns with its entries still on the stacks, so they are emptied here.
    ops.clear();
    values.clear();
    auto reduceTop = [&] {
        const Op op = ops.back();
        ops.pop_back();
        if (op == NOT) {
            values.back() = QVClassificationExpr::unaryNotWithArg(std::move(values.back()));
        } else {
            // The right operand was pushed last and is on top; the left one below it is replaced
            // by the result.
            std::unique_ptr<QVClassificationExpr> right = std::move(values.back());
            values.pop_back();
            values.back() = QVClassificationExpr::binaryExprOfTypeWithArg1AndArg2(
                op == AND ? QVClassificationExpr::andExpr : QVClassificationExpr::orExpr,
                std::move(values.back()), std::move(right));
        }
    };
    // Operators on the stack that bind at least as tightly as OP.
    auto reduceFor = [&](Op op) {
        // An equal operator on the stack is reduced first, so "a and b and c" becomes (a and b)
        // and c. In "a or b and c" the "or" stays put when "and" arrives, because OR <= AND is
        // false, and b and c are joined first. A parenthesis stops the loop.
        while (!ops.empty() && ops.back() != LPAREN && (ops.back() == NOT || ops.back() <= op))
            reduceTop();
    };
    auto push = [&](Op op) {
        if (statementDepth + ops.size() + values.size() + 1 > maxStack) return false;
        ops.push_back(op);
        return true;
    };
    auto exhausted = [&] {
        engine_.parseError("memory exhausted");
        return EXHAUSTED;
    };
    // Switches between the two states of the loop: an operand or a prefix is due, or an operator,
    // a closing parenthesis or the end. With an operand in hand, values holds one entry more than
    // there are binary operators on ops.
    bool wantOperand = true;
    for (;;) {
        if (wantOperand) {
            if (tok_.kind == TOK_NOT || isChar('(')) {
                if (!push(tok_.kind == TOK_NOT ? NOT : LPAREN)) return exhausted();
                advance();
                continue;
            }
            std::unique_ptr<QVClassificationExpr> operand;
            if (const Status status = primary(&operand); status != OK) return status;
            if (statementDepth + ops.size() + values.size() + 1 > maxStack) return exhausted();
            values.push_back(std::move(operand));
            wantOperand = false;
            continue;
        }
        if (tok_.kind == TOK_AND || tok_.kind == TOK_OR) {
            const Op op = tok_.kind == TOK_AND ? AND : OR;
            reduceFor(op);
            if (!push(op)) return exhausted();
            advance();
            wantOperand = true;
            continue;
        }
        if (isChar(')')) {
            while (!ops.empty() && ops.back() != LPAREN) reduceTop();
            if (ops.empty()) return fail();
            // The parenthesised result stays on values as a finished operand, so wantOperand
            // remains false. In "not (a or b) and c" the waiting "not" is reduced when "and"
            // arrives.
            ops.pop_back();
            advance();
            continue;
        }
        while (!ops.empty() && ops.back() != LPAREN) reduceTop();
        if (!ops.empty()) return fail(); // an unclosed parenthesis
        *out = std::move(values.back());
        // One value is left, for each binary operator used up one. The token that ended the
        // expression stays in tok_, and propertyLine requires it to be the line end.
        return OK;
    }
}

Status RuleParser::primary(std::unique_ptr<QVClassificationExpr> *out) {
    using Expr = QVClassificationExpr;
    if (tok_.kind == TOK_FILE) {
        advance();
        if (tok_.kind != TOK_IS && tok_.kind != TOK_ISNT) return fail();
        const bool is = tok_.kind == TOK_IS;
        advance();
        if (tok_.kind == TOK_FRAGMENTED) {
            advance();
            *out = Expr::propertyExprOfTypeWithPropertyAndValue(
                is ? Expr::fragmented : Expr::notFragmented, QVClassificationProperty::fragmented,
                QVariant());
            return OK;
        }
        if (tok_.kind != TOK_WITHIN) return fail();
        advance();
        if (tok_.kind != TOK_STRING && tok_.kind != TOK_NUMBER) return fail();
        const QVariant value =
            tok_.kind == TOK_STRING ? QVariant(tok_.string) : QVariant(qint64(tok_.number));
        advance();
        *out = Expr::propertyExprOfTypeWithPropertyAndValue(
            is ? Expr::within : Expr::notWithin, QVClassificationProperty::containingFolder, value);
        return OK;
    }
    uint32_t code = 0;
    if (const Status status = property(&code); status != OK) return status;
    int type;
    switch (tok_.kind) {
    case TOK_NE:
        type = Expr::notEqual;
        break;
    case TOK_GE:
        type = Expr::greaterOrEqual;
        break;
    case TOK_LE:
        type = Expr::lessOrEqual;
        break;
    case TOK_MATCH:
        type = Expr::matches;
        break;
    case TOK_NOTMATCH:
        type = Expr::notMatches;
        break;
    // The scanner has tokens of its own only for the comparisons of two or three characters; these
    // single ones come as plain characters.
    case TOK_CHAR:
        if (tok_.ch == '=') {
            type = Expr::equal;
            break;
        }
        if (tok_.ch == '>') {
            type = Expr::greater;
            break;
        }
        if (tok_.ch == '<') {
            type = Expr::less;
            break;
        }
        return fail();
    default:
        return fail();
    }
    advance();
    // The right side must be a literal; comparing two properties is a syntax error.
    if (tok_.kind != TOK_STRING && tok_.kind != TOK_NUMBER) return fail();
    const QVariant value =
        tok_.kind == TOK_STRING ? QVariant(tok_.string) : QVariant(qint64(tok_.number));
    advance();
    *out = Expr::propertyExprOfTypeWithPropertyAndValue(type, code, value);
    return OK;
}

} // namespace

int parseRules(RuleScanner &scanner, QVClassificationEngine &engine) {
    RuleParser parser(scanner, engine);
    return parser.parse();
}
