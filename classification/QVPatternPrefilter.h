// A cheap test in front of an Oniguruma search: the literal text that every
// match of a pattern must contain and the fewest characters a match spans,
// read off the pattern where that is certain. A name without that text, or
// shorter, cannot match, so the search is skipped. Most rule patterns test a
// name's ending or start ("\.txt$", "^\.") and most names lack the text,
// which makes the test pay for itself many times over.
//
// Only the top level of a pattern is read: each literal character there that
// no quantifier makes optional, with groups and bracket expressions skipped
// whole (a group counts as spanning nothing). Anything not understood for
// certain (top-level alternation, an escape other than a known few, an
// option other than "(?i)", extended mode, callouts, nested sets,
// surrogates...) gives no prefilter, and the search always runs. Under
// "(?i)" only ASCII characters that are not letters are kept, since no other
// character folds to or from them; letters, sets and character types then
// count as spanning nothing.
#pragma once

#include <QString>
#include <QStringView>
#include <cstdint>
#include <string_view>
#include <vector>

class QVPatternPrefilter {
  public:
    // The prefilter of a pattern in the default syntax without options.
    static QVPatternPrefilter forPattern(QStringView pattern);

    struct Facts {
        std::vector<QString> required; // texts that must all occur
        int64_t leastLength = 0;       // characters (so UTF-16 units at least)
        // A text that every match has right before the end of a line (a
        // pattern ending in literals and "$"); empty when there is none.
        QString lineEndText;
    };

    // False only when `subject` is too short for a match or lacks a text
    // every match contains.
    bool mayMatch(QStringView subject) const {
        if (subject.size() < facts_.leastLength) return false;
        for (const QString &text : facts_.required)
            if (!contains(subject, text)) return false;
        return endsLineFitting(subject);
    }
    // The same, given the subject's characterSet: a subject that lacks a
    // character of the required texts is answered without a search.
    bool mayMatch(QStringView subject, uint64_t subjectCharacters) const {
        if (!mayFit(subject.size(), subjectCharacters)) return false;
        for (const QString &text : facts_.required)
            if (!contains(subject, text)) return false;
        return endsLineFitting(subject);
    }
    // The characters of a text folded into 64 bits (a UTF-16 unit sets the
    // bit of its value modulo 64): a character whose bit is clear is not in
    // the text.
    static uint64_t characterSet(QStringView text) {
        uint64_t set = 0;
        for (QChar c : text) set |= uint64_t(1) << (c.unicode() & 63);
        return set;
    }
    // Whether a subject of this length and characterSet may match, as far as
    // the length and the characters tell (mayMatch asks this first).
    bool mayFit(qsizetype length, uint64_t subjectCharacters) const {
        return length >= facts_.leastLength && !(requiredCharacters_ & ~subjectCharacters);
    }
    bool needsCharacters() const { return requiredCharacters_ != 0; }
    // What is known; nothing when the pattern was not understood.
    const std::vector<QString> &required() const { return facts_.required; }
    const QString &lineEndText() const { return facts_.lineEndText; }
    int64_t leastLength() const { return facts_.leastLength; }

  private:
    // Whether the subject holds the text, read in place: subjects are names
    // of a few characters, tested for most files of a read.
    static bool contains(QStringView subject, const QString &text) {
        const std::u16string_view units(reinterpret_cast<const char16_t *>(subject.utf16()),
                                        size_t(subject.size()));
        return units.find(std::u16string_view(reinterpret_cast<const char16_t *>(text.constData()),
                                              size_t(text.size()))) != std::u16string_view::npos;
    }

    // Whether the subject may hold the line-end text where a match needs
    // it: at its end, or anywhere when it has a line break ("$" matches
    // before one too).
    bool endsLineFitting(QStringView subject) const {
        const QString &text = facts_.lineEndText;
        if (text.isEmpty()) return true;
        const std::u16string_view units(reinterpret_cast<const char16_t *>(subject.utf16()),
                                        size_t(subject.size()));
        const std::u16string_view end(reinterpret_cast<const char16_t *>(text.constData()),
                                      size_t(text.size()));
        return (units.size() >= end.size() && units.substr(units.size() - end.size()) == end) ||
               units.find(u'\n') != std::u16string_view::npos;
    }

    Facts facts_;
    uint64_t requiredCharacters_ = 0; // the characterSet of the required texts
};
