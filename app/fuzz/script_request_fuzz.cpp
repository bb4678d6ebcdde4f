// Requests to the script interface as a client sends them: each input is one
// D-Bus method call written byte by byte onto Korvane's private socket, to
// the served object tree over the script model (offscreen, with a disk
// controller that runs nothing). The input picks the object path, the member
// and the interface, then either arguments built from its bytes (values of
// any D-Bus type, variants, records of four-character codes, tagged
// descriptors, nested to any depth) or a raw signature and body. Every call
// must be answered, a reply or an error, within a few seconds; a message the
// bus library refuses may close the connection, after which Korvane must
// still accept a new one.
#include "RunTestSupport.h"

#include "JTApp/JTApplication.h"
#include "app/scripting/QVScriptDescriptor.h"
#include "app/scripting/QVScriptingBus.h"
#include "app/scripting/QVScriptingServer.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace apptest;

extern "C" const char *__lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libQt6OpenGLWidgets.so\nleak:QSurfaceFormat::"
           "QSurfaceFormat\n";
}

namespace {

// How long one call may wait for its answer before it counts as a hang.
constexpr int kAnswerMilliseconds = 5000;
// Containers nest at most this deep in the arguments built (the bus allows
// 32 levels; deeper ones are refused by the bus library).
constexpr int kMaxDepth = 40;

// The input, read front to back; zeros once it is used up.
struct Input {
    const uint8_t *data;
    size_t size;
    uint8_t byte() {
        if (!size) return 0;
        --size;
        return *data++;
    }
    uint64_t bytes(int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= uint64_t(byte()) << (8 * i);
        return v;
    }
};

// The message being written, in little-endian D-Bus wire format.
struct Wire {
    std::string bytes;
    void align(size_t n) {
        while (bytes.size() % n) bytes.push_back('\0');
    }
    void u8(uint8_t v) { bytes.push_back(char(v)); }
    void uint(uint64_t v, int size) {
        align(size_t(size));
        for (int i = 0; i < size; ++i) bytes.push_back(char(v >> (8 * i)));
    }
    void text(std::string_view s) {
        uint(s.size(), 4);
        bytes += s;
        bytes.push_back('\0');
    }
    void signature(std::string_view s) {
        s = s.substr(0, 255); // longer ones the bus refuses anyway
        u8(uint8_t(s.size()));
        bytes += s;
        bytes.push_back('\0');
    }
};

// What a request names: the served paths and members, the words the model
// knows, the option codes; each list ends with odd ones.
struct Vocabulary {
    std::vector<std::string> paths;
    std::vector<std::string> members = {
        "Get",           "Set",         "Lookup",      "Go",         "Stop",   "CheckStatus",
        "Quit",          "AttachImage", "DetachImage", "Properties", "Select", "Parameters",
        "SetParameters", "Defragment",  "Introspect",  "Ping",       "Bogus"};
    std::vector<std::string> words = {"algorithms",
                                      "classSets",
                                      "disks",
                                      "volumes",
                                      "selectedVolume",
                                      "selectedAlgorithm",
                                      "selectedClassSet",
                                      "progress",
                                      "progressText",
                                      "status",
                                      "errorCode",
                                      "errorMessage",
                                      "terminateWhenDone",
                                      "name",
                                      "Compact",
                                      "Full Defrag",
                                      "Quick",
                                      "Default",
                                      "utxt",
                                      "long",
                                      "doub",
                                      "reco",
                                      "list",
                                      "obj ",
                                      "",
                                      "%1%2"};
    std::vector<uint32_t> codes;
};

Vocabulary vocabulary;

std::string pick(const std::vector<std::string> &list, Input &in) {
    return list[in.byte() % list.size()];
}

// A string: mostly a word of the model's, else raw bytes (not always UTF-8).
std::string someText(Input &in) {
    const uint8_t how = in.byte();
    if (how < 160) return pick(vocabulary.words, in);
    std::string raw;
    for (size_t n = in.byte(); n > 0 && in.size; --n) raw.push_back(char(in.byte()));
    if (how == 255) raw.append(70000, 'x'); // a huge one
    return raw;
}

// Picks one complete type.
std::string someType(Input &in, int depth) {
    static const char kTypes[] = "ybnqiuxtdsogvA({SRPL";
    char kind = kTypes[in.byte() % (sizeof kTypes - 1)];
    if (depth >= kMaxDepth && std::strchr("vA({SRPL", kind)) kind = 's';
    switch (kind) {
    case 'A':
        return "a" + someType(in, depth + 1);
    case '{': {
        static const char kKeys[] = "syiuxdo";
        const char key = kKeys[in.byte() % (sizeof kKeys - 1)];
        return std::string("a{") + key + someType(in, depth + 1) + "}";
    }
    case '(': {
        std::string fields;
        for (int n = 1 + in.byte() % 3; n > 0; --n) fields += someType(in, depth + 1);
        return "(" + fields + ")";
    }
    case 'S':
        return "a{sv}"; // a record
    case 'R':
        return "(say)"; // a tagged descriptor
    case 'P':
        return "ao";
    case 'L':
        return "av";
    default:
        return std::string(1, kind);
    }
}

size_t alignmentOf(char type) {
    switch (type) {
    case 'y':
    case 'g':
    case 'v':
        return 1;
    case 'n':
    case 'q':
        return 2;
    case 'x':
    case 't':
    case 'd':
    case '(':
    case '{':
        return 8;
    default:
        return 4;
    }
}

// Writes one value of the complete type at the front of `sig`, consuming it.
void writeValue(Wire &w, std::string_view &sig, Input &in, int depth) {
    const char kind = sig.front();
    sig.remove_prefix(1);
    switch (kind) {
    case 'y':
        w.u8(in.byte());
        break;
    case 'b':
        w.uint(in.byte() % 3 == 2 ? 2 : in.byte() & 1, 4);
        break; // 2 is no bool
    case 'n':
    case 'q':
        w.uint(in.bytes(2), 2);
        break;
    case 'i':
    case 'u':
        w.uint(in.bytes(4), 4);
        break;
    case 'x':
    case 't':
    case 'd':
        w.uint(in.bytes(8), 8);
        break;
    case 's':
        w.text(someText(in));
        break;
    case 'o':
        w.text(in.byte() < 200 ? pick(vocabulary.paths, in) : someText(in));
        break;
    case 'g':
        w.signature(in.byte() < 128 ? someType(in, depth) : someText(in));
        break;
    case 'v': {
        const std::string inner = someType(in, depth + 1);
        w.signature(inner);
        std::string_view rest = inner;
        writeValue(w, rest, in, depth + 1);
        break;
    }
    case 'a': {
        // The element type ends where its complete type ends.
        std::string_view probe = sig;
        Wire scratch;
        Input none{nullptr, 0};
        writeValue(scratch, probe, none, depth + 1);
        const std::string_view element = sig.substr(0, sig.size() - probe.size());
        w.uint(0, 4);
        const size_t lengthAt = w.bytes.size() - 4;
        w.align(alignmentOf(element.front()));
        const size_t start = w.bytes.size();
        for (int n = in.byte() % 4; n > 0; --n) {
            std::string_view each = element;
            writeValue(w, each, in, depth + 1);
        }
        const uint32_t length = uint32_t(w.bytes.size() - start);
        std::memcpy(&w.bytes[lengthAt], &length, 4);
        sig = probe;
        break;
    }
    case '{':
        w.align(8);
        if (sig.front() == 'u' && !vocabulary.codes.empty()) {
            // A record key: mostly an option's code.
            sig.remove_prefix(1);
            w.uint(vocabulary.codes[in.byte() % vocabulary.codes.size()], 4);
        } else {
            writeValue(w, sig, in, depth + 1);
        }
        writeValue(w, sig, in, depth + 1);
        sig.remove_prefix(1); // '}'
        break;
    case '(':
        w.align(8);
        while (!sig.empty() && sig.front() != ')') writeValue(w, sig, in, depth + 1);
        if (!sig.empty()) sig.remove_prefix(1);
        break;
    default:
        break;
    }
}

// One method call: header fields, then the body.
std::string methodCall(uint32_t serial, Input &in) {
    const uint8_t pathChoice = in.byte();
    const std::string path =
        pathChoice < 240 ? vocabulary.paths[pathChoice % vocabulary.paths.size()] : someText(in);
    const std::string member = in.byte() < 240 ? pick(vocabulary.members, in) : someText(in);
    const uint8_t flags = in.byte();
    std::string interface;
    if (flags & 1) interface = QVScriptingBus::kInterface.toStdString();
    if (flags & 2)
        interface = member == "Introspect" ? "org.freedesktop.DBus.Introspectable"
                    : member == "Ping"     ? "org.freedesktop.DBus.Peer"
                                           : "org.example.Other";
    std::string signature;
    Wire body;
    if (flags & 4) {
        signature = someText(in);
        body.bytes.assign(reinterpret_cast<const char *>(in.data), in.size);
    } else {
        for (int n = in.byte() % 4; n > 0; --n) signature += someType(in, 0);
        std::string_view rest = signature;
        while (!rest.empty()) writeValue(body, rest, in, 0);
    }

    Wire fields;
    auto field = [&](uint8_t code, const char *type, const std::string &value) {
        fields.align(8);
        fields.u8(code);
        fields.signature(type);
        if (type[0] == 'g')
            fields.signature(value);
        else
            fields.text(value);
    };
    field(1, "o", path);
    if (!interface.empty()) field(2, "s", interface);
    field(3, "s", member);
    if (!signature.empty()) field(8, "g", signature);

    Wire message;
    message.u8('l');
    message.u8(1); // a method call
    message.u8(0);
    message.u8(1);
    message.uint(body.bytes.size(), 4);
    message.uint(serial, 4);
    message.uint(fields.bytes.size(), 4);
    message.bytes += fields.bytes;
    message.align(8);
    return message.bytes + body.bytes;
}

// Korvane, served on its private socket, and one client connection to it.
class Harness {
  public:
    Harness() {
        fixture_ = std::make_unique<RunFixture>();
        // One engine with script options, as the real Full Defrag has.
        QVAppServices::shared().offlineEngines[3] = [](QVDiskController *c) {
            return std::make_shared<OptionsEngine>(c, QStringLiteral("Full Defrag"));
        };
        fixture_->start();
        auto runs = std::make_unique<RunningDiskController>();
        fixture_->dc = runs.get();
        runs->setDelegate(fixture_->controller.get());
        fixture_->controller->diskController = std::move(runs);
        fixture_->useEngine(true);
        fixture_->selectDisk("fuzz0",
                             {{diskarb::kDADiskDescriptionVolumeKindKey, std::string("hfs")},
                              {diskarb::kDADiskDescriptionVolumeNameKey, std::string("Work")}});
        server_ = std::make_unique<QVScriptingServer>(fixture_->controller.get());
        if (!server_->start()) fail("Korvane serves no private socket");
        socket_ = QFile::encodeName(QVScriptingBus::runtimeFolder() + "/scripting").toStdString();

        QVMainController &c = *fixture_->controller;
        vocabulary.paths.push_back("/");
        for (const char *key : {"algorithms", "classSets", "disks", "volumes"})
            for (const QVariant &element : c.scriptElementsForKey(QLatin1String(key))) {
                const std::string path = QVScriptingServer::pathForElement(element).toStdString();
                if (std::find(vocabulary.paths.begin(), vocabulary.paths.end(), path) ==
                    vocabulary.paths.end())
                    vocabulary.paths.push_back(path);
            }
        for (const char *odd :
             {"/algorithms/Nothing", "/classSets/99999999999999999999", "/classSets/-1",
              "/disks/_2fdev_2fnone/volumes/x", "/a/b/c", "/disks/fuzz0/volumes/_"})
            vocabulary.paths.push_back(odd);
        for (const auto &[code, key] : QVScriptOptionKeysByCode()) {
            vocabulary.codes.push_back(code);
            vocabulary.words.push_back(QVFourCharString(code).toStdString());
        }
    }

