// Mail clients: deliver a message with its headers, or open it for the user
// to finish. The class is also the registry of installed clients: the
// built-in client of the desktop's mail program and plug-in clients.
#pragma once

#include "JTApp/JTError.h"
#include "JTMail/JTAttributedString.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QVariantMap>
#include <memory>

// One entry of an address list.
struct JTMailRecipient {
    QString name;
    QString address;
    bool operator==(const JTMailRecipient &) const = default;
};

// Posted (no sender) after a plug-in folder was loaded and after all were.
extern const QString JTMailPlugInsDidLoadNotification;
extern const QString JTMailErrorDomain;
extern const QString NSPOSIXErrorDomain;

class JTMailClient {
  public:
    enum Feature : int {
        FeatureDelivers = 1,
        FeatureConstructs = 2,  // opens the message for the user to review
        FeatureNeedsSender = 8, // delivery needs the sender's address
        FeatureAnyThread = 16,  // may deliver from a background thread
    };

    virtual ~JTMailClient();

    // Comma-separated entries, each an address or a name followed by the
    // address in angle brackets; entries without an address give nothing.
    static QList<JTMailRecipient> recipientListFromString(const QString &string);

    // Abstract: the base raises JTUnimplementedMethodException.
    virtual QString name() const;
    virtual QString version() const;
    virtual QString applicationName() const;
    virtual bool applicationIsInstalled() const;
    virtual void configure();

    virtual QString applicationIcon() const { return {}; } // an icon name
    // The desktop entry of the program the client drives, when it has one.
    virtual QString applicationBundleIdentifier() const { return {}; }
    virtual int features() const { return FeatureDelivers; }
    bool supportsFeature(int mask) const { return (features() & mask) != 0; }
    virtual QString displayName() const { return applicationName(); }

    // A client overrides either these two-argument forms or the error forms.
    virtual bool deliverMessageHeaders(const JTAttributedString &message,
                                       const QVariantMap &headers);
    virtual bool constructMessageHeaders(const JTAttributedString &message,
                                         const QVariantMap &headers);
    // Without a two-argument form: NO, NSPOSIXErrorDomain ENOTSUP. A failed
    // two-argument form: NO, JTMailErrorDomain 1.
    virtual bool deliverMessageHeadersError(const JTAttributedString &message,
                                            const QVariantMap &headers, JTError *error);
    virtual bool constructMessageHeadersError(const JTAttributedString &message,
                                              const QVariantMap &headers, JTError *error);

    // --- The registry (used from the main thread) ---

    // Creates the registry once and schedules loading the plug-ins from the
    // calling thread's event loop. Every registry call makes sure of it.
    static void initialize();
    static void loadPluginsStartup();
    // The built-in client (unless "disableMailSupport"), then the
    // "Veltrane/JTMail Plugins" folders of the data folders (user first),
    // then the app folder's lib/plugins/JTMail.
    static void loadPlugins();
    static QList<std::shared_ptr<JTMailClient>> installedClients();
    // Loads the "*.bundle" plug-ins of one folder not loaded before.
    static void loadAllPluginsAtPath(const QString &path);
    static std::shared_ptr<JTMailClient> mailClientFromName(const QString &name);
    static bool setDefaultClientFromName(const QString &name);
    static void setDefaultClient(std::shared_ptr<JTMailClient> client);
    // The chosen client; else the one named by "mailClientAppName"; else the
    // installed client of the desktop's "mailto" handler; else a new web
    // mail client (neither of the last two is kept as the default).
    static std::shared_ptr<JTMailClient> defaultClient();

    // Forgets every client, loaded name and choice (tests).
    static void resetRegistry();

  private:
    bool forwardToTwoArgumentForm(bool deliver, const JTAttributedString &message,
                                  const QVariantMap &headers, JTError *error);
};
