// korvanectl: drives Korvane through its script interface on D-Bus — the
// session bus when there is one and Korvane is on it, else Korvane's private
// socket. When no Korvane answers it starts one (without a window) and
// quits it again afterwards.
//
//   korvanectl status | algorithms | class-sets | disks | volumes
//   korvanectl select [--volume NAME] [--algorithm NAME] [--class-set NAME]
//   korvanectl parameters ALGORITHM [KEY=VALUE...]
//   korvanectl go | stop | check-status | quit
//   korvanectl defragment (--volume NAME | --image PATH) --algorithm NAME
//                         [--class-set NAME] [--timeout SECONDS]
//
// Script errors end the program with status 1 and "<n>: <text>".
#include "app/scripting/QVScriptingBus.h"
#include "fragmentation.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <future>
#include <optional>
#include <unistd.h>

using namespace QVScriptingBus;

namespace {

// The default limit for one call. Defragment is given its own, since its reply comes when the run
// ends.
constexpr int kCallTimeoutMs = 15000;
constexpr int kStartTimeoutMs = 90000;
// Between two looks for something Korvane is about to have (its socket, an
// attached image's volume): short, since a run waits on each.
constexpr unsigned long kPollMs = 20;

// Set by the signal handler, read by the progress timer in defragment and again for its exit
// status.
std::atomic<bool> interrupted{false};

// A signal handler may do very little, so it stores a flag and leaves the D-Bus call to the event
// loop.
void onInterrupt(int) {
    interrupted = true;
}

// Flushed line by line, so that a reader behind a pipe sees the progress as it happens and not
// when the buffer fills.
void print(const QString &text) {
    std::printf("%s\n", qUtf8Printable(text));
    std::fflush(stdout);
}

// Status 2 is used for mistakes on the command line, 1 for the rest. std::exit does not unwind the
// stack, so the Korvane object in main is not destroyed: a caller that may have started a Korvane
// has to call finishQuietly first.
[[noreturn]] void fail(const QString &text, int status = 1) {
    std::fprintf(stderr, "korvanectl: %s\n", qUtf8Printable(text));
    std::exit(status);
}

// An error reply as the user reads it: a script error's "<n>: <text>", else
// the D-Bus error's name and message.
QString errorText(const QDBusMessage &reply) {
    if (reply.errorName() == kErrorName) return reply.errorMessage();
    return reply.errorName() + QStringLiteral(": ") + reply.errorMessage();
}

// The connection to one Korvane and, if this program had to start it, its process. connect must
// come before the calls, because it settles which bus they use; finish must come before the
// program ends, or a started Korvane is left behind.
class Korvane {
  public:
    // Connects, starting Korvane when none answers.
    void connect() {
        // A Korvane found here was not started by us: started_ stays false and finish leaves it
        // running.
        if (tryConnect()) return;
        start();
        const QDeadlineTimer deadline(kStartTimeoutMs);
        while (!deadline.hasExpired()) {
            if (tryConnect()) return;
            // Looked at after a failed try, so that a Korvane that ends early is reported at once
            // with its exit status and not after the full 90 seconds.
            if (process_.state() == QProcess::NotRunning)
                fail(QStringLiteral("Korvane ended before it answered (status %1; see %2)")
                         .arg(process_.exitCode())
                         .arg(logPath()));
            QThread::msleep(kPollMs);
        }
        fail(QStringLiteral("Korvane did not answer within %1 s (see %2)")
                 .arg(kStartTimeoutMs / 1000)
                 .arg(logPath()));
    }

    // Quits the Korvane this program started.
    void finish() {
        if (!started_) return;
        // Cleared before the call, so that a second finish does nothing.
        started_ = false;
        // An error is ignored, since Korvane may already be on its way out, as after the quit
        // command. It gets 30 seconds to end before it is killed.
        call(kApplicationPath, QStringLiteral("Quit"), {}, false);
        if (!process_.waitForFinished(30000)) process_.kill();
    }

