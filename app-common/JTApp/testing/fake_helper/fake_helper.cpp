// A stand-in for the privileged helper that tests script. It reads the
// authorisation form and request lines as the real helper does, records
// every request in $KORVANE_FAKE_HELPER_DIR/requests.log and answers:
//   access path flags mode kind [right]  opens the path and passes the descriptor
//   echo [word]          status 0, data: the request data, else the word
//   sleep ms word        waits, then as echo (replies in another order)
//   progress n [wait]    n progress lines; with wait, holds until ABORT
//                        (status ECANCELED) or 10 s (status 0)
//   fdlater path         "FD", the descriptor on GET_FD, then the reply
//   split                a reply with data, cut into several writes
//   raw                  writes the request data as it is (any bytes)
//   rawfds n             the same with n descriptors of /dev/null attached
//   hold                 never answers
//   fsck_hfs ...         with $KORVANE_FAKE_HELPER_DIR/fsck-output present:
//                        "FD", a pipe that carries that file's bytes, then
//                        the reply of the wait status in fsck-status (0 when
//                        absent); with fsck-hold present the pipe stays open
//                        until ABORT (reply: killed by SIGPIPE) or 10 s.
//                        Without fsck-output: as anything else
//   exit                 ends at once
//   anything else        the status and data in $KORVANE_FAKE_HELPER_DIR/answer
//                        ("<status>\n<data>"), status 0 without the file
// Each log line is: REQ <tab> raw line <tab> word <tab> word ...; words have
// backslash, tab and line feed escaped; request data follows as "DATA <hex>".
#include "authorization/authorization.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string logDir() {
    const char *dir = getenv("KORVANE_FAKE_HELPER_DIR");
    return dir ? dir : "";
}

void logLine(const std::string &text) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const std::string dir = logDir();
    if (dir.empty()) return;
    const int fd = open((dir + "/requests.log").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0666);
    if (fd < 0) return;
    const std::string line = text + "\n";
    (void)!write(fd, line.data(), line.size());
    close(fd);
}

std::mutex outputMutex;

void writeOut(const std::string &bytes) {
    std::lock_guard lock(outputMutex);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            send(STDOUT_FILENO, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _exit(2);
        done += static_cast<size_t>(n);
    }
}

void sendWithDescriptors(const std::string &bytes, const std::vector<int> &fds) {
    std::lock_guard lock(outputMutex);
    std::vector<char> control(CMSG_SPACE(sizeof(int) * (fds.empty() ? 1 : fds.size())));
    struct iovec iov = {const_cast<char *>(bytes.data()), bytes.size()};
    struct msghdr message = {};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    if (!fds.empty()) {
        message.msg_control = control.data();
        message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        struct cmsghdr *c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    if (sendmsg(STDOUT_FILENO, &message, MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
        _exit(2);
}

std::string escaped(const std::string &word) {
    std::string out;
    for (char c : word) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string hexOf(const std::string &data) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : data) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Words split at blanks; double quotes group, a backslash escapes.
std::vector<std::string> splitWords(const std::string &text) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i >= text.size()) break;
        std::string word;
        bool quoted = false;
        for (; i < text.size(); ++i) {
            const char c = text[i];
            if (!quoted && (c == ' ' || c == '\t')) break;
            if (c == '"') {
                quoted = !quoted;
            } else if (c == '\\' && i + 1 < text.size()) {
                const char n = text[++i];
                word += n == 't' ? '\t' : n == 'r' ? '\r' : n == 'n' ? '\n' : n;
            } else {
                word += c;
            }
        }
        words.push_back(word);
    }
    return words;
}

struct Record {
    int fd = -1;
    bool ended = false;
    bool aborted = false;
    bool fdTaken = false;
};

std::mutex recordMutex;
std::condition_variable recordChanged;
std::map<unsigned, Record> records;

