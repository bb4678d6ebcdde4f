// Text with the attributes a view draws it with. The views of the kit give
// one font and one colour to a whole run of text, so that is all it holds;
// an unset attribute leaves the drawing view's own choice in place.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>

#include <optional>

struct JTAttributedText {
    QString string;
    std::optional<QFont> font;
    std::optional<QColor> foregroundColor;

    bool operator==(const JTAttributedText &) const = default;
};
