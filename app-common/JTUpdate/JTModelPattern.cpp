/*
 * Turns a pattern into a list of instructions and runs them over a text without backtracking. The
 * compiler parses by recursive descent into a tree of nodes linked by index, measures that tree,
 * and only then writes the program and its character sets into a JTModelPattern. The search keeps
 * a list of the instructions waiting for the next character and moves the whole list on one
 * character at a time. Both sides rely on one layout: targets are indices into the program, other
 * instructions fall through to the next, and a single Match stands last.
 */
#include "JTModelPattern.h"

#include <QChar>
#include <QList>
#include <algorithm>
#include <string>

namespace {

// One bit per class, so that a set can hold several in one unsigned, as "[[:digit:][:space:]]"
// does.
enum ClassBit : unsigned {
    Alpha = 1u << 0,
    Digit = 1u << 1,
    Alnum = 1u << 2,
    Upper = 1u << 3,
    Lower = 1u << 4,
    Space = 1u << 5,
    Blank = 1u << 6,
    Punct = 1u << 7,
    Print = 1u << 8,
    Graph = 1u << 9,
    Cntrl = 1u << 10,
    XDigit = 1u << 11,
    Word = 1u << 12,
};

// Answers 0 for an unknown name, which makes the parser refuse the pattern. Word is left out of
// the table: it is reached through "\w" and "\W", and "[[:word:]]" is refused.
unsigned classNamed(const std::u32string &name) {
    static const std::pair<const char32_t *, unsigned> names[] = {
        {U"alpha", Alpha}, {U"digit", Digit}, {U"alnum", Alnum}, {U"upper", Upper},
        {U"lower", Lower}, {U"space", Space}, {U"blank", Blank}, {U"punct", Punct},
        {U"print", Print}, {U"graph", Graph}, {U"cntrl", Cntrl}, {U"xdigit", XDigit},
    };
    for (const auto &[text, bit] : names)
        if (name == text) return bit;
    return 0;
}

// Expects exactly one bit; a combination falls to the default and answers false. Letters, case and
// spaces follow Unicode, while digits are just "0" to "9".
bool inClass(char32_t c, unsigned bit) {
    const bool digit = c >= '0' && c <= '9';
    const bool alpha = QChar::isLetter(c);
    const bool cntrl = c < 32 || c == 127 || (c >= 0x80 && c < 0xa0);
    const bool space = QChar::isSpace(c);
    switch (bit) {
    case Alpha:
        return alpha;
    case Digit:
        return digit;
    case Alnum:
        return alpha || digit;
    case Upper:
        return QChar::isUpper(c);
    case Lower:
        return QChar::isLower(c);
    case Space:
        return space;
    case Blank:
        return c == ' ' || c == '\t';
    case Punct:
        return !cntrl && !space && !alpha && !digit && QChar::isPrint(c);
    case Print:
        return !cntrl && QChar::isPrint(c);
    case Graph:
        return !cntrl && !space && QChar::isPrint(c);
    case Cntrl:
        return cntrl;
    case XDigit:
        return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    case Word:
        return alpha || digit || c == '_';
    default:
        return false;
    }
}

} // namespace

bool JTModelPattern::CharSet::contains(char32_t c) const {
    bool found = false;
    for (const auto &[low, high] : ranges)
        if (c >= low && c <= high) found = true;
    // Takes the set bits from the lowest up. With Digit and Space, classes is 34: the first pass
    // tests 34 & ~33 = 2, then 34 & 33 leaves 32 for the second.
    for (unsigned bits = classes; !found && bits; bits &= bits - 1)
        found = inClass(c, bits & ~(bits - 1));
    // Negation applies to the whole union of ranges and classes, so "[^a[:digit:]]" excludes both.
    return found != negated;
}

// Parses into a tree, sizes it, then writes the program. Every failure just
// answers false; the caller logs the pattern.
class JTModelPatternCompiler {
  public:
    explicit JTModelPatternCompiler(const QString &pattern) {
        for (const char32_t c : pattern.toUcs4()) text_.push_back(c);
    }

    // Works once per compiler, as the result is moved out. The size must be checked before
    // writing: "(a{255}){255}" is a handful of nodes but would expand to 65025 instructions.
    std::optional<JTModelPattern> run() {
        int root = 0;
        if (!parseAlternation(root, 0) || pos_ != text_.size()) return std::nullopt;
        if (sizeOf(root) + 1 > JTModelPattern::kMaxProgramSize) return std::nullopt;
        write(root);
        push(JTModelPattern::Op::Match);
        return std::move(result_);
    }

