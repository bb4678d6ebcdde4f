/*
 * Serves the application's scripting over D-Bus, both on the session bus and on a private socket,
 * with one virtual object that answers for the whole path tree. handleMessage brings each call to
 * the object's own thread; dispatch then sends it to handleApplication for "/" or resolves the
 * path and passes the element to handleElement. Both check the name and signature against the
 * method tables, then run their work through perform, which sends the reply at once or when a
 * suspended command resumes. Paths written by pathForSpecifier must be readable by resolve, as
 * clients hand them back in later calls.
 */
#include "app/scripting/QVScriptingServer.h"

#include "DiskServices/JTDiskArbitration.h"
#include "JTApp/JTException.h"
#include "JTApp/JTLog.h"
#include "app/controller/QVMainController.h"
#include "app/scripting/QVScriptCommand.h"
#include "app/scripting/QVScriptingBus.h"
#include "app/services/QVAppServices.h"

#include <QCoreApplication>
#include <QDBusObjectPath>
#include <QDBusServer>
#include <QDBusVariant>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <sys/stat.h>

using namespace QVScriptingBus;

namespace {

// The number a command fails with when an assertion stops it (the
// platform's "handler failed").
constexpr int32_t kHandlerFailed = -10000;
// The most reply bytes a private-socket client may leave unread: a client
// that asks and never reads would otherwise grow Korvane without end.
constexpr long kMaxUnreadReplyBytes = 1 << 20;
// No object matches a specifier.
constexpr int32_t kNoSuchObject = -1728;

const QString kIntrospectionHead = QStringLiteral(
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\" "
    "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n");

// One row feeds the introspection text, the lookup by name and the signature check, so all three
// agree.
struct Method {
    const char *name;
    const char *in;  // the signature of the arguments
    const char *out; // of the answer
};

// Each name needs its own branch in handleApplication: one without it would fall through to
// performDefaultImplementation on a plain command.
const std::vector<Method> kApplicationMethods = {
    {"Get", "s", "v"}, {"Set", "sv", ""},         {"Lookup", "sv", "o"},
    {"Go", "", ""},    {"Stop", "", ""},          {"CheckStatus", "", ""},
    {"Quit", "", ""},  {"AttachImage", "s", "s"}, {"DetachImage", "s", ""},
};
// A name added here needs a branch in handleElement before the Defragment code, which is the
// fall-through and uses both arguments and the volume.
const std::vector<Method> kElementMethods = {
    {"Properties", "", "a{sv}"},    {"Select", "", ""},       {"Parameters", "", "a{sv}"},
    {"SetParameters", "a{sv}", ""}, {"Defragment", "ss", ""},
};

QString interfaceXml(const std::vector<Method> &methods) {
    QString xml = QStringLiteral("  <interface name=\"%1\">\n").arg(kInterface);
    for (const Method &m : methods) {
        xml += QStringLiteral("    <method name=\"%1\">\n").arg(QLatin1String(m.name));
        // The number runs on across both directions, so for Get the argument is a0 and the answer
        // a1.
        int n = 0;
        auto arguments = [&](const char *signature, const char *direction) {
            // One argument per complete type.
            QString s = QLatin1String(signature);
            while (!s.isEmpty()) {
                qsizetype length = 1;
                // "sv" is split into "s" and "v", while "a{sv}" is taken whole: its brace is at 4,
                // so the length is 5. The tables use no other container type; one such as "as"
                // would need a case of its own here.
                if (s.startsWith(QLatin1String("a{"))) length = s.indexOf(QLatin1Char('}')) + 1;
                xml += QStringLiteral("      <arg name=\"a%1\" type=\"%2\" direction=\"%3\"/>\n")
                           .arg(n++)
                           .arg(s.left(length), QLatin1String(direction));
                s = s.mid(length);
            }
        };
        arguments(m.in, "in");
        arguments(m.out, "out");
        xml += QStringLiteral("    </method>\n");
    }
    return xml + QStringLiteral("  </interface>\n");
}

// The pointer leads into one of the constant tables, so it stays valid for the life of the
// program; null means an unknown name.
const Method *findMethod(const std::vector<Method> &methods, const QString &name) {
    for (const Method &m : methods)
        if (name == QLatin1String(m.name)) return &m;
    return nullptr;
}

// The bytes queued for a connection and not yet taken by its peer, as the
// D-Bus library behind Qt counts them; 0 when it cannot tell.
long unreadReplyBytes(const QDBusConnection &connection) {
    using OutgoingSize = long (*)(void *);
    // Looked up by name once among the libraries already loaded, so there is no link dependency on
    // the D-Bus library. If the symbol is absent the pointer stays null and the limit in dispatch
    // never applies.
    static const auto outgoingSize =
        reinterpret_cast<OutgoingSize>(dlsym(RTLD_DEFAULT, "dbus_connection_get_outgoing_size"));
    void *raw = connection.internalPointer();
    return outgoingSize && raw ? outgoingSize(raw) : 0;
}

// Waits until the connection's queued messages are written to its socket,
// as the D-Bus library behind Qt does it; nothing when it cannot.
void flushReplies(const QDBusConnection &connection) {
    using Flush = void (*)(void *);
    static const auto flush = reinterpret_cast<Flush>(dlsym(RTLD_DEFAULT, "dbus_connection_flush"));
    void *raw = connection.internalPointer();
    if (flush && raw && connection.isConnected()) flush(raw);
}

QString signatureOf(const QDBusMessage &message) {
    return message.signature();
}

QVariant unwrap(const QVariant &value) {
    if (value.userType() == qMetaTypeId<QDBusVariant>())
        return value.value<QDBusVariant>().variant();
    return value;
}

QVariant pathsOf(const QVariantList &elements) {
    QList<QDBusObjectPath> paths;
    for (const QVariant &element : elements)
        paths << QDBusObjectPath(QVScriptingServer::pathForElement(element));
    return QVariant::fromValue(paths);
}

// A plain value, or a script object's path, as it goes on the bus.
// A selected object travels as a list of one path, none as an empty list.
QVariant busValue(const QVariant &value) {
    // An invalid QVariant has no D-Bus form, so it must be replaced before it reaches a reply.
    if (!value.isValid()) return pathsOf({});
    if (value.userType() == QMetaType::QVariantList) return pathsOf(value.toList());
    // An empty path is pathForElement's way of saying that the value is not a script object, so it
    // goes out unchanged.
    if (QVScriptingServer::pathForElement(value).isEmpty()) return value;
    return pathsOf({value});
}

// The number is put in front of the text, for example "-1728: Can't get /disks/x.", because a
// D-Bus error carries a name and a message but no number.
QDBusMessage scriptError(const QDBusMessage &message, int32_t number, const QString &text) {
    return message.createErrorReply(kErrorName, QStringLiteral("%1: %2").arg(number).arg(text));
}

QVariantMap elementProperties(const QVariant &element) {
    if (const auto a = QVScriptObjectAs<QVAppleScriptAlgorithm>(element))
        return {{QStringLiteral("name"), a->name()},
                {QStringLiteral("index"), qulonglong(a->index())},
                {QStringLiteral("selected"), a->selected()}};
    if (const auto c = QVScriptObjectAs<QVAppleScriptClassSet>(element))
        return {{QStringLiteral("name"), c->name()},
                {QStringLiteral("path"), c->path()},
                {QStringLiteral("index"), qulonglong(c->index())},
                {QStringLiteral("selected"), c->selected()}};
    if (const auto d = QVScriptObjectAs<QVAppleScriptDisk>(element)) {
        QVariantMap properties = d->properties();
        QVariantList volumes;
        for (const QVAppleScriptVolume &v : d->volumes()) volumes << QVariant::fromValue(v);
        // Volumes are sent as object paths, so a client can call methods on them, while mounts are
        // plain text such as "Home on /home".
        properties.insert(QStringLiteral("volumes"), pathsOf(volumes));
        QStringList mounts;
        for (const QVScriptMount &m : d->mountList())
            mounts << m.volume + QStringLiteral(" on ") + m.path;
        properties.insert(QStringLiteral("mountList"), mounts);
        return properties;
    }
    if (const auto v = QVScriptObjectAs<QVAppleScriptVolume>(element)) {
        QVariantMap properties = v->properties();
        QStringList mounts;
        for (const QString &m : v->mountList()) mounts << m;
        properties.insert(QStringLiteral("mountList"), mounts);
        // A volume without a disk still has the key, with an empty string.
        properties.insert(QStringLiteral("disk"),
                          v->disk() ? v->disk()->mediaBSDName() : QString());
        return properties;
    }
    return {};
}

} // namespace

