// The receive side of the helper protocol: reads the helper's lines, reply
// data and passed descriptors from the socket and hands them to a sink.
//
// Lines are "<number> <word> ..." with a word of at most 20 characters:
//   "%u REPLY %d"        final status
//   "%u REPLY %d %zd"    final status, then that many data bytes and a line
//                        feed; -1 instead means a descriptor waits for GET_FD
//   "%u FD"              a running command has a descriptor ready
//   "%u PROGRESS text"   one progress line
// A descriptor comes as one SCM_RIGHTS message attached to a lone line feed.
// Everything read is checked: a malformed line is logged, never trusted.
#pragma once

#include "JTApp/helper/JTHelperCommand.h"

#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <memory>

class JTHelperReplySink {
  public:
    virtual ~JTHelperReplySink() = default;
    // The running command of that number, or null; with remove it leaves the
    // running set.
    virtual std::shared_ptr<JTHelperCommand> runningCommand(uint32_t commandID, bool remove) = 0;
    // The final reply of a command already removed from the running set.
    virtual void commandGotReply(const std::shared_ptr<JTHelperCommand> &command, int32_t status,
                                 bool fileDescriptorAvailable, const QByteArray &data) = 0;
    // "FD" for a running command.
    virtual void commandHasFileDescriptor(const std::shared_ptr<JTHelperCommand> &command) = 0;
    // A passed descriptor; the sink owns it.
    virtual void receivedFileDescriptor(int fd) = 0;
};

class JTHelperReplyReader {
  public:
    // The largest reply data taken; a longer one means the helper is lost.
    static constexpr int64_t kMaximumDataLength = int64_t(256) << 20;
    static constexpr size_t kBufferSize = 4096;
    static constexpr size_t kMaximumWordLength = 20;

    JTHelperReplyReader(int socket, JTHelperReplySink &sink) : socket_(socket), sink_(sink) {}

    // Reads until end of file, a read error or a broken reply (the helper is
    // then lost). A command whose reply was cut off has been finished with
    // JTHelperStatusUnavailable before this returns.
    void run();

  private:
    // Receives into the buffer, handing control data to the sink; the byte
    // count, 0 at end of file, -1 on error.
    ssize_t receive(char *into, size_t length);
    // Handles one line without its line feed; false when the helper is lost.
    bool handleLine(const char *line, size_t length);
    bool handleReply(const std::shared_ptr<JTHelperCommand> &command, const char *line,
                     size_t length, const char *rest, size_t restLength);
    // Takes exactly length bytes: from the buffer first, then the socket.
    bool readData(int64_t length, QByteArray *into);

    int socket_;
    JTHelperReplySink &sink_;
    char buffer_[kBufferSize];
    size_t used_ = 0;  // bytes in the buffer
    size_t start_ = 0; // first byte not yet handled
};
