// One form POST on a thread of its own; the caller waits for the outcome.
// Redirects are followed with a POST of the same headers and body, at most
// maximumRedirects times and never from https to another scheme.
#pragma once

#include "JTApp/JTError.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QUrl>
#include <memory>

extern const QString JTWebMailErrorDomain;
// Transport failures: the code is the QNetworkReply::NetworkError value.
extern const QString JTNetworkErrorDomain;

struct JTURLRequest {
    QUrl url;
    QByteArray method = "POST";
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // Seconds without progress before the transfer fails.
    double timeoutInterval = 60.0;
};

class JTWebMailSender {
  public:
    static constexpr int maximumRedirects = 10;

    explicit JTWebMailSender(const JTURLRequest &request);
    ~JTWebMailSender();
    JTWebMailSender(const JTWebMailSender &) = delete;
    JTWebMailSender &operator=(const JTWebMailSender &) = delete;

    // Blocks until the transfer has ended. A failure is logged once as
    // "JTWebMail: error: ..." and stored through the pointer: an HTTP status
    // other than 200 is JTWebMailErrorDomain 2 with "statusCode", a reply
    // that is not HTTP code 1, anything else the transport's error.
    bool send(JTError *error = nullptr);

    // Whether a redirect may be followed with the form: never from https
    // to another scheme, only to http or https.
    static bool redirectAllowed(const QUrl &from, const QUrl &to);

    // "Error Domain=... Code=... "description"".
    static QString describe(const JTError &error);

  private:
    struct Transfer;
    JTURLRequest urlRequest_;
};
