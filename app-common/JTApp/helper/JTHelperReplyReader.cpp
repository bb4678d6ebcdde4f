/*
 * Turns the helper's byte stream into calls on the sink and on running commands. run() cuts lines
 * out of the buffer, handleLine finds the command by number, and handleReply takes the status and
 * any data that follows the line. All bytes come in through receive(), which also picks out passed
 * descriptors. The bytes between start_ and used_ are the ones read but not yet handled, and
 * readData must use them up before it turns to the socket. A false result travels back up to run()
 * and ends the reading.
 */
#include "JTApp/helper/JTHelperReplyReader.h"

#include <QtGlobal>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Room for more descriptors than the one expected, so that a message with
// several can be seen and every one of them closed.
constexpr size_t kMaximumDescriptors = 32;

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// A printable copy of a line for the log (no embedded zero ends it early).
QByteArray printable(const char *line, size_t length) {
    QByteArray text(line, static_cast<qsizetype>(length));
    text.replace('\0', "\\0");
    return text;
}

// A decimal integer (optional minus sign) between blanks; advances p.
bool parseInteger(const char *&p, const char *end, int64_t &value) {
    bool negative = false;
    if (p < end && *p == '-') {
        negative = true;
        ++p;
    }
    if (p == end || *p < '0' || *p > '9') return false;
    int64_t v = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        v = v * 10 + (*p++ - '0');
        // Checked after each digit, so the next multiplication cannot overflow 64 bits. The bound
        // of 2^40 lies far above a 32-bit status and the data limit, so no acceptable number is
        // refused.
        if (v > (int64_t(1) << 40)) return false;
    }
    // A number must end at a blank or at the end of the line, so "12x" is refused.
    if (p < end && !isBlank(*p)) return false;
    value = negative ? -v : v;
    return true;
}

} // namespace

ssize_t JTHelperReplyReader::receive(char *into, size_t length) {
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaximumDescriptors)];
    for (;;) {
        struct iovec iov = {into, length};
        // Built anew for each attempt, because recvmsg writes the control length and flags back
        // into it.
        struct msghdr message = {};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // Descriptors arrive with close-on-exec set, so a program started by another thread at
        // this moment does not inherit them.
        const ssize_t n = recvmsg(socket_, &message, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        std::vector<int> descriptors;
        // Truncated control data may have lost descriptors, so the whole set is discarded even if
        // just one is left.
        bool other = (message.msg_flags & MSG_CTRUNC) != 0;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                // The length includes the header: with a 16-byte header, one descriptor gives 20 -
                // 16 = 4 bytes and a count of 1.
                const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < count; ++i) {
                    int fd;
                    memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                    descriptors.push_back(fd);
                }
            } else {
                other = true;
            }
        }
        // Exactly one descriptor and nothing else is accepted, and the sink then owns it. In the
        // other cases each one is closed here, as nobody else would do it. The ordinary bytes of
        // the message count either way.
        if (descriptors.size() == 1 && !other) {
            sink_.receivedFileDescriptor(descriptors[0]);
        } else if (!descriptors.empty() || other) {
            qWarning("Discarding cmsg");
            for (int fd : descriptors) close(fd);
        }
        return n;
    }
}

void JTHelperReplyReader::run() {
    for (;;) {
        // Handle every whole line in the buffer.
        while (start_ < used_) {
            const char *line = buffer_ + start_;
            const void *feed = memchr(line, '\n', used_ - start_);
            if (!feed) break;
            const size_t length = static_cast<size_t>(static_cast<const char *>(feed) - line);
            // Moved past the line before it is handled, because reply data starts right behind the
            // line feed and readData takes it from start_.
            start_ += length + 1;
            if (length == 0) continue; // end of reply data, or a descriptor's byte
            if (!handleLine(line, length)) return;
        }
        // Keep the unfinished rest at the front.
        if (start_ > 0) {
            memmove(buffer_, buffer_ + start_, used_ - start_);
            used_ -= start_;
            start_ = 0;
        }
        // A full buffer without a line feed is dropped. Otherwise receive() would be asked for
        // zero bytes, and its result of 0 would look like end of file.
        if (used_ >= kBufferSize - 1) {
            qWarning("Unexpected reply from helper: %s", printable(buffer_, used_).constData());
            used_ = 0;
        }
        const ssize_t n = receive(buffer_ + used_, kBufferSize - 1 - used_);
        if (n <= 0) return;
        used_ += static_cast<size_t>(n);
    }
}