QVScriptingServer::QVScriptingServer(QVMainController *controller, QObject *parent)
    : QDBusVirtualObject(parent), controller_(controller) {
    // Both registrations have to precede the first message: the tagged values and the path lists
    // in replies cannot be marshalled without them.
    registerTypes();
    qRegisterMetaType<QList<QDBusObjectPath>>();
}

QVScriptingServer::~QVScriptingServer() {
    if (QDBusConnection::sessionBus().isConnected()) {
        QDBusConnection::sessionBus().unregisterObject(kApplicationPath,
                                                       QDBusConnection::UnregisterTree);
    }
    // The server has no parent and is deleted by hand. socketPath_ is set only after this instance
    // has put its socket in place, so the socket of another running instance is left alone.
    delete peerServer_;
    if (!socketPath_.isEmpty()) QFile::remove(socketPath_);
}

bool QVScriptingServer::serveOn(QDBusConnection connection) {
    // SubPath makes this one registration cover all paths below "/", so elements that come and go
    // need no registration of their own.
    return connection.registerVirtualObject(kApplicationPath, this, QDBusConnection::SubPath);
}

bool QVScriptingServer::start() {
    bool served = false;
    if (haveSessionBus()) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        // The objects are registered before the name is claimed, so a client that sees the name
        // appear finds them already there.
        if (bus.isConnected() && serveOn(bus)) {
            if (bus.registerService(kService))
                served = true;
            else
                JTLog("Scripting: the name %s is taken on the session bus",
                      qUtf8Printable(kService));
        } else {
            JTLog("Scripting: no session bus (%s)", qUtf8Printable(bus.lastError().message()));
        }
    }
    // The call has to stand on the left: with served first, a working session bus would
    // short-circuit it and the private socket would not be opened.
    return startPeerServer() || served;
}