    // Blocks until the reply or the timeout. With failOnError an error reply ends the program, so
    // callers see good replies only; those who must clean up first, or can live with an error,
    // pass false and check the reply's type themselves.
    QDBusMessage call(const QString &path, const QString &method, const QVariantList &args = {},
                      bool failOnError = true, int timeoutMs = kCallTimeoutMs) {
        QDBusMessage message = QDBusMessage::createMethodCall(service_, path, kInterface, method);
        message.setArguments(args);
        const QDBusMessage reply = connection().call(message, QDBus::Block, timeoutMs);
        if (failOnError && reply.type() == QDBusMessage::ErrorMessage) {
            // fail does not return, so a Korvane we started is quit here.
            finishQuietly();
            fail(errorText(reply));
        }
        return reply;
    }

    // Returns at once; an error arrives in the pending reply and is left to the caller, who may
    // have an image to detach.
    QDBusPendingCall asyncCall(const QString &path, const QString &method, const QVariantList &args,
                               int timeoutMs) {
        QDBusMessage message = QDBusMessage::createMethodCall(service_, path, kInterface, method);
        message.setArguments(args);
        return connection().asyncCall(message, timeoutMs);
    }

    // The reply carries the value inside a D-Bus variant, which is unwrapped here; the callers get
    // the plain value.
    QVariant get(const QString &key) {
        return call(kApplicationPath, QStringLiteral("Get"), {key})
            .arguments()
            .value(0)
            .value<QDBusVariant>()
            .variant();
    }
    // Turns a name or an index into the object path that later calls are sent to. The argument
    // travels as a variant because its type differs between the two. An unknown object ends the
    // program through call if Korvane answers with an error.
    QString lookup(const QString &key, const QVariant &nameOrIndex) {
        return call(kApplicationPath, QStringLiteral("Lookup"),
                    {key, QVariant::fromValue(QDBusVariant(nameOrIndex))})
            .arguments()
            .value(0)
            .value<QDBusObjectPath>()
            .path();
    }
    QVariantMap properties(const QString &path) {
        return qdbus_cast<QVariantMap>(
            call(path, QStringLiteral("Properties")).arguments().value(0));
    }
    QStringList paths(const QString &key) {
        QStringList out;
        for (const QDBusObjectPath &p : qdbus_cast<QList<QDBusObjectPath>>(get(key)))
            out << p.path();
        return out;
    }

    void finishQuietly() {
        if (started_) finish();
    }

  private:
    // service_ tells the two ways apart: a name means the session bus, empty means the private
    // peer connection registered in Qt as "korvane". A message to a peer has no service name, so
    // the same empty string also fits createMethodCall.
    QDBusConnection connection() {
        return service_.isEmpty() ? QDBusConnection(QStringLiteral("korvane"))
                                  : QDBusConnection::sessionBus();
    }

