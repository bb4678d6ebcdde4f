// A bug report laid out as rich text: bold headings, plain text and one
// attachment character per compressed file. It becomes the message the mail
// clients take, or an RTFD document (a folder "NAME.rtfd" holding "TXT.rtf"
// and the attached files).
#pragma once

#include "JTApp/JTError.h"
#include "JTMail/JTAttributedString.h"

#include <QList>
#include <QString>
#include <optional>

class JTBugReport {
  public:
    // What the report says, in the order it says it.
    struct Fields {
        QString productName, shortVersion, bundleVersion; // of the product's bundle
        QString typeName;
        QString shortDescription, fullDescription, additionalInfo;
    };

    JTBugReport(const Fields &fields, const QList<JTFileWrapper> &attachments);

    // The message for the mail clients.
    const JTAttributedString &message() const { return message_; }
    // The rich text of the document, attachments referenced by file name.
    QByteArray rtf() const;
    // Writes the document as the folder at path (replacing one that is there).
    bool writeRTFD(const QString &path, JTError *error) const;

  private:
    struct Run {
        QString text;
        bool bold = false;
        std::optional<JTFileWrapper> attachment;
    };
    void append(const QString &text, bool bold = false);

    QList<Run> runs_;
    JTAttributedString message_;
};