bool QVScriptingServer::startPeerServer() {
    const QString folder = runtimeFolder();
    if (const QString fault = makePrivateFolder(folder); !fault.isEmpty()) {
        JTLog("Scripting: no private socket: %s", qUtf8Printable(fault));
        return false;
    }
    const QString socket = folder + QStringLiteral("/scripting");
    // exists() follows links and is false for a dangling one, so links are tested separately.
    if (QFileInfo(socket).exists() || QFileInfo(socket).isSymLink()) {
        // Another Korvane of this user (or root's) answering there keeps it;
        // a dead one's socket, or one served by another user, goes.
        const std::optional<uid_t> peer = socketPeerUid(socket);
        if (peer && trustedPeerUid(*peer)) {
            JTLog("Scripting: another Korvane serves %s", qUtf8Printable(socket));
            return false;
        }
        if (peer)
            JTLog("Scripting: %s is served by uid %u, not by this user: replaced",
                  qUtf8Printable(socket), unsigned(*peer));
        QFile::remove(socket);
    }
    // The server listens under a name of its own and the socket takes its
    // name only once connections reach the handler below: a client that
    // came in before would be accepted and never given the objects.
    const QString listening =
        socket + QStringLiteral(".%1").arg(QCoreApplication::applicationPid());
    // Clears a leftover from an earlier process that had the same process id, which would block
    // the bind.
    QFile::remove(listening);
    peerServer_ = new QDBusServer(QStringLiteral("unix:path=") + listening);
    if (!peerServer_->isConnected()) {
        JTLog("Scripting: cannot serve %s (%s)", qUtf8Printable(socket),
              qUtf8Printable(peerServer_->lastError().message()));
        delete peerServer_;
        peerServer_ = nullptr;
        return false;
    }
    // Each peer has to authenticate as some user; anonymous clients are turned away.
    peerServer_->setAnonymousAuthenticationAllowed(false);
    QObject::connect(peerServer_, &QDBusServer::newConnection, this,
                     [this](const QDBusConnection &connection) {
                         // Kept while the peer stays; gone peers are dropped.
                         peers_.removeIf([](const QDBusConnection &c) { return !c.isConnected(); });
                         peers_.append(connection);
                         serveOn(connection);
                     });
    // rename replaces the target in one step, so a client sees the complete socket or none. On
    // failure the server and its temporary socket are both removed.
    if (rename(QFile::encodeName(listening).constData(), QFile::encodeName(socket).constData()) !=
        0) {
        JTLog("Scripting: cannot serve %s (%s)", qUtf8Printable(socket), std::strerror(errno));
        delete peerServer_;
        peerServer_ = nullptr;
        QFile::remove(listening);
        return false;
    }
    // Set last, as the destructor takes it to mean that the file is this instance's to remove.
    socketPath_ = socket;
    return true;
}