  private:
    using Op = JTModelPattern::Op;
    enum class Kind { Empty, Set, Any, LineStart, LineEnd, Concat, Alt, Repeat };
    // What the fields mean depends on the kind: set indexes the result's character sets, min and
    // max belong to Repeat, and kids holds node indices, exactly one of them for Repeat. Indices
    // stay valid when nodes_ grows, where pointers would not.
    struct Node {
        Kind kind;
        int set = 0;
        int min = 0, max = 0; // max -1: no limit
        std::vector<int> kids;
    };

    // Deeper nesting than this is refused, which bounds the recursion.
    static constexpr int kMaxDepth = 64;

    std::u32string text_;
    size_t pos_ = 0;
    std::vector<Node> nodes_;
    JTModelPattern result_;

    bool atEnd() const { return pos_ >= text_.size(); }
    char32_t peek() const { return text_[pos_]; }
    static bool isQuantifier(char32_t c) { return c == '*' || c == '+' || c == '?' || c == '{'; }

    int add(Node node) {
        nodes_.push_back(std::move(node));
        return int(nodes_.size()) - 1;
    }
    int addSet(JTModelPattern::CharSet set) {
        result_.sets_.push_back(std::move(set));
        return add({Kind::Set, int(result_.sets_.size()) - 1, 0, 0, {}});
    }

    // Stops at the end of the text or, inside a group, before the ")", which parseAtom consumes.
    // The whole pattern is depth 0, so 64 nested groups are accepted and the 65th is refused.
    bool parseAlternation(int &out, int depth) {
        if (depth > kMaxDepth) return false;
        std::vector<int> branches;
        for (;;) {
            int branch = 0;
            if (!parseBranch(branch, depth)) return false;
            branches.push_back(branch);
            if (atEnd() || peek() != '|') break;
            ++pos_;
        }
        out = branches.size() == 1 ? branches[0] : add({Kind::Alt, 0, 0, 0, std::move(branches)});
        return true;
    }

    bool parseBranch(int &out, int depth) {
        std::vector<int> atoms;
        // A ")" ends the branch only inside a group; at depth 0 it goes on to parseAtom and is
        // taken literally.
        while (!atEnd() && peek() != '|' && !(peek() == ')' && depth > 0)) {
            int atom = 0;
            // A quantifier here has nothing before it to repeat, as in "*a" or "a|*b", so the
            // pattern is refused.
            if (isQuantifier(peek()) || !parseAtom(atom, depth)) return false;
            const bool anchor =
                nodes_[atom].kind == Kind::LineStart || nodes_[atom].kind == Kind::LineEnd;
            if (!atEnd() && isQuantifier(peek())) {
                int min = 0, max = 0;
                if (anchor || !parseQuantifier(min, max)) return false;
                // "a*+", "a{2}{3}": undefined in POSIX, and what made glibc stall.
                if (!atEnd() && isQuantifier(peek())) return false;
                atom = add({Kind::Repeat, 0, min, max, {atom}});
            }
            atoms.push_back(atom);
        }
        // An empty branch, as in "a|" or "()", becomes a Concat without kids, which writes no
        // instruction and so matches the empty string.
        out = atoms.size() == 1 ? atoms[0] : add({Kind::Concat, 0, 0, 0, std::move(atoms)});
        return true;
    }

    bool parseNumber(int &value) {
        if (atEnd() || peek() < '0' || peek() > '9') return false;
        value = 0;
        while (!atEnd() && peek() >= '0' && peek() <= '9') {
            value = value * 10 + int(peek() - '0');
            // Checked after each digit, so the value cannot overflow. On refusal pos_ stays on the
            // digit that went too far, and parseQuantifier then fails because it finds neither ","
            // nor "}" there.
            if (value > JTModelPattern::kMaxRepeatCount) return false;
            ++pos_;
        }
        return true;
    }

    // Reads "*", "+", "?" or a bound, with max -1 for no upper limit. "{3}" gives 3 and 3, "{2,}"
    // gives 2 and -1, "{,4}" gives 0 and 4; "{,}" and "{4,2}" are refused.
    bool parseQuantifier(int &min, int &max) {
        const char32_t c = text_[pos_++];
        if (c == '*') return min = 0, max = -1, true;
        if (c == '+') return min = 1, max = -1, true;
        if (c == '?') return min = 0, max = 1, true;
        const bool hasMin = parseNumber(min);
        if (!hasMin) min = 0;
        if (atEnd()) return false;
        if (peek() == ',') {
            ++pos_;
            if (!parseNumber(max)) max = -1;
            if (!hasMin && max < 0) return false;
        } else {
            if (!hasMin) return false;
            max = min;
        }
        if (atEnd() || peek() != '}') return false;
        ++pos_;
        return max < 0 || max >= min;
    }