void reply(unsigned id, int status, const std::string *data = nullptr) {
    std::string text = std::to_string(id);
    text += " REPLY ";
    text += std::to_string(status);
    if (data && !data->empty()) {
        text += ' ';
        text += std::to_string(data->size());
        text += '\n';
        text += *data;
    }
    text += '\n';
    writeOut(text);
}

void replyWithDescriptor(unsigned id, int fd) {
    {
        std::lock_guard lock(recordMutex);
        records[id].fd = fd;
        records[id].ended = true;
    }
    writeOut(std::to_string(id) + " REPLY 0 -1\n");
}

void getFD(unsigned id) {
    std::lock_guard lock(recordMutex);
    auto it = records.find(id);
    if (it == records.end() || it->second.fd < 0) return; // nothing at all is sent
    sendWithDescriptors("\n", {it->second.fd});
    close(it->second.fd);
    it->second.fd = -1;
    it->second.fdTaken = true;
    if (it->second.ended) records.erase(it);
    recordChanged.notify_all();
}

bool waitFor(unsigned id, bool Record::*flag, int milliseconds) {
    std::unique_lock lock(recordMutex);
    return recordChanged.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                  [&] { return records[id].*flag; });
}

void run(unsigned id, std::vector<std::string> words, std::string data) {
    const std::string &command = words[0];
    if (command == "access" && words.size() >= 5) {
        const int flags = static_cast<int>(strtoul(words[2].c_str(), nullptr, 16));
        const mode_t mode = static_cast<mode_t>(strtoul(words[3].c_str(), nullptr, 16) & 0xffff);
        const int fd = open(words[1].c_str(), flags | O_CLOEXEC, mode);
        if (fd < 0) return reply(id, errno);
        return replyWithDescriptor(id, fd);
    }
    if (command == "sleep" && words.size() >= 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(atoi(words[1].c_str())));
        return reply(id, 0, &words[2]);
    }
    if (command == "progress" && words.size() >= 2) {
        const int count = atoi(words[1].c_str());
        for (int i = 1; i <= count; ++i)
            writeOut(std::to_string(id) + " PROGRESS line " + std::to_string(i) + " \xc3\xa9\n");
        if (words.size() >= 3 && waitFor(id, &Record::aborted, 10000)) return reply(id, ECANCELED);
        return reply(id, 0);
    }
    if (command == "fdlater" && words.size() >= 2) {
        const int fd = open(words[1].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return reply(id, errno);
        {
            std::lock_guard lock(recordMutex);
            records[id].fd = fd;
        }
        writeOut(std::to_string(id) + " FD\n");
        waitFor(id, &Record::fdTaken, 10000);
        return reply(id, 0);
    }
    if (command == "fsck_hfs" && access((logDir() + "/fsck-output").c_str(), R_OK) == 0) {
        std::string output, statusText;
        {
            std::ifstream in(logDir() + "/fsck-output", std::ios::binary);
            output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            std::ifstream st(logDir() + "/fsck-status");
            std::getline(st, statusText);
        }
        const bool hold = access((logDir() + "/fsck-hold").c_str(), F_OK) == 0;
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return reply(id, errno);
        {
            std::lock_guard lock(recordMutex);
            records[id].fd = ends[0];
        }
        writeOut(std::to_string(id) + " FD\n");
        waitFor(id, &Record::fdTaken, 10000);
        signal(SIGPIPE, SIG_IGN);
        for (size_t done = 0; done < output.size();) {
            const ssize_t n = write(ends[1], output.data() + done, output.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        const bool aborted = hold && waitFor(id, &Record::aborted, 10000);
        close(ends[1]);
        return reply(id, aborted ? SIGPIPE : atoi(statusText.c_str()));
    }
    if (command == "split") {
        const std::string head = std::to_string(id) + " REPLY 0 10\nabc";
        writeOut(head.substr(0, 3));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        writeOut(head.substr(3));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        writeOut("defg");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return writeOut("hij\n");
    }
    if (command == "raw") return writeOut(data);
    if (command == "rawfds" && words.size() >= 2) {
        std::vector<int> fds;
        for (int i = 0; i < atoi(words[1].c_str()); ++i)
            fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
        sendWithDescriptors(data.empty() ? "\n" : data, fds);
        for (int fd : fds) close(fd);
        return;
    }
    if (command == "hold") {
        for (;;) pause();
    }
    if (command == "exit") _exit(0);
    // Anything else: the status and data the test set.
    int status = 0;
    std::string answer;
    const std::string dir = logDir();
    if (FILE *f = dir.empty() ? nullptr : fopen((dir + "/answer").c_str(), "rb")) {
        if (fscanf(f, "%d", &status) == 1 && fgetc(f) == '\n') {
            char chunk[4096];
            size_t n;
            while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) answer.append(chunk, n);
        }
        fclose(f);
    }
    reply(id, status, &answer);
}

// Buffered reads of standard input.
class Input {
  public:
    bool readLine(std::string &line) {
        line.clear();
        for (;;) {
            for (; start_ < end_; ++start_) {
                if (buffer_[start_] == '\n') {
                    ++start_;
                    return true;
                }
                line += buffer_[start_];
            }
            if (!fill()) return false;
        }
    }
    bool readBytes(size_t length, std::string &out) {
        out.clear();
        while (out.size() < length) {
            if (start_ == end_ && !fill()) return false;
            const size_t n = std::min(length - out.size(), end_ - start_);
            out.append(buffer_ + start_, n);
            start_ += n;
        }
        return true;
    }

  private:
    bool fill() {
        for (;;) {
            const ssize_t n = read(STDIN_FILENO, buffer_, sizeof buffer_);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            start_ = 0;
            end_ = static_cast<size_t>(n);
            return true;
        }
    }
    char buffer_[65536];
    size_t start_ = 0, end_ = 0;
};

} // namespace