// Builds the path from the outermost container inwards by recursion. A volume named "Home" in the
// disk "sda" gives "/disks/sda/volumes/Home". An index of zero or more is written as a number; a
// negative one means the name is used, escaped by pathElement.
QString QVScriptingServer::pathForSpecifier(const QVScriptSpecifier &specifier) {
    QString path =
        specifier.container.empty() ? QString() : pathForSpecifier(specifier.container.front());
    return path + QLatin1Char('/') + specifier.key + QLatin1Char('/') +
           (specifier.index >= 0 ? QString::number(specifier.index) : pathElement(specifier.name));
}

QString QVScriptingServer::pathForElement(const QVariant &element) {
    if (const auto a = QVScriptObjectAs<QVAppleScriptAlgorithm>(element))
        return pathForSpecifier(a->objectSpecifier());
    if (const auto c = QVScriptObjectAs<QVAppleScriptClassSet>(element))
        return pathForSpecifier(c->objectSpecifier());
    if (const auto d = QVScriptObjectAs<QVAppleScriptDisk>(element))
        return pathForSpecifier(d->objectSpecifier());
    if (const auto v = QVScriptObjectAs<QVAppleScriptVolume>(element))
        return pathForSpecifier(v->objectSpecifier());
    return {};
}

// Reverses pathForSpecifier for the two shapes served: key and element, or a disk's key and name
// followed by "volumes" and a name. Anything else gives an invalid value, which callers report as
// "Can't get".
QVariant QVScriptingServer::resolve(const QString &path) {
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.size() != 2 && parts.size() != 4) return {};
    const QString &key = parts[0];
    QVariant element;
    if (key == QLatin1String("classSets")) {
        bool ok = false;
        // Class sets are addressed by number, as in "/classSets/2"; a part that is not a number
        // leaves the element invalid.
        const qulonglong index = parts[1].toULongLong(&ok);
        if (ok) element = controller_->valueAtIndexInPropertyWithKey(index, key);
    } else if (key == QLatin1String("algorithms") || key == QLatin1String("disks")) {
        element = controller_->valueWithNameInPropertyWithKey(nameFromPathElement(parts[1]), key);
    }
    // A two-part path ends here, found or not. A four-part path goes on only if its container was
    // found.
    if (parts.size() == 2 || !element.isValid()) return parts.size() == 2 ? element : QVariant();
    const auto disk = QVScriptObjectAs<QVAppleScriptDisk>(element);
    if (!disk || parts[2] != QLatin1String("volumes")) return {};
    const QString name = nameFromPathElement(parts[3]);
    for (const QVAppleScriptVolume &volume : disk->volumes())
        if (volume.name().compare(name, Qt::CaseInsensitive) == 0)
            return QVariant::fromValue(volume);
    return {};
}

QString QVScriptingServer::introspect(const QString &path) const {
    // The virtual tree answers for every path; the children are not listed.
    if (path == kApplicationPath) return interfaceXml(kApplicationMethods);
    // The path is not resolved here, so methods are listed that handleElement may refuse for the
    // element's type, such as Defragment on a disk.
    return interfaceXml(kElementMethods);
}

bool QVScriptingServer::handleMessage(const QDBusMessage &message,
                                      const QDBusConnection &connection) {
    if (message.type() != QDBusMessage::MethodCallMessage) return false;
    // D-Bus lets a caller leave out the interface, so an empty one is accepted. False tells Qt
    // that the message was not handled here.
    if (!message.interface().isEmpty() && message.interface() != kInterface) return false;
    // Keeps Qt from sending a reply of its own when this returns; from here on, perform or an
    // error branch must send it.
    message.setDelayedReply(true);
    // The controller and peers_ are used only on this object's thread. A call arriving on another
    // one is queued with its own copies of message and connection, which outlive this function.
    if (QThread::currentThread() == thread()) {
        dispatch(message, connection);
    } else {
        QMetaObject::invokeMethod(
            this, [this, message, connection] { dispatch(message, connection); },
            Qt::QueuedConnection);
    }
    return true;
}