    // Consumes one atom and sets out to its node. A group adds no node of its own, so out is then
    // the node of what stands inside the parentheses.
    bool parseAtom(int &out, int depth) {
        const char32_t c = text_[pos_++];
        JTModelPattern::CharSet set;
        switch (c) {
        case '(':
            if (!parseAlternation(out, depth + 1) || atEnd() || peek() != ')') return false;
            ++pos_;
            // "()" and "(|)" keep their place so that they take no quantifier
            // on their behalf.
            return true;
        case '.':
            out = add({Kind::Any, 0, 0, 0, {}});
            return true;
        case '^':
            out = add({Kind::LineStart, 0, 0, 0, {}});
            return true;
        case '$':
            out = add({Kind::LineEnd, 0, 0, 0, {}});
            return true;
        case '[':
            return parseBracket(out);
        case '\\': {
            if (atEnd()) return false;
            const char32_t e = text_[pos_++];
            if (e == 'w' || e == 'W' || e == 's' || e == 'S') {
                set.classes = (e == 'w' || e == 'W') ? Word : Space;
                set.negated = e == 'W' || e == 'S';
            } else if ((e >= '0' && e <= '9') || e == 'b' || e == 'B' || e == '<' || e == '>' ||
                       e == '`' || e == '\'') {
                return false; // back-references and word boundaries are not supported
            } else {
                set.ranges.push_back({e, e});
            }
            out = addSet(std::move(set));
            return true;
        }
        default:
            set.ranges.push_back({c, c});
            out = addSet(std::move(set));
            return true;
        }
    }

    // After "[": "[^...]", "]" first is literal, ranges, "[:class:]",
    // "[.c.]" and "[=c=]" of one character.
    bool parseBracket(int &out) {
        JTModelPattern::CharSet set;
        if (!atEnd() && peek() == '^') set.negated = true, ++pos_;
        bool first = true;
        for (;;) {
            if (atEnd()) return false;
            char32_t c = text_[pos_++];
            // A "]" closes the set unless it comes first, after any "^": "[]a]" holds "]" and "a".
            if (c == ']' && !first) break;
            first = false;
            if (c == '[' && !atEnd() && (peek() == ':' || peek() == '.' || peek() == '=')) {
                const char32_t kind = text_[pos_++];
                // The search starts after the opening mark and looks for the same mark followed by
                // "]", so ":" needs ":]".
                const size_t close = text_.find(std::u32string{kind, U']'}, pos_);
                if (close == std::u32string::npos) return false;
                const std::u32string name = text_.substr(pos_, close - pos_);
                pos_ = close + 2;
                if (kind == ':') {
                    const unsigned bit = classNamed(name);
                    if (!bit) return false;
                    set.classes |= bit;
                    continue;
                }
                if (name.size() != 1) return false;
                c = name[0];
            }
            char32_t high = c;
            // A "-" right before the closing "]" makes no range and is read as a character on the
            // next pass: "[a-]" holds "a" and "-", while "[a-f]" is one range.
            if (pos_ + 1 < text_.size() && peek() == '-' && text_[pos_ + 1] != ']') {
                high = text_[pos_ + 1];
                pos_ += 2;
                if (high == '[') return false; // no classes as range ends
                if (high < c) return false;
            }
            set.ranges.push_back({c, high});
        }
        out = addSet(std::move(set));
        return true;
    }

    // Program size of a node, held just above the limit.
    long long sizeOf(int n) {
        constexpr long long cap = JTModelPattern::kMaxProgramSize + 1;
        const Node &node = nodes_[n];
        long long size = 0;
        switch (node.kind) {
        case Kind::Empty:
            return 0;
        case Kind::Set:
        case Kind::Any:
        case Kind::LineStart:
        case Kind::LineEnd:
            return 1;
        case Kind::Concat:
        case Kind::Alt:
            // Two per branch allows for a Split and a Jump. The last branch needs neither, so this
            // is an upper bound: "a|b" counts as 6 but writes 4.
            for (const int kid : node.kids)
                size = std::min(cap, size + sizeOf(kid) + (node.kind == Kind::Alt ? 2 : 0));
            return size;
        case Kind::Repeat: {
            const long long kid = sizeOf(node.kids[0]);
            // An unlimited repeat costs one more copy plus Split and Jump, an optional copy one
            // Split. "a{2,4}" gives 2 * 1 + 2 * (1 + 1) = 6. The kid's size is already capped, so
            // the product cannot overflow.
            size = node.min * kid + (node.max < 0 ? kid + 2 : (node.max - node.min) * (kid + 1));
            return std::min(cap, size);
        }
        }
        return cap;
    }

    int push(Op op, int x = 0, int y = 0) {
        result_.program_.push_back({op, x, y});
        return int(result_.program_.size()) - 1;
    }
    int here() const { return int(result_.program_.size()); }

