// A cheap test in front of an Oniguruma search: the literal text that every
// match of a pattern must contain, read off the pattern where that is
// certain. A name without it cannot match, so the search is skipped. Most
// rule patterns test a name's ending or start ("\.txt$", "^\.") and most
// names lack the text, which makes the test pay for itself many times over.
//
// Only the top level of a pattern is read: each literal character there that
// no quantifier makes optional, with groups and bracket expressions skipped
// whole. Anything not understood for certain (top-level alternation, an
// escape other than a known few, an option other than a leading "(?i)",
// extended mode, callouts, nested sets, surrogates...) gives no prefilter,
// and the search always runs. Under "(?i)" only ASCII characters that are
// not letters are kept: no other character folds to or from them.
#pragma once

#include <QString>
#include <QStringView>
#include <vector>

class QVPatternPrefilter {
  public:
    // The prefilter of a pattern in the default syntax without options.
    static QVPatternPrefilter forPattern(QStringView pattern);

    // False only when `subject` lacks a text every match contains.
    bool mayMatch(QStringView subject) const {
        for (const QString &text : required_)
            if (!subject.contains(text)) return false;
        return true;
    }
    // The texts that must all occur; empty when nothing is known.
    const std::vector<QString> &required() const { return required_; }

  private:
    std::vector<QString> required_;
};