void QVScriptingServer::dispatch(const QDBusMessage &message, QDBusConnection connection) {
    // The session bus bounds what it queues itself; a peer of the private
    // socket past the bound is disconnected, its request unanswered.
    const QString name = connection.name();
    // Connections are compared by name. The session bus is not in peers_, so the limit below does
    // not touch it.
    const bool peer = std::any_of(peers_.begin(), peers_.end(),
                                  [&](const QDBusConnection &c) { return c.name() == name; });
    // The limit is 1 << 20, or 1048576 bytes; a client with exactly that many unread is still
    // served. The check comes before any work, so a refused request has no effect.
    if (peer && unreadReplyBytes(connection) > kMaxUnreadReplyBytes) {
        JTLog("Scripting: a client leaves more than %ld bytes of replies unread: disconnected",
              kMaxUnreadReplyBytes);
        peers_.removeIf([&](const QDBusConnection &c) { return c.name() == name; });
        QDBusConnection::disconnectFromPeer(name);
        return;
    }
    if (message.path() == kApplicationPath) {
        handleApplication(message, connection);
        return;
    }
    // Each call resolves the path afresh and nothing is kept between calls, so a path whose
    // element has gone gives -1728.
    const QVariant element = resolve(message.path());
    if (!element.isValid()) {
        connection.send(scriptError(message, kNoSuchObject,
                                    QStringLiteral("Can't get %1.").arg(message.path())));
        return;
    }
    handleElement(element, message, connection);
}

// Runs body as the given command and sends one reply. There are three outcomes: the body finishes
// and is answered here, it leaves the command suspended and the resume handler answers later, or
// the command is resumed while the body still runs and has already been answered.
void QVScriptingServer::perform(const std::shared_ptr<QVScriptCommand> &command,
                                const QDBusMessage &message, QDBusConnection connection,
                                const std::function<QVariantList()> &body) {
    // Message and connection are captured by value because a suspended command may answer long
    // after this function has returned.
    auto answer = [message, connection](QVScriptCommand &done, const QVariantList &values) mutable {
        // Zero stands for success, so a failure has to set a nonzero number or the client gets a
        // normal reply.
        if (done.scriptErrorNumber() != 0)
            connection.send(
                scriptError(message, done.scriptErrorNumber(), done.scriptErrorString()));
        else
            connection.send(message.createReply(values));
    };
    // A command suspended and resumed while its body runs (a Go refused at
    // once) has had its answer.
    auto resumed = std::make_shared<bool>(false);
    command->setResumeHandler([answer, resumed](QVScriptCommand &done, const QVariant &) mutable {
        *resumed = true;
        // A resumed command answers without values, so only methods with an empty out signature
        // may suspend; Go and Defragment both have one.
        answer(done, {});
    });
    QVariantList values;
    {
        // Lives only in this block, so the command stops being the current one before any answer
        // is sent below, also when the body throws.
        QVScriptCommand::Current current(command.get());
        try {
            values = body();
        } catch (const JTException &e) {
            command->setScriptErrorNumber(kHandlerFailed);
            command->setScriptErrorString(e.reason());
        }
    }
    if (*resumed) return;
    // The handler stays installed, as it is now the only thing that will answer.
    if (command->isSuspended()) return;
    // Removed before answering, so that a later resume cannot send a second reply.
    command->setResumeHandler(nullptr);
    answer(*command, values);
}

