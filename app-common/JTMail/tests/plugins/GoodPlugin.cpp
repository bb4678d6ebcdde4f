// A working mail-client plug-in for the tests.
#include "JTMail/JTMailPlugin.h"

#include <QObject>

namespace {
// Answers with fixed values and keeps no state, so nothing here depends on an installed mail
// program.
class TestMailClient : public JTMailClient {
  public:
    QString name() const override { return QStringLiteral("Test Mail Plugin"); }
    QString version() const override { return QStringLiteral("2.0"); }
    QString applicationName() const override { return QStringLiteral("TestMail"); }
    QString applicationBundleIdentifier() const override {
        return QStringLiteral("testmail.desktop");
    }
    bool applicationIsInstalled() const override { return true; }
    void configure() override {}
    // Drops the headers and reports success; nothing is sent.
    bool deliverMessageHeaders(const JTAttributedString &, const QVariantMap &) override {
        return true;
    }
};
} // namespace

class GoodPlugin : public QObject, public JTMailPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID JTMailPlugin_iid)
    Q_INTERFACES(JTMailPlugin)
  public:
    // Makes a new client on each call. The client's code lives in the plug-in library, which must
    // stay loaded as long as a client exists.
    std::shared_ptr<JTMailClient> mailClient() override {
        return std::make_shared<TestMailClient>();
    }
};

#include "GoodPlugin.moc"
