#include "classification/QVPatternPrefilter.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace {

bool isAsciiLetter(char16_t c) {
    return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
bool isAsciiDigit(char16_t c) {
    return c >= '0' && c <= '9';
}
bool isSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

// Characters that stand for themselves after a backslash. '<', '>', '`' and
// '\'' are left out: other syntaxes give them meanings.
bool isEscapedLiteral(char16_t c) {
    static constexpr char16_t kPunctuation[] = u" !\"#$%&()*+,-./:;=?@[\\]^_{|}~";
    for (char16_t p : kPunctuation)
        if (p && c == p) return true;
    return false;
}

bool isOneOf(char16_t c, std::u16string_view set) {
    return c && set.find(c) != std::u16string_view::npos;
}
// Escapes that match one character of a type, and anchors (none); neither
// reads more of the pattern.
bool isCharacterTypeEscape(char16_t c) {
    return isOneOf(c, u"dDwWsShH");
}
bool isAnchorEscape(char16_t c) {
    return isOneOf(c, u"bBAzZG");
}

// Inside a skipped group or bracket expression: an escape whose argument
// could be a bracket or a parenthesis ("\c)", "\C-)", "\M-]", "\Q...\E"),
// or one we do not know, ends the reading.
bool isSkippableEscape(char16_t c) {
    if (c == 'c' || c == 'C' || c == 'M' || c == 'Q') return false;
    return c < 0x80 && c > 0x20;
}

class Reader {
  public:
    explicit Reader(QStringView pattern) : p_(pattern) {}

    // The required texts and the least length of a match, or nothing.
    std::optional<QVPatternPrefilter::Facts> read() {
        std::vector<Atom> atoms;
        qsizetype i = 0;
        const qsizetype n = p_.size();
        while (i < n) {
            const char16_t c = p_[i].unicode();
            if (isSurrogate(c)) return std::nullopt;
            switch (c) {
            case '|':
            case ')':
                return std::nullopt;
            case '(': {
                if (at(i + 1) == '?' && isOptionLetterOrEnd(at(i + 2))) {
                    // "(?letters)" changes options for the rest; "(?letters:"
                    // opens a group.
                    qsizetype j = i + 2;
                    bool onlyI = true, extended = false;
                    while (isAsciiLetter(at(j)) || at(j) == '-') {
                        onlyI = onlyI && at(j) == 'i';
                        extended = extended || at(j) == 'x';
                        ++j;
                    }
                    if (extended) return std::nullopt;
                    if (at(j) == ')') {
                        if (!onlyI || j == i + 2) return std::nullopt;
                        caseFolding_ = true;
                        atoms.push_back(Atom::other(0));
                        i = j + 1;
                        continue;
                    }
                    if (at(j) != ':') return std::nullopt;
                }
                const qsizetype end = skipGroup(i + 1);
                if (end < 0) return std::nullopt;
                atoms.push_back(Atom::other(0));
                i = end;
                continue;
            }
            case '[': {
                const qsizetype end = skipClass(i + 1);
                if (end < 0) return std::nullopt;
                // One character; under case folding perhaps none of the
                // pattern's own (counted as none).
                atoms.push_back(Atom::other(caseFolding_ ? 0 : 1));
                i = end;
                continue;
            }
            case '\\': {
                const char16_t e = at(i + 1);
                if (isEscapedLiteral(e))
                    atoms.push_back(literal(e));
                else if (isCharacterTypeEscape(e))
                    atoms.push_back(Atom::other(caseFolding_ ? 0 : 1));
                else if (isAnchorEscape(e))
                    atoms.push_back(Atom::other(0));
                else
                    return std::nullopt;
                i += 2;
                continue;
            }
            case '.':
                atoms.push_back(Atom::other(1));
                ++i;
                continue;
            case '^':
                atoms.push_back(Atom::other(0));
                ++i;
                continue;
            case '$': {
                Atom end = Atom::other(0);
                end.lineEnd = true;
                atoms.push_back(end);
                ++i;
                continue;
            }
            case '?':
            case '*':
            case '+':
                if (atoms.empty()) return std::nullopt;
                // A repeated literal is not taken as required at all; "+"
                // keeps the least length, the others drop it.
                atoms.back().optional = true;
                if (c != '+') atoms.back().width = 0;
                ++i;
                continue;
            case '{': {
                int64_t least = 0;
                const qsizetype end = skipInterval(i + 1, &least);
                if (end < 0 || atoms.empty()) return std::nullopt;
                atoms.back().optional = true;
                atoms.back().width = std::min<int64_t>(atoms.back().width * least, kLengthCap);
                i = end;
                continue;
            }
            default:
                atoms.push_back(literal(c));
                ++i;
                continue;
            }
        }
        // Runs of required literals, each a text every match holds.
        QVPatternPrefilter::Facts facts;
        std::vector<QString> &runs = facts.required;
        QString run;
        auto endRun = [&] {
            if (!run.isEmpty() && std::find(runs.begin(), runs.end(), run) == runs.end())
                runs.push_back(run);
            run.clear();
        };
        for (const Atom &atom : atoms) {
            if (atom.usable && !atom.optional)
                run.append(QChar(atom.c));
            else
                endRun();
            facts.leastLength = std::min(facts.leastLength + atom.width, kLengthCap);
        }
        endRun();
        // Required literals right before a final "$" stand at the end of a
        // line in every match.
        if (atoms.size() >= 2 && atoms.back().lineEnd && !atoms.back().optional) {
            size_t first = atoms.size() - 1;
            while (first > 0 && atoms[first - 1].usable && !atoms[first - 1].optional) --first;
            for (size_t k = first; k + 1 < atoms.size(); ++k)
                facts.lineEndText.append(QChar(atoms[k].c));
        }
        return facts;
    }

  private:
    // Nothing near this long is a name, and products stay small.
    static constexpr int64_t kLengthCap = 1 << 20;

    struct Atom {
        char16_t c = 0;
        bool usable = false; // a literal that needs itself in the subject
        bool optional = false;
        int64_t width = 0;    // the fewest characters it matches
        bool lineEnd = false; // "$"
        static Atom other(int64_t width) { return {0, false, false, width}; }
    };

    char16_t at(qsizetype i) const { return i < p_.size() ? p_[i].unicode() : 0; }

    Atom literal(char16_t c) const {
        // Under case folding only characters that fold to nothing else.
        // A letter may match a different number of characters ("ss" and
        // "\u00DF"), so it counts as none.
        const bool usable = !caseFolding_ || (c < 0x80 && !isAsciiLetter(c));
        return {c, usable, false, usable ? 1 : 0};
    }

    static bool isOptionLetterOrEnd(char16_t c) {
        return isAsciiLetter(c) || c == '-' || c == ')' || c == ':';
    }

    // From just after "{": the end of an interval "{n}", "{n,}", "{,m}" or
    // "{n,m}" with its least count, else -1.
    qsizetype skipInterval(qsizetype i, int64_t *least) const {
        bool digits = false;
        *least = 0;
        while (isAsciiDigit(at(i))) {
            *least = std::min<int64_t>(*least * 10 + (at(i) - '0'), kLengthCap);
            ++i, digits = true;
        }
        if (at(i) == ',') {
            ++i;
            while (isAsciiDigit(at(i))) ++i, digits = true;
        }
        if (!digits || at(i) != '}') return -1;
        return i + 1;
    }

    // From just after "[": the index after the matching "]", or -1.
    qsizetype skipClass(qsizetype i) const {
        if (at(i) == '^') ++i;
        if (at(i) == ']') return -1; // a leading "]": left alone
        while (i < p_.size()) {
            const char16_t c = p_[i].unicode();
            if (isSurrogate(c)) return -1;
            if (c == '\\') {
                if (!isSkippableEscape(at(i + 1))) return -1;
                i += 2;
                continue;
            }
            if (c == '[') return -1; // nested sets and POSIX brackets
            if (c == ']') return i + 1;
            ++i;
        }
        return -1;
    }

    // From just after "(": the index after the matching ")", or -1.
    qsizetype skipGroup(qsizetype i) const {
        int depth = 1;
        if (!groupOpeningIsPlain(i)) return -1;
        if (at(i) == '?' && at(i + 1) == '#') return skipComment(i + 2);
        while (i < p_.size()) {
            const char16_t c = p_[i].unicode();
            if (isSurrogate(c)) return -1;
            switch (c) {
            case '\\':
                if (!isSkippableEscape(at(i + 1))) return -1;
                i += 2;
                continue;
            case '[':
                i = skipClass(i + 1);
                if (i < 0) return -1;
                continue;
            case '(':
                if (!groupOpeningIsPlain(i + 1)) return -1;
                if (at(i + 1) == '?' && at(i + 2) == '#') {
                    i = skipComment(i + 3);
                    if (i < 0) return -1;
                    continue;
                }
                ++depth;
                ++i;
                continue;
            case ')':
                ++i;
                if (--depth == 0) return i;
                continue;
            default:
                ++i;
                continue;
            }
        }
        return -1;
    }

    // What follows "(" at i opens no callout and turns on no extended mode.
    bool groupOpeningIsPlain(qsizetype i) const {
        if (at(i) == '*') return false;
        if (at(i) != '?') return true;
        if (at(i + 1) == '{') return false;
        for (qsizetype j = i + 1; isAsciiLetter(at(j)) || at(j) == '-'; ++j)
            if (at(j) == 'x') return false;
        return true;
    }

    // From inside "(?#": the index after the ")" that ends the comment; a
    // backslash in it is not followed.
    qsizetype skipComment(qsizetype i) const {
        while (i < p_.size()) {
            const char16_t c = p_[i].unicode();
            if (c == '\\') return -1;
            ++i;
            if (c == ')') return i;
        }
        return -1;
    }

    QStringView p_;
    bool caseFolding_ = false;
};

} // namespace

QVPatternPrefilter QVPatternPrefilter::forPattern(QStringView pattern) {
    QVPatternPrefilter prefilter;
    if (auto facts = Reader(pattern).read()) prefilter.facts_ = std::move(*facts);
    for (const QString &text : prefilter.facts_.required)
        prefilter.requiredCharacters_ |= characterSet(text);
    return prefilter;
}