    // Tries the session bus first, then the private socket. False means that nobody answers yet
    // and the caller may start Korvane or try again; a server of the wrong user ends the program
    // instead.
    bool tryConnect() {
        if (haveSessionBus()) {
            QDBusConnection bus = QDBusConnection::sessionBus();
            if (bus.isConnected() && bus.interface() &&
                bus.interface()->isServiceRegistered(kService)) {
                // The owner is checked before service_ is set, so no call can reach a foreign
                // server. An owner that cannot be determined is refused like a wrong one.
                const QDBusReply<uint> owner = bus.interface()->serviceUid(kService);
                if (!owner.isValid() || !trustedPeerUid(uid_t(owner.value())))
                    fail(QStringLiteral("%1 on the session bus is served by uid %2, not by this "
                                        "user: refusing to talk to it")
                             .arg(kService)
                             .arg(owner.isValid() ? QString::number(owner.value())
                                                  : QStringLiteral("(unknown)")));
                service_ = kService;
                return true;
            }
        }
        // Nothing is sent before the socket's folder and its server are
        // known to be this user's (or root's).
        if (const QString fault = makePrivateFolder(runtimeFolder()); !fault.isEmpty()) fail(fault);
        const QString socket = runtimeFolder() + QStringLiteral("/scripting");
        const std::optional<uid_t> server = socketPeerUid(socket);
        // Nobody serves the socket, which is the usual answer while a started Korvane is still
        // coming up.
        if (!server) return false;
        if (!trustedPeerUid(*server))
            fail(QStringLiteral("%1 is served by uid %2, not by this user: refusing to talk to it")
                     .arg(socket)
                     .arg(*server));
        // connect comes here repeatedly, and Qt hands back an existing connection for a name it
        // already knows. Dropping the old one makes the next line really connect again.
        QDBusConnection::disconnectFromPeer(QStringLiteral("korvane"));
        QDBusConnection peer =
            QDBusConnection::connectToPeer(peerAddress(), QStringLiteral("korvane"));
        if (peer.isConnected()) {
            // Empty on purpose: connection() then picks the peer.
            service_.clear();
            return true;
        }
        return false;
    }

    QString logPath() const { return runtimeFolder() + QStringLiteral("/Korvane.log"); }

    void start() {
        // KORVANE_PROGRAM overrides the Korvane that lies beside this program.
        QString program = qEnvironmentVariable("KORVANE_PROGRAM");
        if (program.isEmpty())
            program = QCoreApplication::applicationDirPath() + QStringLiteral("/Korvane");
        if (!QFileInfo(program).isExecutable())
            fail(QStringLiteral("no Korvane answers and %1 cannot be started").arg(program));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // No window: the offscreen platform.
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process_.setProcessEnvironment(environment);
        process_.setProgram(program);
        process_.setArguments({QStringLiteral("-JTDisableLogRedirect"), QStringLiteral("<true/>")});
        // The log is opened here, never through a link, and given to the
        // child as its output.
        if (const QString fault = makePrivateFolder(runtimeFolder()); !fault.isEmpty()) fail(fault);
        QString error;
        const int log = openInPrivateFolder(runtimeFolder(), QStringLiteral("Korvane.log"), &error);
        if (log < 0) fail(error);
        // No pipes are set up, so nobody has to read the output while Korvane runs. The modifier
        // below then replaces the two inherited streams with the log.
        process_.setProcessChannelMode(QProcess::ForwardedChannels);
        // Runs in the child between fork and exec, after Qt has set up the streams, so its dup2
        // calls have the last word. Only simple system calls belong in here.
        process_.setChildProcessModifier([log] {
            if (dup2(log, STDOUT_FILENO) < 0 || dup2(log, STDERR_FILENO) < 0) _exit(127);
        });
        process_.start();
        // The child has its own copy by now; the parent's would otherwise stay open for the whole
        // run.
        close(log);
        if (!process_.waitForStarted(10000))
            fail(QStringLiteral("cannot start %1: %2").arg(program, process_.errorString()));
        // Set only once the process runs, since finish takes it as leave to quit Korvane.
        started_ = true;
    }