bool JTHelperReplyReader::handleLine(const char *line, size_t length) {
    const char *p = line;
    const char *end = line + length;
    // "<number> <word>"
    uint64_t number = 0;
    const char *digits = p;
    // Stops once the number exceeds 32 bits, so a long run of digits cannot wrap round to the
    // number of another command. 4294967296 is refused below.
    while (p < end && *p >= '0' && *p <= '9' && number <= UINT32_MAX)
        number = number * 10 + (*p++ - '0');
    const char *wordStart = p;
    while (wordStart < end && isBlank(*wordStart)) ++wordStart;
    const char *wordEnd = wordStart;
    while (wordEnd < end && !isBlank(*wordEnd)) ++wordEnd;
    const size_t wordLength = static_cast<size_t>(wordEnd - wordStart);
    // The word must be set off by a blank, so "12REPLY" is refused. A malformed line is only
    // logged and reading goes on.
    if (p == digits || number > UINT32_MAX || wordStart == p || wordLength == 0 ||
        wordLength > kMaximumWordLength) {
        qWarning("%s", printable(line, length).constData());
        return true;
    }
    const uint32_t commandID = static_cast<uint32_t>(number);
    const QByteArray word(wordStart, static_cast<qsizetype>(wordLength));
    const char *rest = wordEnd;
    while (rest < end && isBlank(*rest)) ++rest;
    const size_t restLength = static_cast<size_t>(end - rest);

    const bool isReply = word == "REPLY";
    // A reply is final and takes the command out of the running set; FD and PROGRESS leave it
    // there for later lines.
    std::shared_ptr<JTHelperCommand> command = sink_.runningCommand(commandID, isReply);
    if (!command) {
        qWarning("Unmatched response from helper: %s", printable(line, length).constData());
        // Skip the data of an unmatched reply so that it is not read as lines.
        int64_t status = 0, dataLength = 0;
        const char *q = rest;
        if (isReply && parseInteger(q, end, status)) {
            while (q < end && isBlank(*q)) ++q;
            if (q < end && parseInteger(q, end, dataLength) && dataLength > 0) {
                if (dataLength > kMaximumDataLength) return false;
                // The data is read and dropped. The line feed behind it then shows up in run() as
                // an empty line.
                return readData(dataLength, nullptr);
            }
        }
        return true;
    }
    if (isReply) return handleReply(command, line, length, rest, restLength);
    if (word == "FD") {
        sink_.commandHasFileDescriptor(command);
    } else if (word == "PROGRESS") {
        command->progress(QString::fromUtf8(rest, static_cast<qsizetype>(restLength)));
    } else {
        qWarning("%s", printable(line, length).constData());
    }
    return true;
}

// The command has already left the running set, so each path must call commandGotReply once, or
// its issuer would never get a final status. For "7 REPLY 0 12" the rest is "0 12": status 0, then
// 12 bytes of data.
bool JTHelperReplyReader::handleReply(const std::shared_ptr<JTHelperCommand> &command,
                                      const char *line, size_t length, const char *rest,
                                      size_t restLength) {
    const char *p = rest;
    const char *end = rest + restLength;
    int64_t status = 0;
    int64_t dataLength = 0;
    bool good = parseInteger(p, end, status) && status >= INT32_MIN && status <= INT32_MAX;
    while (good && p < end && isBlank(*p)) ++p;
    // The length may be missing and then stays 0. For "0 -1" no data is read, and the command is
    // marked as having a descriptor waiting.
    if (good && p < end) good = parseInteger(p, end, dataLength) && dataLength >= -1;
    while (good && p < end && isBlank(*p)) ++p;
    good = good && p == end;
    if (good && dataLength > kMaximumDataLength) {
        qWarning("Reply data too long from helper: %s", printable(line, length).constData());
        sink_.commandGotReply(command, JTHelperStatusUnavailable, false, {});
        return false;
    }
    QByteArray data;
    // Data is read before the pending status is refused below, so that the stream stands at the
    // next line even after such a reply.
    if (good && dataLength > 0 && !readData(dataLength, &data)) {
        sink_.commandGotReply(command, JTHelperStatusUnavailable, false, {});
        return false;
    }
    // The pending value is no final status: the command would never end.
    if (!good || status == JTHelperStatusPending) {
        qWarning("Invalid reply from helper: %s", printable(line, length).constData());
        sink_.commandGotReply(command, JTHelperStatusUnavailable, false, data);
        return true;
    }
    sink_.commandGotReply(command, static_cast<int32_t>(status), dataLength == -1, data);
    return true;
}

// Needs a length that is not negative. With 10 bytes wanted and 4 buffered, it takes the 4 and
// receives the other 6.
bool JTHelperReplyReader::readData(int64_t length, QByteArray *into) {
    size_t remaining = static_cast<size_t>(length);
    const size_t buffered = std::min(remaining, used_ - start_);
    if (into) into->append(buffer_ + start_, static_cast<qsizetype>(buffered));
    start_ += buffered;
    remaining -= buffered;
    // Grow with what arrives rather than trusting the announced length.
    char chunk[65536];
    while (remaining > 0) {
        // Never asks for more than is missing, so the next line stays in the socket. Reading into
        // chunk leaves buffer_ untouched, where handleReply's line still points for its log
        // message.
        const ssize_t n = receive(chunk, std::min(remaining, sizeof chunk));
        if (n <= 0) return false;
        if (into) into->append(chunk, n);
        remaining -= static_cast<size_t>(n);
    }
    return true;
}
