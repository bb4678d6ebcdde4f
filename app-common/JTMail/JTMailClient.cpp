/*
 * Reads recipient lists, supplies the default behaviour of a mail client and keeps the
 * process-wide registry of clients. The delivery forms with and without an error fall back on each
 * other, so a client needs to override just one of them, and a per-thread probe ends the loop when
 * it overrides neither. The registry is filled by the first lookup or by a delayed start-up call,
 * whichever comes first: the built-in client, then the plug-in folders. One recursive mutex guards
 * its state.
 */
#include "JTMail/JTMailClient.h"

#include "JTApp/JTBundle.h"
#include "JTApp/JTException.h"
#include "JTApp/JTNotificationCenter.h"
#include "JTApp/JTThreadProxy.h"
#include "JTApp/JTUserDefaults.h"
#include "JTMail/JTMailMailClient.h"
#include "JTMail/JTMailPlugin.h"
#include "JTMail/JTWebMailClient.h"

#include <QDir>
#include <QFileInfo>
#include <QPluginLoader>
#include <QStandardPaths>
#include <cerrno>
#include <mutex>

const QString JTMailPlugInsDidLoadNotification = QStringLiteral("JTMailPlugInsDidLoadNotification");
const QString JTMailErrorDomain = QStringLiteral("JTMailErrorDomain");
const QString NSPOSIXErrorDomain = QStringLiteral("NSPOSIXErrorDomain");

