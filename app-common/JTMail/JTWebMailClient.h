// Delivers mail for the maker's own domain through its bug-report web form
// (fields message, subject and hash), without a mail program; any other
// recipient goes to the desktop's mail program.
#pragma once

#include "JTMail/JTMailClient.h"
#include "JTMail/JTWebMailSender.h"

// User defaults: the form's server (scheme, host and port; https unless set
// otherwise) and the mail domain it serves.
extern const QString JTWebMailServerKey;
extern const QString JTWebMailDomainKey;

class JTWebMailClient : public JTMailClient {
  public:
    static std::shared_ptr<JTWebMailClient> mailClient();

    QString name() const override { return QStringLiteral("JTWebMailClient"); }
    QString applicationName() const override { return QStringLiteral("JTWebMailClient"); }
    QString displayName() const override { return QStringLiteral("Direct (via Web)"); }
    QString version() const override { return QStringLiteral("1.0.0"); }
    bool applicationIsInstalled() const override { return true; }
    void configure() override {}

    // The form: the server followed by "/bugreport.php".
    QUrl url() const;
    // An address "@" + the mail domain that ends the text or is followed by ">".
    bool shouldUseClientToDeliverTo(const QString &recipients) const;
    bool deliverMessageHeadersError(const JTAttributedString &message, const QVariantMap &headers,
                                    JTError *error) override;
    int features() const override {
        return FeatureDelivers | FeatureNeedsSender | FeatureAnyThread;
    }

    // The POST that delivers the message to the form.
    JTURLRequest formRequest(const JTAttributedString &message, const QVariantMap &headers) const;
    // The form's `message` field: the sender line, then the inner message.
    static QByteArray messageContent(const JTAttributedString &message, const QVariantMap &headers);
    // The 20 bytes shared with the form's server.
    static QByteArray formKey();
};