void QVScriptingServer::handleApplication(const QDBusMessage &message, QDBusConnection connection) {
    const Method *method = findMethod(kApplicationMethods, message.member());
    if (!method) {
        connection.send(message.createErrorReply(
            QDBusError::UnknownMethod,
            QStringLiteral("No method %1 on the application").arg(message.member())));
        return;
    }
    // The exact match is what lets the body index args without checking the count. Set called with
    // two strings, for example, is refused with "Set takes (sv), not (ss)".
    if (signatureOf(message) != QLatin1String(method->in)) {
        connection.send(message.createErrorReply(
            QDBusError::InvalidArgs,
            QStringLiteral("%1 takes (%2), not (%3)")
                .arg(message.member(), QLatin1String(method->in), signatureOf(message))));
        return;
    }
    const QVariantList args = message.arguments();
    const QString member = message.member();
    // Go, Stop and CheckStatus have command classes that do the work; for the rest a plain command
    // only carries the error back to perform.
    std::shared_ptr<QVScriptCommand> command;
    if (member == QLatin1String("Go"))
        command = std::make_shared<QVAppleScriptGoCommand>();
    else if (member == QLatin1String("Stop"))
        command = std::make_shared<QVAppleScriptStopCommand>();
    else if (member == QLatin1String("CheckStatus"))
        command = std::make_shared<QVAppleScriptCheckStatusCommand>();
    else
        command = std::make_shared<QVScriptCommand>();

    // Capturing by reference is sound because perform runs the body before it returns; work that
    // is put off, as in Quit, has to copy what it needs.
    perform(command, message, connection, [&]() -> QVariantList {
        if (member == QLatin1String("Get")) {
            const QString key = args[0].toString();
            if (!QVMainController::applicationDelegateHandlesKey(key) &&
                key != QLatin1String("terminateWhenDone")) {
                command->failWith(kNoSuchObject, QStringLiteral("No property %1.").arg(key));
                return {};
            }
            // The extra QDBusVariant gives the reply the declared signature "v" rather than the
            // type of the value itself.
            return {
                QVariant::fromValue(QDBusVariant(busValue(controller_->scriptValueForKey(key))))};
        }
        if (member == QLatin1String("Set")) {
            const QString key = args[0].toString();
            QVariant value = unwrap(args[1]);
            if (key != QLatin1String("terminateWhenDone")) {
                // Chooses the collection in which the value is looked up. Keys other than the two
                // named here are looked up in classSets, and setScriptValueForKey has the last
                // word on the key.
                const QString elementKey =
                    key == QLatin1String("selectedVolume")      ? QStringLiteral("volumes")
                    : key == QLatin1String("selectedAlgorithm") ? QStringLiteral("algorithms")
                                                                : QStringLiteral("classSets");
                // A client may pass an object path, such as one from Lookup, or a value that the
                // controller turns into an element. terminateWhenDone skips this, being no
                // element.
                value = value.userType() == qMetaTypeId<QDBusObjectPath>()
                            ? resolve(value.value<QDBusObjectPath>().path())
                            : controller_->coerceValueForKey(value, elementKey);
                if (!value.isValid()) {
                    command->failWith(kNoSuchObject,
                                      QStringLiteral("Can't get %1 %2.")
                                          .arg(elementKey, unwrap(args[1]).toString()));
                    return {};
                }
            }
            if (!controller_->setScriptValueForKey(value, key))
                command->failWith(kNoSuchObject, QStringLiteral("Can't set %1.").arg(key));
            return {};
        }
        if (member == QLatin1String("Lookup")) {
            const QString key = args[0].toString();
            // The key names a collection such as "algorithms"; the path returned can be used as
            // the object of later calls.
            const QVariant found = controller_->coerceValueForKey(unwrap(args[1]), key);
            if (!found.isValid()) {
                command->failWith(
                    kNoSuchObject,
                    QStringLiteral("Can't get %1 \"%2\".").arg(key, unwrap(args[1]).toString()));
                return {};
            }
            return {QVariant::fromValue(QDBusObjectPath(pathForElement(found)))};
        }
        if (member == QLatin1String("Quit")) {
            if (controller_->applicationShouldTerminate() == QVMainController::TerminateCancel)
                command->failWith(
                    1, QStringLiteral("Korvane is currently working on your disk; please "
                                      "stop the current operation before quitting."));
            else if (!controller_->weAreBusy)
                // The reply is queued as this returns: the end comes once it
                // has left, not after a fixed wait.
                QTimer::singleShot(0, this, [connection] {
                    // Sending only queues the reply; without this wait, terminating could close
                    // the connection before it is written.
                    flushReplies(connection);
                    QVAppServices::shared().terminate();
                });
            return {};
        }
        if (member == QLatin1String("AttachImage")) {
            const QString name = JTDiskArbitration::instance()->attachImage(args[0].toString());
            if (name.isEmpty()) {
                // errno is saved before later calls can change it. EIO stands in for zero, which
                // perform would take as success.
                const int error = errno ? errno : EIO;
                command->failWith(
                    error, QStringLiteral("Cannot attach %1: %2")
                               .arg(args[0].toString(), QString::fromLocal8Bit(strerror(error))));
                return {};
            }
            return {name};
        }
        if (member == QLatin1String("DetachImage")) {
            // Returns the reason for a failure as text, empty on success, the reverse of
            // attachImage, where an empty string is the failure.
            const QString why = JTDiskArbitration::instance()->detachImage(args[0].toString());
            if (!why.isEmpty())
                command->failWith(
                    1, QStringLiteral("Cannot detach %1: %2").arg(args[0].toString(), why));
            return {};
        }
        // Go, Stop, CheckStatus.
        command->performDefaultImplementation();
        return {};
    });
}