    void run(const uint8_t *data, size_t size) {
        if (fd_ < 0) connectToKorvane();
        Input in{data, size};
        const uint32_t serial = ++serial_;
        const std::string message = methodCall(serial, in);
        if (!sendAll(message)) {
            reconnectAfterClose();
            return;
        }
        waitForAnswer(serial);
    }

  private:
    class OptionsEngine : public FakeEngine {
      public:
        using FakeEngine::FakeEngine;
        bool takesScriptingParameters() const override { return true; }
    };

    // A run that starts and ends at once, with the messages of a real one,
    // so that a script's "Defragment" is answered at its end.
    class RunningDiskController : public RecordingDiskController {
      protected:
        bool defragmentDiskWithNameFromScript(const QString &name, bool fromScript) override {
            RecordingDiskController::defragmentDiskWithNameFromScript(name, fromScript);
            QVDiskControllerDelegate *d = delegate();
            d->diskControllerDidStartDefragmentJob(this);
            d->diskControllerWillFinish(this);
            d->diskControllerDidFinish(this);
            return true;
        }
    };

    [[noreturn]] static void fail(const char *why) {
        std::fprintf(stderr, "script_request_fuzz: %s\n", why);
        std::abort();
    }

    void connectToKorvane() {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            fail("Korvane no longer accepts a connection");
        // The bus's authentication: EXTERNAL as this user, then the hello.
        char uid[32];
        std::string hex;
        std::snprintf(uid, sizeof uid, "%u", unsigned(getuid()));
        for (const char *p = uid; *p; ++p) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", unsigned(uint8_t(*p)));
            hex += two;
        }
        if (!sendAll(std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\n"))
            fail("Korvane closed the connection during authentication");
        std::string line;
        const QDeadlineTimer deadline(kAnswerMilliseconds);
        while (line.find("\r\n") == std::string::npos)
            if (readSome(line, deadline) != Read::Data)
                fail("Korvane did not answer the authentication");
        if (line.rfind("OK ", 0) != 0) fail("Korvane refused this user's authentication");
        if (!sendAll("BEGIN\r\n")) fail("Korvane closed the connection after authentication");
        buffer_.clear();
    }

    void reconnectAfterClose() {
        close(fd_);
        fd_ = -1;
        connectToKorvane();
    }

    bool sendAll(const std::string &bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += size_t(n);
                continue;
            }
            if (n < 0 && errno == EAGAIN) continue;
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        return true;
    }

