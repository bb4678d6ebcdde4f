/*
 * Keeps the message as a list of runs in which neighbouring text is merged into one run, while an
 * attachment gets its own run holding the placeholder character.
 */
#include "JTMail/JTAttributedString.h"

void JTAttributedString::appendText(const QString &text) {
    if (text.isEmpty()) return;
    if (!runs_.isEmpty() && !runs_.back().attachment) {
        runs_.back().text += text;
        return;
    }
    runs_.append(Run{text, std::nullopt});
}

void JTAttributedString::appendAttachment(const JTFileWrapper &file) {
    runs_.append(Run{QString(QChar(attachmentCharacter)), file});
}

QString JTAttributedString::string() const {
    QString s;
    for (const Run &run : runs_) s += run.text;
    return s;
}