void QVScriptingServer::handleElement(const QVariant &element, const QDBusMessage &message,
                                      QDBusConnection connection) {
    const Method *method = findMethod(kElementMethods, message.member());
    const auto algorithm = QVScriptObjectAs<QVAppleScriptAlgorithm>(element);
    const auto classSet = QVScriptObjectAs<QVAppleScriptClassSet>(element);
    const auto volume = QVScriptObjectAs<QVAppleScriptVolume>(element);
    const QString member = message.member();
    // Matches both Parameters and SetParameters, which apply to algorithms alone.
    const bool parameters = member.contains(QLatin1String("Parameters"));
    // The table covers all element types, so the type is checked here: Select on a disk is
    // refused, while Properties works on each kind. The body uses the pointers without a null
    // check on the strength of this test.
    if (!method || (parameters && !algorithm) ||
        (member == QLatin1String("Defragment") && !volume) ||
        (member == QLatin1String("Select") && !algorithm && !classSet && !volume)) {
        connection.send(message.createErrorReply(
            QDBusError::UnknownMethod,
            QStringLiteral("No method %1 on %2").arg(member, message.path())));
        return;
    }
    if (signatureOf(message) != QLatin1String(method->in)) {
        connection.send(message.createErrorReply(
            QDBusError::InvalidArgs,
            QStringLiteral("%1 takes (%2), not (%3)")
                .arg(member, QLatin1String(method->in), signatureOf(message))));
        return;
    }
    const QVariantList args = message.arguments();
    // Held in a shared pointer because Defragment hands it on to a handler that takes shared
    // ownership.
    const auto command = std::make_shared<QVScriptCommand>();
    perform(command, message, connection, [&]() -> QVariantList {
        if (member == QLatin1String("Properties")) return {elementProperties(element)};
        if (member == QLatin1String("Parameters")) return {busFromRecord(algorithm->parameters())};
        if (member == QLatin1String("SetParameters")) {
            // A dictionary argument arrives packed as a QDBusArgument; qdbus_cast unpacks it into
            // the map that recordFromBus reads.
            algorithm->setParameters(recordFromBus(qdbus_cast<QVariantMap>(args[0])));
            return {};
        }
        if (member == QLatin1String("Select")) {
            // An element has one type, so just one of these three calls is made.
            if (algorithm) algorithm->handleSelectCommand(command.get());
            if (classSet) classSet->handleSelectCommand(command.get());
            if (volume) volume->handleSelectCommand(command.get());
            return {};
        }
        // Defragment: an empty name leaves the algorithm or class set as it is.
        QVariant chosenAlgorithm;
        // The algorithm is looked up here, so an unknown name fails before the volume is touched.
        // The class set is passed on as a name, without a lookup.
        if (const QString name = args[0].toString(); !name.isEmpty()) {
            chosenAlgorithm =
                controller_->valueWithNameInPropertyWithKey(name, QStringLiteral("algorithms"));
            if (!chosenAlgorithm.isValid()) {
                command->failWith(kNoSuchObject,
                                  QStringLiteral("Can't get algorithm \"%1\".").arg(name));
                return {};
            }
        }
        const QString classSetName = args[1].toString();
        // An invalid QVariant stands for "no choice" in either argument. If the handler suspends
        // the command, the client's reply comes when it resumes.
        volume->handleDefragmentCommand(
            command, chosenAlgorithm, classSetName.isEmpty() ? QVariant() : QVariant(classSetName));
        return {};
    });
}