    enum class Read { Data, Closed, TimedOut };
    // Waits for bytes, serving Korvane's events meanwhile.
    Read readSome(std::string &into, const QDeadlineTimer &deadline) {
        while (!deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 1) <= 0) continue;
            char chunk[65536];
            const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return Read::Closed;
            into.append(chunk, size_t(n));
            return Read::Data;
        }
        return Read::TimedOut;
    }

    // The reply serial of the whole message at the buffer's front, 0 for
    // none; false while the message is not whole yet.
    bool takeMessage(uint32_t *replyTo) {
        auto u32 = [&](size_t at) {
            uint32_t v;
            std::memcpy(&v, buffer_.data() + at, 4);
            return v;
        };
        if (buffer_.size() < 16) return false;
        if (buffer_[0] != 'l') fail("Korvane answered in an unexpected byte order");
        const size_t fieldsLength = u32(12);
        const size_t header = (16 + fieldsLength + 7) & ~size_t(7);
        const size_t total = header + u32(4);
        if (buffer_.size() < total) return false;
        *replyTo = 0;
        size_t at = 16;
        while (at + 4 <= 16 + fieldsLength) {
            at = (at + 7) & ~size_t(7);
            const uint8_t code = uint8_t(buffer_[at]);
            const size_t typeLength = uint8_t(buffer_[at + 1]);
            const char type = buffer_[at + 2];
            at += 2 + typeLength + 1;
            if (type == 'u' || type == 's' || type == 'o') at = (at + 3) & ~size_t(3);
            if (code == 5 && type == 'u') *replyTo = u32(at);
            if (type == 'u')
                at += 4;
            else if (type == 's' || type == 'o')
                at += 4 + u32(at) + 1;
            else if (type == 'g')
                at += 1 + uint8_t(buffer_[at]) + 1;
            else
                break;
        }
        buffer_.erase(0, total);
        return true;
    }

    void waitForAnswer(uint32_t serial) {
        const QDeadlineTimer deadline(kAnswerMilliseconds);
        for (;;) {
            uint32_t replyTo = 0;
            while (takeMessage(&replyTo))
                if (replyTo == serial) return;
            switch (readSome(buffer_, deadline)) {
            case Read::Data:
                break;
            case Read::TimedOut:
                fail("a call had no answer (a hang)");
            case Read::Closed:
                // Refused by the bus library: a new connection must work.
                reconnectAfterClose();
                return;
            }
        }
    }

    std::unique_ptr<RunFixture> fixture_;
    std::unique_ptr<QVScriptingServer> server_;
    std::string socket_;
    std::string buffer_;
    int fd_ = -1;
    uint32_t serial_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Only the private socket, in a runtime folder of the run's own.
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    static QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    // Kept to the end, as Korvane's objects over it are.
    static auto *app = new JTSafeDispatchApplication<QApplication>(*argc, *argv);
    (void)app;
    static QTemporaryDir settings;
    useTestFontAndSettings(settings);
    diskBackend();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Harness *harness = new Harness;
    harness->run(data, size);
    return 0;
}
