// The least of a rich-text message the mail clients read: runs of text and
// attachment runs, each attachment a file's name and bytes.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

struct JTFileWrapper {
    QString preferredFilename;
    QByteArray regularFileContents;
};

class JTAttributedString {
  public:
    // An attachment stands in the text as this character.
    static constexpr char16_t attachmentCharacter = 0xFFFC;

    struct Run {
        QString text;
        std::optional<JTFileWrapper> attachment;
    };

    JTAttributedString() = default;
    explicit JTAttributedString(const QString &text) { appendText(text); }

    void appendText(const QString &text);
    void appendAttachment(const JTFileWrapper &file);

    const QList<Run> &runs() const { return runs_; }
    // The plain text, one attachment character per attachment.
    QString string() const;

  private:
    QList<Run> runs_;
};