    QString service_;
    QProcess process_;
    bool started_ = false;
};

QString yesNo(bool value) {
    return value ? QStringLiteral("*") : QStringLiteral(" ");
}

// A selection may name an object that has just gone (a volume unmounted for
// an off-line run, a detached image): the status still answers.
QString nameOf(Korvane &k, const QString &path) {
    if (path.isEmpty()) return QStringLiteral("(none)");
    // Errors are not fatal here, unlike in properties: a missing object becomes "(gone)" and the
    // other lines of the status still follow.
    const QDBusMessage reply = k.call(path, QStringLiteral("Properties"), {}, false);
    if (reply.type() == QDBusMessage::ErrorMessage) return QStringLiteral("(gone)");
    return qdbus_cast<QVariantMap>(reply.arguments().value(0))
        .value(QStringLiteral("name"))
        .toString();
}

// A selection arrives as a list of paths; an empty list gives an empty string, which nameOf prints
// as "(none)".
QString firstPath(const QVariant &value) {
    const auto paths = qdbus_cast<QList<QDBusObjectPath>>(value);
    return paths.isEmpty() ? QString() : paths.first().path();
}

void status(Korvane &k) {
    print(QStringLiteral("status: %1").arg(k.get(QStringLiteral("status")).toString()));
    print(QStringLiteral("progress: %1").arg(k.get(QStringLiteral("progress")).toDouble()));
    print(
        QStringLiteral("progress text: %1").arg(k.get(QStringLiteral("progressText")).toString()));
    print(QStringLiteral("error: %1 %2")
              .arg(k.get(QStringLiteral("errorCode")).toInt())
              .arg(k.get(QStringLiteral("errorMessage")).toString()));
    for (const char *key : {"selectedVolume", "selectedAlgorithm", "selectedClassSet"})
        print(QStringLiteral("%1: %2").arg(QLatin1String(key),
                                           nameOf(k, firstPath(k.get(QLatin1String(key))))));
}

// Fetches the list once and then the properties of each element with a call of its own. The key
// picks the columns; whatever is not one of the three named keys is printed as a volume.
void listElements(Korvane &k, const QString &key) {
    for (const QString &path : k.paths(key)) {
        const QVariantMap p = k.properties(path);
        const QString name = p.value(QStringLiteral("name")).toString();
        if (key == QLatin1String("algorithms"))
            print(QStringLiteral("%1 %2  %3")
                      .arg(yesNo(p.value(QStringLiteral("selected")).toBool()))
                      .arg(p.value(QStringLiteral("index")).toULongLong())
                      .arg(name));
        else if (key == QLatin1String("classSets"))
            print(QStringLiteral("%1 %2  %3  (%4)")
                      .arg(yesNo(p.value(QStringLiteral("selected")).toBool()))
                      .arg(p.value(QStringLiteral("index")).toULongLong())
                      .arg(name, p.value(QStringLiteral("path")).toString()));
        else if (key == QLatin1String("disks"))
            print(QStringLiteral("%1  %2  %3")
                      .arg(name, p.value(QStringLiteral("displayedName")).toString(),
                           p.value(QStringLiteral("deviceModel")).toString()));
        else
            print(QStringLiteral("%1 %2  %3  %4  on %5")
                      .arg(yesNo(p.value(QStringLiteral("selected")).toBool()), name,
                           p.value(QStringLiteral("displayedName")).toString(),
                           p.value(QStringLiteral("contentType")).toString(),
                           p.value(QStringLiteral("parentDisk")).toString()));
    }
}

// Volumes are looked up by device path: "disk2s1" becomes "/dev/disk2s1", while a name that starts
// with a slash is kept.
QString deviceName(const QString &name) {
    return name.startsWith(QLatin1Char('/')) ? name : QStringLiteral("/dev/") + name;
}

// KEY=VALUE: the key an option name or its four-character code; the value
// true/false, an integer, a real, "null" or text.
std::pair<QString, QVariant> parameter(const QString &text) {
    const qsizetype equals = text.indexOf(QLatin1Char('='));
    // Position 0 is refused too, as "=5" has no key. Only the first equals sign splits, so a value
    // may contain more of them.
    if (equals <= 0) fail(QStringLiteral("parameters are KEY=VALUE, not \"%1\"").arg(text), 2);
    QString key = text.left(equals);
    const QString value = text.mid(equals + 1);
    const auto codes = QVScriptCodesByOptionKey();
    // An option name is replaced by its code. Anything else has to be a code already, which the
    // next check finds out, so the returned key is a code in either case.
    if (const auto code = codes.find(key); code != codes.end())
        key = QVFourCharString(code->second);
    if (!QVFourCharCodeFromString(key))
        fail(QStringLiteral("unknown parameter \"%1\"").arg(key), 2);
    bool ok = false;
    if (value == QLatin1String("true") || value == QLatin1String("false"))
        return {key, value == QLatin1String("true")};
    if (value == QLatin1String("null"))
        return {key, QVariant::fromValue(TaggedDescriptor{QStringLiteral("null"), {}})};
    // The order decides the type: "12" becomes an integer, "1.5" a real, and "3000000000", too
    // large for an int, also a real. What converts to neither, the empty value included, is sent
    // as text.
    if (const int i = value.toInt(&ok); ok) return {key, i};
    if (const double d = value.toDouble(&ok); ok) return {key, d};
    return {key, value};
}

// With only an algorithm it prints the parameters; with KEY=VALUE words it sets those first and
// then prints what Korvane reports back, so the output shows the values in force and not the words
// typed.
void parameters(Korvane &k, const QStringList &args) {
    if (args.isEmpty()) fail(QStringLiteral("parameters needs an algorithm"), 2);
    const QString path = k.lookup(QStringLiteral("algorithms"), args[0]);
    if (args.size() > 1) {
        QVariantMap record;
        for (const QString &text : args.mid(1)) {
            const auto [key, value] = parameter(text);
            // Each value is wrapped in a variant of its own, because the values of one record
            // differ in type.
            record.insert(key, QVariant::fromValue(QDBusVariant(value)));
        }
        k.call(path, QStringLiteral("SetParameters"), {QVariant::fromValue(record)});
    }
    const QVariantMap record =
        qdbus_cast<QVariantMap>(k.call(path, QStringLiteral("Parameters")).arguments().value(0));
    const auto keys = QVScriptOptionKeysByCode();
    for (auto it = record.begin(); it != record.end(); ++it) {
        const auto code = QVFourCharCodeFromString(it.key());
        // A code without a known option name is printed as it stands, so new parameters are not
        // lost from the list.
        const QString name = code && keys.count(*code) ? keys.at(*code) : it.key();
        const QVariant value = it.value().value<QDBusVariant>().variant();
        print(QStringLiteral("%1 (%2) = %3").arg(name, it.key(), value.toString()));
    }
}

struct Counted {
    std::optional<Fragmentation> counts;
    std::string error;
};

// Also runs on a thread of its own, so it returns the error text in its result and touches nothing
// shared.
Counted count(const QString &image) {
    Counted c;
    c.counts = countFragmentation(QFile::encodeName(image).toStdString(), &c.error);
    return c;
}

// The image's count before the run: taken while Korvane starts, since the
// image is only read and nothing touches it before it is attached.
std::future<Counted> countBefore;
// Written by main before the thread starts; tells printFragmentation which image countBefore
// belongs to.
QString countedImage;

void printFragmentation(const QString &when, const QString &image) {
    // The early count serves once: get() leaves the future invalid, so the call after the run
    // counts the image afresh. If another image was counted early, the names differ and this one
    // is counted now.
    const bool early = countBefore.valid() && countedImage == image;
    const auto [counts, error] = early ? countBefore.get() : count(image);
    if (!counts)
        print(QStringLiteral("fragmentation %1: unknown (%2)")
                  .arg(when, QString::fromStdString(error)));
    else
        print(QStringLiteral(
                  "fragmentation %1: %2 of %3 files in more than one extent, %4 file extents")
                  .arg(when)
                  .arg(counts->fragmentedFiles)
                  .arg(counts->files)
                  .arg(counts->extents));
}

// The volume of an attached image: on its disk, as soon as the volume list
// has it.
QString volumeOfImage(Korvane &k, const QString &disk) {
    const QString device = QStringLiteral("/dev/") + disk;
    const QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        for (const QString &path : k.paths(QStringLiteral("volumes"))) {
            const QVariantMap p = k.properties(path);
            // A volume on a partition names the disk as its parent; a volume that fills the whole
            // disk carries the device name itself. Either one matches.
            if (p.value(QStringLiteral("parentDisk")).toString() == device ||
                p.value(QStringLiteral("name")).toString() == device)
                return path;
        }
        QThread::msleep(kPollMs);
    }
    // Empty after 20 seconds without a match; defragment then detaches the image.
    return {};
}

