// Cuts a byte stream into lines as it arrives.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

class JTLineBuffer {
  public:
    static JTLineBuffer lineBuffer() { return JTLineBuffer(); }
    void appendData(const QByteArray &data) { buffer_.append(data); }
    void appendBytesLength(const void *bytes, std::uint32_t length) {
        buffer_.append(static_cast<const char *>(bytes), length);
    }
    // The next line without its newline (a carriage return stays), or no
    // value when no whole line is buffered. A line that is not UTF-8 is
    // consumed and answers no value too.
    std::optional<QString> nextLine();

  private:
    QByteArray buffer_;
    std::uint64_t ndx_ = 0; // where the last search for a newline stopped
};