int main() {
    // Started with root's real user id and another effective one, act as a
    // helper installed set-user-id root would.
    if (getuid() == 0 && geteuid() != 0 && seteuid(0) != 0) return 5;

    Input input;
    std::string form;
    if (!input.readBytes(kAuthorizationExternalFormLength, form)) return 3;
    AuthorizationExternalForm external;
    memcpy(external.bytes, form.data(), sizeof external.bytes);
    AuthorizationRef ref = nullptr;
    const int checked = authorization_create_from_external_form(&external, STDIN_FILENO, &ref);
    logLine("START\t" + std::to_string(getpid()) + "\t" + hexOf(form) + "\t" +
            std::to_string(checked));
    if (checked != authorization_ok) return 4;

    std::string line;
    while (input.readLine(line)) {
        unsigned id = 0, length = 0;
        int consumed = 0;
        std::string data;
        if (sscanf(line.c_str(), "%u+%u %n", &id, &length, &consumed) >= 2 && consumed > 0) {
            if (!input.readBytes(length, data)) break;
        } else if (sscanf(line.c_str(), "%u %n", &id, &consumed) < 1 || consumed == 0) {
            continue;
        }
        const std::vector<std::string> words = splitWords(line.substr(consumed));
        if (words.empty()) continue;
        std::string entry = "REQ\t";
        entry += line;
        for (const std::string &w : words) {
            entry += '\t';
            entry += escaped(w);
        }
        if (!data.empty()) {
            entry += "\nDATA ";
            entry += hexOf(data);
        }
        if (words[0] == "GET_FD") {
            getFD(id);
            continue;
        }
        if (words[0] == "ABORT") {
            std::lock_guard lock(recordMutex);
            records[id].aborted = true;
            recordChanged.notify_all();
            continue;
        }
        logLine(entry);
        // Answered here, without a thread, so round trips stay cheap.
        if (words[0] == "echo") {
            const std::string payload = !data.empty() ? data : words.size() > 1 ? words[1] : "";
            reply(id, 0, &payload);
            continue;
        }
        std::thread(run, id, words, data).detach();
    }
    return 0;
}
