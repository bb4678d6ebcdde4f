// A machine-model pattern from an update feed: a POSIX extended regular
// expression, compiled to a small program and searched for by stepping every
// possible state at once, so the work is at most text length times program
// size whatever the feed says.
#pragma once

#include <QString>
#include <optional>
#include <vector>

class JTModelPattern {
  public:
    // Programs larger than this are refused; real model patterns need a few
    // dozen steps.
    static constexpr int kMaxProgramSize = 2048;
    // Largest count in a "{n,m}" bound.
    static constexpr int kMaxRepeatCount = 255;

    // Nothing when the pattern is not a valid extended regular expression or
    // uses what is refused: back-references, word boundaries, stacked
    // repetition such as "a*+" (left undefined by POSIX), counts above
    // kMaxRepeatCount, or a program above kMaxProgramSize.
    static std::optional<JTModelPattern> compile(const QString &pattern);

    // Whether the pattern matches anywhere in the text ("^" and "$" anchor at
    // the text's ends).
    bool search(const QString &text) const;

    int programSize() const { return int(program_.size()); }

    struct CharSet {
        bool negated = false;
        unsigned classes = 0; // bits of the named classes
        std::vector<std::pair<char32_t, char32_t>> ranges;
        bool contains(char32_t c) const;
    };
    enum class Op { Char, Any, Split, Jump, LineStart, LineEnd, Match };
    struct Instruction {
        Op op;
        int x = 0; // Char: set index; Split, Jump: target
        int y = 0; // Split: second target
    };

  private:
    std::vector<Instruction> program_;
    std::vector<CharSet> sets_;
    friend class JTModelPatternCompiler;
};
