// Bytes that arrive in chunks (a child process's output read from a pipe)
// turned into characters and lines. Bytes are decoded in the chosen text
// encoding only when characters are asked for; a UTF-8 sequence cut at the
// end of a chunk waits for the rest. One thread at a time.
#pragma once

#include <QByteArray>
#include <QChar>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

// Encoding numbers of the text the buffer decodes.
enum JTStringEncoding : uint64_t {
    JTASCIIStringEncoding = 1,
    JTUTF8StringEncoding = 4,
    JTISOLatin1StringEncoding = 5,
    JTMacOSRomanStringEncoding = 30,
};

// Membership test of a character set.
using JTCharacterSet = std::function<bool(QChar)>;

class JTCharacterBuffer {
  public:
    void putData(const QByteArray &data) { putBytesLength(data.constData(), data.size()); }
    void putBytesLength(const void *bytes, qsizetype length);

    uint64_t encoding() const { return encoding_; }
    void setEncoding(uint64_t encoding) { encoding_ = encoding; }
    QByteArray bufferedBytes() const { return dataBuffer_.mid(dataStart_); }
    qsizetype bufferedByteCount() const { return dataBuffer_.size() - dataStart_; }
    qsizetype bufferedCharacterCount() const { return stringBuffer_.size() - stringStart_; }
    // Decodes, then counts the buffered characters.
    qsizetype count();
    bool isAtEnd() const { return bufferedByteCount() == 0 && bufferedCharacterCount() == 0; }

    // Decodes as many buffered bytes as form whole characters. Throws
    // JTException "JTCharacterBufferEncodingException" for bytes that cannot
    // be decoded.
    void decodeBufferedBytes();

    // One UTF-16 unit; throws "JTCharacterBufferEmpty" when there is none.
    QChar getCharacter();
    QString getString();
    // At most n characters.
    QString getStringOfLength(qsizetype n);
    // The characters before the first one of the set, which stays; none
    // (nothing removed) when no character of the set is buffered.
    std::optional<QString> getStringUpToCharacterInSet(const JTCharacterSet &set);
    // The first character when it belongs to the set.
    std::optional<QString> getStringWithCharacterInSet(const JTCharacterSet &set);
    // The text before the next CR or LF; that break and every break directly
    // after it are removed, so empty lines are skipped. None when no line
    // break is buffered.
    std::optional<QString> getLine();

    // One pass of the converter: at most maxUnits units from the bytes.
    // Status 0 success, 1 invalid input, 2 an encoding it does not know.
    struct Conversion {
        int status = 0;
        qsizetype bytesUsed = 0;
        qsizetype unitsMade = 0;
    };
    static Conversion convert(uint64_t encoding, const char *bytes, qsizetype length,
                              char16_t *units, qsizetype maxUnits);

  private:
    QStringView buffered() const { return QStringView(stringBuffer_).mid(stringStart_); }
    QString take(qsizetype n);
    void drop(qsizetype n);
    void dropLeadingLineBreaks();
    void compact();

    uint64_t encoding_ = JTUTF8StringEncoding;
    // Characters and bytes not yet read start at these offsets; the buffers
    // are compacted when the read part outgrows the rest.
    QString stringBuffer_;
    qsizetype stringStart_ = 0;
    QByteArray dataBuffer_;
    qsizetype dataStart_ = 0;
};
