// The checker's output as it arrives from its pipe, cut into lines: bytes
// are appended as read, and each complete line is taken out decoded as UTF-8
// (bytes that are not UTF-8 become replacement characters).
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

class JTfsckLineBuffer {
  public:
    static JTfsckLineBuffer lineBuffer() { return JTfsckLineBuffer(); }

    void appendData(const QByteArray &data);
    void appendBytesLength(const void *bytes, uint32_t length);
    // The next complete line without its line feed, or none until one has
    // come whole.
    std::optional<QString> nextLine();

  private:
    QByteArray buffer;
    uint64_t ndx = 0; // searched for a line feed up to here
};