// Checks the options, attaches an image if one is given, starts the run without blocking and shows
// its progress, then detaches and reports. Once an image is attached, the ways out written here go
// through detach before they quit Korvane.
int defragment(Korvane &k, const QStringList &args) {
    QString volume, image, algorithm, classSet;
    int timeout = 6 * 3600;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        auto next = [&]() {
            if (i + 1 >= args.size()) fail(QStringLiteral("%1 needs a value").arg(a), 2);
            // Advances past the value, so the loop's own step lands on the next option.
            return args[++i];
        };
        if (a == QLatin1String("--volume"))
            volume = next();
        else if (a == QLatin1String("--image"))
            image = next();
        else if (a == QLatin1String("--algorithm"))
            algorithm = next();
        else if (a == QLatin1String("--class-set"))
            classSet = next();
        else if (a == QLatin1String("--timeout"))
            timeout = next().toInt();
        else
            fail(QStringLiteral("unknown option %1").arg(a), 2);
    }
    // Equal means that both or neither were given, and exactly one is wanted.
    if (volume.isEmpty() == image.isEmpty() || algorithm.isEmpty())
        fail(QStringLiteral("defragment needs --volume NAME or --image PATH, and --algorithm NAME"),
             2);
    if (!image.isEmpty() && !QFileInfo(image).isFile())
        fail(QStringLiteral("no image file at %1").arg(image), 2);
    // From here on an interrupt stops the run and detaches the image.
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    // The algorithm is checked before anything is attached.
    k.lookup(QStringLiteral("algorithms"), algorithm);

    QString attached, path;
    // Does nothing when no image is attached, as in a --volume run. An error is printed but not
    // fatal, so that the result of the run is still reported and Korvane is still quit.
    auto detach = [&] {
        if (attached.isEmpty()) return;
        const QDBusMessage reply =
            k.call(kApplicationPath, QStringLiteral("DetachImage"), {attached}, false);
        if (reply.type() == QDBusMessage::ErrorMessage)
            print(QStringLiteral("detach: %1").arg(errorText(reply)));
        attached.clear();
    };
    if (!image.isEmpty()) {
        // Must come before AttachImage, while the file is not yet in use.
        printFragmentation(QStringLiteral("before"), image);
        const QDBusMessage reply = k.call(kApplicationPath, QStringLiteral("AttachImage"),
                                          {QFileInfo(image).absoluteFilePath()}, false);
        if (reply.type() == QDBusMessage::ErrorMessage) {
            // The error is handled here and not in call so that the order is plain: quit first,
            // then report, as fail does not return.
            k.finishQuietly();
            fail(errorText(reply));
        }
        attached = reply.arguments().value(0).toString();
        print(QStringLiteral("attached %1 as %2").arg(image, attached));
        path = volumeOfImage(k, attached);
        if (path.isEmpty()) {
            detach();
            k.finishQuietly();
            fail(QStringLiteral("no HFS+ volume on %1").arg(image));
        }
    } else {
        path = k.lookup(QStringLiteral("volumes"), deviceName(volume));
    }
    print(QStringLiteral("defragmenting %1 with %2")
              .arg(k.properties(path).value(QStringLiteral("name")).toString(), algorithm));

    // The limit covers the whole run and is given in milliseconds: the default of 21600 seconds
    // becomes 21600000.
    QDBusPendingCall pending =
        k.asyncCall(path, QStringLiteral("Defragment"), {algorithm, classSet}, timeout * 1000);
    QDBusPendingCallWatcher watcher(pending);
    QEventLoop loop;
    QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
    QTimer progress;
    bool stopSent = false;
    // Runs every half second inside the loop below. It is also where an interrupt takes effect,
    // since the signal handler itself only sets the flag.
    QObject::connect(&progress, &QTimer::timeout, [&] {
        if (interrupted && !stopSent) {
            // One Stop is enough; the loop goes on until Defragment itself answers, so the image
            // is not detached under a run that is still stopping.
            stopSent = true;
            print(QStringLiteral("interrupted: stopping"));
            k.call(kApplicationPath, QStringLiteral("Stop"), {}, false);
        }
        const QDBusMessage p = k.call(kApplicationPath, QStringLiteral("Get"),
                                      {QStringLiteral("progress")}, false, 5000);
        const QDBusMessage t = k.call(kApplicationPath, QStringLiteral("Get"),
                                      {QStringLiteral("progressText")}, false, 5000);
        // A missed reading only skips this line of output; the next tick asks again.
        if (p.type() == QDBusMessage::ErrorMessage || t.type() == QDBusMessage::ErrorMessage)
            return;
        const double value = p.arguments().value(0).value<QDBusVariant>().variant().toDouble();
        const QString text = t.arguments().value(0).value<QDBusVariant>().variant().toString();
        // A negative value means that the share is not known, and the text is shown alone.
        // Otherwise 42.5 prints as " 42.5%", padded to five characters so that the lines stay
        // aligned.
        print(value < 0 ? QStringLiteral("progress: ...    %1").arg(text)
                        : QStringLiteral("progress: %1%  %2").arg(value, 5, 'f', 1).arg(text));
    });
    progress.start(500);
    // Not entered when the reply is already here.
    if (!pending.isFinished()) loop.exec();
    progress.stop();

    const QDBusMessage reply = pending.reply();
    const bool failed = reply.type() == QDBusMessage::ErrorMessage;
    // A script error is Korvane's own answer, so its run is over. Another error name says only
    // that no answer came, and the run may still be going.
    if (failed && reply.errorName() != kErrorName) {
        // No answer (the timeout): the run is stopped and waited for before
        // the image goes.
        k.call(kApplicationPath, QStringLiteral("Stop"), {}, false, 5000);
        const QDeadlineTimer deadline(120000);
        while (!deadline.hasExpired()) {
            const QDBusMessage s = k.call(kApplicationPath, QStringLiteral("Get"),
                                          {QStringLiteral("status")}, false, 5000);
            const QString status =
                s.arguments().value(0).value<QDBusVariant>().variant().toString();
            // Leaves when Korvane no longer answers or reports a status other than "work" and
            // "wait"; after two minutes the wait ends in any case.
            if (s.type() == QDBusMessage::ErrorMessage ||
                (status != QLatin1String("work") && status != QLatin1String("wait")))
                break;
            QThread::msleep(250);
        }
    }
    // Before the second count, so that the file is read after Korvane has let go of it.
    detach();
    if (!image.isEmpty()) printFragmentation(QStringLiteral("after"), image);
    if (failed) {
        k.finishQuietly();
        fail(errorText(reply));
    }
    print(QStringLiteral("finished"));
    // 130 is the shell's usual status for a program ended by SIGINT, 128 + 2; SIGTERM gives the
    // same here. A failed run has already left with status 1.
    return interrupted ? 130 : 0;
}