    // Appends the node's code at the end of the program, so control enters at its first
    // instruction and leaves just past its last. Forward targets are filled in once known, through
    // indices, because push may move the instructions in memory.
    void write(int n) {
        const Node &node = nodes_[n];
        auto &program = result_.program_;
        switch (node.kind) {
        case Kind::Empty:
            return;
        case Kind::Set:
            push(Op::Char, node.set);
            return;
        case Kind::Any:
            push(Op::Any);
            return;
        case Kind::LineStart:
            push(Op::LineStart);
            return;
        case Kind::LineEnd:
            push(Op::LineEnd);
            return;
        case Kind::Concat:
            for (const int kid : node.kids) write(kid);
            return;
        case Kind::Alt: {
            std::vector<int> jumps;
            // Each branch but the last gets a Split before it and a Jump after it. "a|b" becomes 0
            // Split to 1 or 3, 1 Char a, 2 Jump to 4, 3 Char b.
            for (size_t i = 0; i + 1 < node.kids.size(); ++i) {
                const int split = push(Op::Split);
                program[split].x = split + 1;
                write(node.kids[i]);
                jumps.push_back(push(Op::Jump));
                program[split].y = here();
            }
            write(node.kids.back());
            for (const int jump : jumps) program[jump].x = here();
            return;
        }
        case Kind::Repeat: {
            // A part that takes no step repeats to nothing.
            if (sizeOf(node.kids[0]) == 0) return;
            // The required copies are written out in full, since the program has no counters.
            for (int i = 0; i < node.min; ++i) write(node.kids[0]);
            if (node.max < 0) {
                const int split = push(Op::Split);
                program[split].x = split + 1;
                write(node.kids[0]);
                // Back to the Split, which decides anew after each round. "a*" becomes 0 Split to
                // 1 or 3, 1 Char a, 2 Jump to 0.
                push(Op::Jump, split);
                program[split].y = here();
                return;
            }
            std::vector<int> splits;
            for (int i = node.min; i < node.max; ++i) {
                const int split = push(Op::Split);
                program[split].x = split + 1;
                splits.push_back(split);
                write(node.kids[0]);
            }
            // Every optional copy can be skipped straight to the common end. "a{1,3}" becomes 0
            // Char, 1 Split to 2 or 5, 2 Char, 3 Split to 4 or 5, 4 Char.
            for (const int split : splits) program[split].y = here();
            return;
        }
        }
    }
};

std::optional<JTModelPattern> JTModelPattern::compile(const QString &pattern) {
    return JTModelPatternCompiler(pattern).run();
}

bool JTModelPattern::search(const QString &model) const {
    std::u32string text;
    for (const char32_t c : model.toUcs4()) {
        if (c == 0) break; // the model is a C string
        text.push_back(c);
    }
    const size_t size = program_.size();
    // Holds the text position at which each instruction was last reached. The starting value
    // equals no position, and no clearing is needed between steps because the position changes.
    std::vector<size_t> mark(size, size_t(-1));
    std::vector<int> current, next, stack;

    // Adds the states reached from pc without reading, each once per position.
    auto addFrom = [&](std::vector<int> &list, int start, size_t at) {
        stack.push_back(start);
        while (!stack.empty()) {
            const int pc = stack.back();
            stack.pop_back();
            // Besides avoiding duplicates, this ends loops that read nothing: in "(a*)*" the outer
            // Jump leads back to its Split without consuming a character.
            if (mark[pc] == at) continue;
            mark[pc] = at;
            const Instruction &in = program_[pc];
            switch (in.op) {
            case Op::Split:
                stack.push_back(in.y);
                stack.push_back(in.x);
                break;
            case Op::Jump:
                stack.push_back(in.x);
                break;
            case Op::LineStart:
                // An anchor that does not hold here drops its state; one that holds costs no
                // character.
                if (at == 0) stack.push_back(pc + 1);
                break;
            case Op::LineEnd:
                if (at == text.size()) stack.push_back(pc + 1);
                break;
            // Char and Any wait for the next character, and Match waits for the check at the top
            // of the main loop.
            default:
                list.push_back(pc);
                break;
            }
        }
    };

    addFrom(current, 0, 0);
    for (size_t at = 0;; ++at) {
        // Tested before the end of the text, so that a match completed by the last character, or
        // by an empty text, still counts.
        for (const int pc : current)
            if (program_[pc].op == Op::Match) return true;
        if (at == text.size()) return false;
        next.clear();
        for (const int pc : current) {
            const Instruction &in = program_[pc];
            if (in.op == Op::Any || (in.op == Op::Char && sets_[in.x].contains(text[at])))
                addFrom(next, pc + 1, at + 1);
        }
        addFrom(next, 0, at + 1); // unanchored: a match may start anywhere
        std::swap(current, next);
    }
}
