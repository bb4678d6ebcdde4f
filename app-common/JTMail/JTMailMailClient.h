// The built-in client of the desktop's mail program: the default "mailto"
// handler (xdg-mime) opens a composer with the message (xdg-email). Both
// delivery and construction open the composer: the user sends.
#pragma once

#include "JTMail/JTMailClient.h"

class JTMailMailClient : public JTMailClient {
  public:
    static std::shared_ptr<JTMailMailClient> mailClient();
    // The desktop entry of the "mailto" handler; empty when there is none.
    static QString defaultMailtoHandler();

    JTMailMailClient();

    QString name() const override { return QStringLiteral("Mail.app Plugin"); }
    QString applicationName() const override { return QStringLiteral("Mail.app"); }
    QString version() const override { return QStringLiteral("1.0.0"); }
    QString applicationBundleIdentifier() const override { return handler_; }
    bool applicationIsInstalled() const override { return !handler_.isEmpty(); }
    QString applicationIcon() const override;
    void configure() override {}

    // Hands the message to xdg-email: subject, Cc and Bcc addresses, body
    // with "<file>" lines for attachments written to a fresh "jtmail-%08lx"
    // folder in the temporary folder, then the To addresses.
    bool doHandlerForMessageHeaders(const QString &handler, const JTAttributedString &message,
                                    const QVariantMap &headers);
    bool deliverMessageHeaders(const JTAttributedString &message,
                               const QVariantMap &headers) override;
    bool constructMessageHeaders(const JTAttributedString &message,
                                 const QVariantMap &headers) override;
    int features() const override { return FeatureDelivers | FeatureConstructs; }

    // The arguments given to xdg-email for a message (attachments are
    // written out on the way).
    static std::optional<QStringList> composerArguments(const JTAttributedString &message,
                                                        const QVariantMap &headers);

  private:
    QString handler_;
};
