// Feeds arbitrary bytes, cut into messages that may carry descriptors, to the
// receive side of the helper client. Nothing may crash, hang or leak: every
// descriptor that arrives is closed, and the count of open descriptors is
// the same afterwards.
#include "JTApp/helper/JTHelperReplyReader.h"

#include <QtGlobal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

int openDescriptors() {
    int count = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++count;
        closedir(d);
    }
    return count;
}

class Sink : public JTHelperReplySink {
  public:
    Sink() {
        for (uint32_t id = 1; id <= 4; ++id) {
            auto command = JTHelperCommand::commandWithString(QStringLiteral("fuzz"));
            running_[id] = command;
        }
    }
    std::shared_ptr<JTHelperCommand> runningCommand(uint32_t commandID, bool remove) override {
        auto it = running_.find(commandID);
        if (it == running_.end()) return nullptr;
        auto command = it->second;
        if (remove) running_.erase(it);
        return command;
    }
    void commandGotReply(const std::shared_ptr<JTHelperCommand> &, int32_t status, bool,
                         const QByteArray &data) override {
        if (status == JTHelperStatusPending) abort(); // never passed on
        replyBytes_ += static_cast<size_t>(data.size());
    }
    void commandHasFileDescriptor(const std::shared_ptr<JTHelperCommand> &) override {}
    void receivedFileDescriptor(int fd) override { close(fd); }

  private:
    std::map<uint32_t, std::shared_ptr<JTHelperCommand>> running_;
    size_t replyBytes_ = 0;
};

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool installed = (qInstallMessageHandler(quiet), true);
    (void)installed;
    const int before = openDescriptors();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    // Each message: a control byte (low two bits: descriptors to attach), a
    // length byte, then that many bytes.
    std::thread writer([&] {
        size_t at = 0;
        while (at < size) {
            const unsigned descriptors = data[at] & 3;
            const size_t length = at + 1 < size ? data[at + 1] : 0;
            at += 2;
            const size_t take = std::min(length, size > at ? size - at : 0);
            std::vector<int> fds;
            for (unsigned i = 0; i < descriptors; ++i)
                fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
            char byte = '\n';
            struct iovec iov = {take ? const_cast<uint8_t *>(data + at) : (void *)&byte,
                                take ? take : 1};
            alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 3)];
            struct msghdr message = {};
            message.msg_iov = &iov;
            message.msg_iovlen = 1;
            if (!fds.empty()) {
                message.msg_control = control;
                message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
                struct cmsghdr *c = CMSG_FIRSTHDR(&message);
                c->cmsg_level = SOL_SOCKET;
                c->cmsg_type = SCM_RIGHTS;
                c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
                memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
            }
            const ssize_t sent = sendmsg(pair[0], &message, MSG_NOSIGNAL);
            for (int fd : fds) close(fd);
            if (sent < 0) break;
            at += take;
        }
        shutdown(pair[0], SHUT_WR);
    });
    {
        Sink sink;
        JTHelperReplyReader reader(pair[1], sink);
        reader.run();
        // A reader that gave up early must not leave the writer blocked.
        shutdown(pair[1], SHUT_RDWR);
    }
    writer.join();
    close(pair[0]);
    close(pair[1]);
    if (openDescriptors() != before) abort();
    return 0;
}