namespace {

const QString mailClientAppNameKey = QStringLiteral("mailClientAppName");

struct Registry {
    // Recursive because functions holding it call others that lock it again: defaultClient() calls
    // loadPlugins(), which calls loadAllPluginsAtPath().
    std::recursive_mutex mutex;
    QList<std::shared_ptr<JTMailClient>> clients;
    QSet<QString> loadedNames;
    std::shared_ptr<JTMailClient> defaultClient;
    bool pluginsLoaded = false;
    bool observing = false;
    JTNotificationCenter::Token observer = 0;
};

Registry &registry() {
    static Registry r;
    return r;
}

// Set while an error form asks whether the two-argument form is overridden:
// the base two-argument form of that client answers by clearing the flag.
struct OverrideProbe {
    const JTMailClient *client = nullptr;
    bool *implemented = nullptr;
};
// One per thread, so that a send on one thread is not taken for the probe of another that uses the
// same client.
thread_local OverrideProbe overrideProbe;

bool baseReachedByProbe(const JTMailClient *client) {
    if (overrideProbe.client != client || !overrideProbe.implemented) return false;
    *overrideProbe.implemented = false;
    // The probe answers once; a later call on the same client takes the normal path again.
    overrideProbe = {};
    return true;
}

// Scanner over a text that skips white space before each scan.
class Scanner {
  public:
    explicit Scanner(const QString &text) : text_(text) {}
    bool atEnd() {
        skipBlanks();
        return at_ >= text_.size();
    }
    bool scanCharacter(QChar c) {
        skipBlanks();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    QString scanUpTo(const QString &stops) {
        skipBlanks();
        const qsizetype start = at_;
        while (at_ < text_.size() && !stops.contains(text_[at_])) ++at_;
        return text_.mid(start, at_ - start).trimmed();
    }

  private:
    void skipBlanks() {
        while (at_ < text_.size() && text_[at_].isSpace()) ++at_;
    }
    // A reference, not a copy: the text must outlive the scanner.
    const QString &text_;
    qsizetype at_ = 0;
};

} // namespace

JTMailClient::~JTMailClient() = default;

QList<JTMailRecipient> JTMailClient::recipientListFromString(const QString &string) {
    QList<JTMailRecipient> list;
    Scanner scanner(string);
    QString name;
    QString address;
    while (!scanner.atEnd()) {
        const QString text = scanner.scanUpTo(QStringLiteral("<,"));
        if (scanner.scanCharacter(QLatin1Char('<'))) {
            // Also an entry that starts with "<": its name is empty.
            name = text;
            address = scanner.scanUpTo(QStringLiteral(">"));
            scanner.scanCharacter(QLatin1Char('>'));
        } else {
            address = text;
        }
        if (scanner.scanCharacter(QLatin1Char(','))) {
            if (!address.isEmpty()) list.append({name, address});
            name.clear();
            address.clear();
        }
    }
    // The last entry has no comma after it to store it, which is why name and address are declared
    // outside the loop.
    if (!address.isEmpty()) list.append({name, address});
    return list;
}

// The base class has no answer for this or the four methods below; a client that leaves one out
// makes its callers meet the exception.
QString JTMailClient::name() const {
    throw JTUnimplementedMethodException::forMethod(QStringLiteral("JTMailClient"),
                                                    QStringLiteral("name"));
}
QString JTMailClient::version() const {
    throw JTUnimplementedMethodException::forMethod(QStringLiteral("JTMailClient"),
                                                    QStringLiteral("version"));
}
QString JTMailClient::applicationName() const {
    throw JTUnimplementedMethodException::forMethod(QStringLiteral("JTMailClient"),
                                                    QStringLiteral("applicationName"));
}
bool JTMailClient::applicationIsInstalled() const {
    throw JTUnimplementedMethodException::forMethod(QStringLiteral("JTMailClient"),
                                                    QStringLiteral("applicationIsInstalled"));
}
void JTMailClient::configure() {
    throw JTUnimplementedMethodException::forMethod(QStringLiteral("JTMailClient"),
                                                    QStringLiteral("configure"));
}

// Reached when a client does not override this form. During a probe that is the answer looked for,
// and it must return here, since going on to the error form would lead straight back. Otherwise
// the call goes to the error form, and its error is dropped.
bool JTMailClient::deliverMessageHeaders(const JTAttributedString &message,
                                         const QVariantMap &headers) {
    if (baseReachedByProbe(this)) return false;
    return deliverMessageHeadersError(message, headers, nullptr);
}

bool JTMailClient::constructMessageHeaders(const JTAttributedString &message,
                                           const QVariantMap &headers) {
    if (baseReachedByProbe(this)) return false;
    return constructMessageHeadersError(message, headers, nullptr);
}

// Runs the two-argument form and turns its plain result into an error. The caller's error is
// written on failure only, and may be null.
bool JTMailClient::forwardToTwoArgumentForm(bool deliver, const JTAttributedString &message,
                                            const QVariantMap &headers, JTError *error) {
    bool implemented = true;
    // Saved and put back, also on an exception, because a client's delivery may itself send
    // through another client and so start a probe within this one.
    const OverrideProbe saved = overrideProbe;
    overrideProbe = {this, &implemented};
    bool ok = false;
    try {
        ok = deliver ? deliverMessageHeaders(message, headers)
                     : constructMessageHeaders(message, headers);
    } catch (...) {
        overrideProbe = saved;
        throw;
    }
    overrideProbe = saved;
    if (!implemented) {
        // Neither form is overridden: "not supported" is kept apart from a delivery that was tried
        // and failed, which gets code 1 of the mail domain below.
        if (error) *error = JTError(NSPOSIXErrorDomain, ENOTSUP);
        return false;
    }
    if (!ok && error) *error = JTError(JTMailErrorDomain, 1);
    return ok;
}

bool JTMailClient::deliverMessageHeadersError(const JTAttributedString &message,
                                              const QVariantMap &headers, JTError *error) {
    return forwardToTwoArgumentForm(true, message, headers, error);
}

bool JTMailClient::constructMessageHeadersError(const JTAttributedString &message,
                                                const QVariantMap &headers, JTError *error) {
    return forwardToTwoArgumentForm(false, message, headers, error);
}

// --- Registry ---

namespace {
// The object the delayed start-up call is sent to.
struct PluginStarter {
    void loadPluginsStartup() { JTMailClient::loadPluginsStartup(); }
};
} // namespace

void JTMailClient::initialize() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Static because the call arrives after this function has returned.
        static PluginStarter starter;
        ThreadProxy::delayedProxy(&starter, 0.0).forward([](PluginStarter &s) {
            s.loadPluginsStartup();
        });
    });
}

void JTMailClient::loadPluginsStartup() {
    initialize();
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    // A lookup may have loaded the plug-ins before the delayed call arrives.
    if (!r.pluginsLoaded) loadPlugins();
}

// Callers check pluginsLoaded first, since each run appends the built-in client.
void JTMailClient::loadPlugins() {
    initialize();
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    // Set before the loading starts, so that a lookup made from a plug-in while it loads gets the
    // list so far instead of starting over.
    r.pluginsLoaded = true;
    // The setting leaves out the built-in client only; plug-ins are still loaded.
    if (!JTUserDefaults::standardUserDefaults().boolForKey(QStringLiteral("disableMailSupport"))) {
        auto builtIn = JTMailMailClient::mailClient();
        if (builtIn->applicationIsInstalled())
            r.clients.append(builtIn);
        else
            qWarning("Unable to initialise built-in Mail.app support.  This probably means the "
                     "user has deleted Mail.app!");
    }
    // $XDG_DATA_HOME first, then each of $XDG_DATA_DIRS.
    for (const QString &folder :
         QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation))
        loadAllPluginsAtPath(folder + QStringLiteral("/Veltrane/JTMail Plugins/"));
    loadAllPluginsAtPath(JTBundle::mainBundle().builtInPlugInsPath() + QStringLiteral("/JTMail"));
    // Each folder has posted this too, even a missing one: with two data folders it goes out four
    // times, so observers must bear repeats.
    JTNotificationCenter::defaultCenter().postNotificationName(JTMailPlugInsDidLoadNotification);
}