void select(Korvane &k, const QStringList &args) {
    // Options come in pairs, so an odd number of words means that a value is missing.
    if (args.isEmpty() || args.size() % 2)
        fail(QStringLiteral("select needs --volume, --algorithm or --class-set with a name"), 2);
    for (qsizetype i = 0; i < args.size(); i += 2) {
        QString key;
        QString name = args[i + 1];
        if (args[i] == QLatin1String("--volume")) {
            key = QStringLiteral("volumes");
            name = deviceName(name);
        } else if (args[i] == QLatin1String("--algorithm")) {
            key = QStringLiteral("algorithms");
        } else if (args[i] == QLatin1String("--class-set")) {
            key = QStringLiteral("classSets");
        } else {
            fail(QStringLiteral("unknown option %1").arg(args[i]), 2);
        }
        // The inner call turns the name into an object path, and Select is then sent to that
        // object. The pairs are applied in turn.
        k.call(k.lookup(key, name), QStringLiteral("Select"));
    }
}

int usage() {
    std::fprintf(stderr,
                 "usage: korvanectl status | algorithms | class-sets | disks | volumes\n"
                 "       korvanectl select [--volume NAME] [--algorithm NAME] [--class-set NAME]\n"
                 "       korvanectl parameters ALGORITHM [KEY=VALUE...]\n"
                 "       korvanectl go | stop | check-status | quit\n"
                 "       korvanectl defragment (--volume NAME | --image PATH) --algorithm NAME\n"
                 "                             [--class-set NAME] [--timeout SECONDS]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    // The D-Bus types have to be known to Qt before the first message that carries them.
    registerTypes();
    const QStringList args = QCoreApplication::arguments().mid(1);
    if (args.isEmpty()) return usage();
    const QString command = args[0];
    const QStringList rest = args.mid(1);
    static const QStringList commands = {
        QStringLiteral("status"),       QStringLiteral("algorithms"), QStringLiteral("class-sets"),
        QStringLiteral("disks"),        QStringLiteral("volumes"),    QStringLiteral("select"),
        QStringLiteral("parameters"),   QStringLiteral("go"),         QStringLiteral("stop"),
        QStringLiteral("check-status"), QStringLiteral("quit"),       QStringLiteral("defragment")};
    // Checked before connect, so that a mistyped command does not start a Korvane just to fail.
    if (!commands.contains(command)) return usage();

    if (command == QLatin1String("defragment")) {
        // A first look at the options, made only to begin counting early; defragment parses them
        // properly and reports the mistakes. Given two --image options, this takes the first and
        // defragment the last, and printFragmentation then sees different names and counts again.
        const qsizetype at = rest.indexOf(QStringLiteral("--image"));
        if (at >= 0 && at + 1 < rest.size() && QFileInfo(rest[at + 1]).isFile()) {
            countedImage = rest[at + 1];
            // Started before connect, so the count runs while Korvane comes up. The launch policy
            // asks for a real thread; the default could put the work off until get().
            countBefore = std::async(std::launch::async, count, countedImage);
        }
    }
    Korvane k;
    k.connect();
    int result = 0;
    if (command == QLatin1String("status"))
        status(k);
    else if (command == QLatin1String("algorithms"))
        listElements(k, QStringLiteral("algorithms"));
    else if (command == QLatin1String("class-sets"))
        listElements(k, QStringLiteral("classSets"));
    else if (command == QLatin1String("disks"))
        listElements(k, QStringLiteral("disks"));
    else if (command == QLatin1String("volumes"))
        listElements(k, QStringLiteral("volumes"));
    else if (command == QLatin1String("select"))
        select(k, rest);
    else if (command == QLatin1String("parameters"))
        parameters(k, rest);
    else if (command == QLatin1String("go"))
        k.call(kApplicationPath, QStringLiteral("Go"));
    else if (command == QLatin1String("stop"))
        k.call(kApplicationPath, QStringLiteral("Stop"));
    else if (command == QLatin1String("check-status"))
        k.call(kApplicationPath, QStringLiteral("CheckStatus"));
    else if (command == QLatin1String("quit"))
        k.call(kApplicationPath, QStringLiteral("Quit"));
    else
        result = defragment(k, rest);
    // Quits Korvane only if connect started it.
    k.finishQuietly();
    return result;
}
