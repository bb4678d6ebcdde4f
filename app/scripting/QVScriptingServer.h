// The script interface on D-Bus: one virtual object tree over the script
// model. The application object is "/"; algorithms, class sets, disks and a
// disk's volumes have paths made of their specifiers ("/algorithms/<name>",
// "/classSets/<index>", "/disks/<name>/volumes/<name>"). Served on the
// session bus under com.veltrane.Korvane when there is one, and always on a
// private socket in the runtime folder, where korvanectl finds it without a
// bus. Every call is handled on the main thread; "Defragment" answers when
// the run ends.
#pragma once

#include "app/scripting/QVAppleScriptObjects.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QList>

#include <functional>
#include <memory>

class QDBusServer;
class QVMainController;
class QVScriptCommand;

class QVScriptingServer : public QDBusVirtualObject {
  public:
    explicit QVScriptingServer(QVMainController *controller, QObject *parent = nullptr);
    ~QVScriptingServer() override;

    // Starts serving; false (with the reason logged) when neither the bus
    // nor the private socket could be served.
    bool start();
    // The object tree on one connection (the tests' own connections).
    bool serveOn(QDBusConnection connection);

    QString introspect(const QString &path) const override;
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override;

    // A script object's path.
    static QString pathForSpecifier(const QVScriptSpecifier &specifier);
    static QString pathForElement(const QVariant &element);

  private:
    void dispatch(const QDBusMessage &message, QDBusConnection connection);
    void handleApplication(const QDBusMessage &message, QDBusConnection connection);
    void handleElement(const QVariant &element, const QDBusMessage &message,
                       QDBusConnection connection);
    // Runs a command's body with the command current and answers: an error
    // when the command failed, else the values; a suspended command answers
    // when it resumes.
    void perform(const std::shared_ptr<QVScriptCommand> &command, const QDBusMessage &message,
                 QDBusConnection connection, const std::function<QVariantList()> &body);
    QVariant resolve(const QString &path);
    bool startPeerServer();

    QVMainController *controller_;
    QDBusServer *peerServer_ = nullptr;
    QList<QDBusConnection> peers_;
    QString socketPath_;
};