QList<std::shared_ptr<JTMailClient>> JTMailClient::installedClients() {
    initialize();
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    if (!r.pluginsLoaded) loadPlugins();
    // Returns a copy of the list, which the caller can walk without the lock.
    return r.clients;
}

void JTMailClient::loadAllPluginsAtPath(const QString &path) {
    initialize();
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    const QDir folder(path);
    const QStringList entries =
        folder.exists() ? folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name)
                        : QStringList();
    for (const QString &entry : entries) {
        // Names are compared without their folder, so the first folder with a bundle of a given
        // name wins. One that failed to load is not recorded, and its namesake in a later folder
        // still gets its turn.
        if (r.loadedNames.contains(entry) || QFileInfo(entry).suffix() != QLatin1String("bundle"))
            continue;
        // Destroying the loader does not unload the library, so the client's code stays in place
        // after the loop moves on.
        QPluginLoader loader(folder.filePath(entry));
        QObject *root = loader.instance();
        if (!root) {
            qWarning("%s is not a JTMail plugin bundle", qUtf8Printable(entry));
            continue;
        }
        auto *plugin = qobject_cast<JTMailPlugin *>(root);
        if (!plugin) {
            qWarning("%s is not a JTMail plugin", qUtf8Printable(entry));
            continue;
        }
        std::shared_ptr<JTMailClient> client = plugin->mailClient();
        if (!client) {
            qWarning("%s plug-in did not load correctly.", qUtf8Printable(entry));
            continue;
        }
        r.clients.append(client);
        r.loadedNames.insert(entry);
    }
    JTNotificationCenter::defaultCenter().postNotificationName(JTMailPlugInsDidLoadNotification);
}

std::shared_ptr<JTMailClient> JTMailClient::mailClientFromName(const QString &name) {
    // The first match in load order wins, which puts the built-in client before plug-ins of the
    // same name.
    for (const auto &client : installedClients())
        if (client->applicationName() == name) return client;
    return nullptr;
}

bool JTMailClient::setDefaultClientFromName(const QString &name) {
    auto client = mailClientFromName(name);
    if (!client) return false;
    setDefaultClient(client);
    return true;
}

// Null clears the choice, and the next defaultClient() picks again.
void JTMailClient::setDefaultClient(std::shared_ptr<JTMailClient> client) {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    r.defaultClient = std::move(client);
}

// Tries in turn the client already set, the one named in the user defaults, the one that handles
// mailto links, and the web mail client. The last two are not stored, so they are worked out again
// on the next call.
std::shared_ptr<JTMailClient> JTMailClient::defaultClient() {
    initialize();
    Registry &r = registry();
    std::unique_lock lock(r.mutex);
    if (r.defaultClient) return r.defaultClient;
    if (!r.pluginsLoaded) loadPlugins();
    JTUserDefaults &defaults = JTUserDefaults::standardUserDefaults();
    // Added once until resetRegistry(). When the stored name changes, the observer drops the
    // remembered client, even one set by code, so that the new name takes effect.
    if (!r.observing) {
        r.observing = true;
        r.observer = JTNotificationCenter::defaultCenter().addObserverForName(
            JTUserDefaultsDidChangeNotification, &defaults, [](const JTNotification &note) {
                if (note.userInfo.value(QStringLiteral("key")).toString() == mailClientAppNameKey)
                    JTMailClient::setDefaultClient(nullptr);
            });
    }
    // A name that matches no installed client falls through to the mailto handler.
    if (setDefaultClientFromName(defaults.stringForKey(mailClientAppNameKey)))
        return r.defaultClient;
    const QString handler = JTMailMailClient::defaultMailtoHandler();
    if (!handler.isEmpty()) {
        for (const auto &client : r.clients)
            if (client->applicationBundleIdentifier() == handler) return client;
    }
    return JTWebMailClient::mailClient();
}

// Puts the registry back to its unloaded state, and the next lookup loads again. The start-up call
// is not queued a second time, as its once-flag stays set.
void JTMailClient::resetRegistry() {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    r.clients.clear();
    r.loadedNames.clear();
    r.defaultClient.reset();
    r.pluginsLoaded = false;
    // Removed here because the next defaultClient() adds a new observer, and the old one would
    // otherwise remain beside it.
    if (r.observing) JTNotificationCenter::defaultCenter().removeObserver(r.observer);
    r.observing = false;
}
