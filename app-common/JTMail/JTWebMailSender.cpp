/*
 * Carries out one HTTP request on a temporary thread while the caller blocks. send starts the
 * thread, runTransfer drives a network manager with a local event loop and goes round once for
 * each address asked, and the outcome comes back through a Transfer that both threads share. An
 * empty outcome means success; an error is logged and copied out on the caller's thread.
 */
#include "JTMail/JTWebMailSender.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <condition_variable>
#include <mutex>

const QString JTWebMailErrorDomain = QStringLiteral("JTWebMailErrorDomain");
const QString JTNetworkErrorDomain = QStringLiteral("JTNetworkErrorDomain");

namespace {

// Other 3xx codes, such as 304, are not followed and end as an ordinary status failure.
bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

JTError transportError(QNetworkReply::NetworkError code, const QString &text) {
    return JTError(JTNetworkErrorDomain, int(code),
                   {{QStringLiteral("NSLocalizedDescription"), text}});
}

} // namespace

// The outcome handed from the transfer's thread to the waiting caller.
struct JTWebMailSender::Transfer {
    std::mutex mutex;
    std::condition_variable ended;
    // Needed beside error, because an empty error means success and could not be told from a
    // transfer still running.
    bool done = false;
    std::optional<JTError> error;

    // Outcome and flag change under one lock, so a waiter that sees done also sees the matching
    // error.
    void finish(std::optional<JTError> outcome) {
        std::lock_guard lock(mutex);
        error = std::move(outcome);
        done = true;
        ended.notify_all();
    }
};

JTWebMailSender::JTWebMailSender(const JTURLRequest &request) : urlRequest_(request) {}
JTWebMailSender::~JTWebMailSender() = default;

// A target without a scheme is refused as well, so a relative location has to be resolved before
// it is checked here.
bool JTWebMailSender::redirectAllowed(const QUrl &from, const QUrl &to) {
    const QString scheme = to.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return false;
    return from.scheme().toLower() != QLatin1String("https") || scheme == QLatin1String("https");
}

QString JTWebMailSender::describe(const JTError &error) {
    return error.description();
}

namespace {

// Runs on the transfer's thread: the whole exchange, redirects included.
std::optional<JTError> runTransfer(const JTURLRequest &original) {
    // Created here because Qt objects belong to the thread that makes them, and this loop must
    // deliver the manager's events.
    QNetworkAccessManager manager;
    QEventLoop loop;
    QUrl url = original.url;
    // hop counts the redirects already followed. With a limit of 10, the tenth is followed at hop
    // 9, and the next is refused at hop 10 because 10 + 1 > 10.
    for (int hop = 0;; ++hop) {
        QNetworkRequest request(url);
        // Left to itself, Qt could follow a redirect without the limit and the check below.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
        request.setTransferTimeout(int(original.timeoutInterval * 1000));
        for (const auto &header : original.headers)
            request.setRawHeader(header.first, header.second);
        // A redirect is sent again as the same POST: the form's body and
        // headers must reach the new address.
        QNetworkReply *reply = manager.sendCustomRequest(request, original.method, original.body);
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // A reply that has already finished is not waited for: its signal may be past, and nothing
        // else would end the loop.
        if (!reply->isFinished()) loop.exec();
        std::unique_ptr<QNetworkReply> owner(reply);

        const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // Status comes before the reply's error, since Qt also reports a 404 as an error and the
        // number would be lost.
        if (statusAttribute.isValid()) {
            const int status = statusAttribute.toInt();
            // The raw header: a relative location is resolved against the
            // address just asked.
            const QByteArray location = reply->rawHeader("Location").trimmed();
            if (isRedirect(status) && !location.isEmpty()) {
                const QUrl target = reply->url().resolved(QUrl::fromEncoded(location));
                if (hop + 1 > JTWebMailSender::maximumRedirects)
                    return transportError(QNetworkReply::TooManyRedirectsError,
                                          QStringLiteral("Too many redirects"));
                if (!JTWebMailSender::redirectAllowed(url, target))
                    return transportError(QNetworkReply::InsecureRedirectError,
                                          QStringLiteral("Redirect from %1 to %2 refused")
                                              .arg(url.scheme(), target.scheme()));
                // The next check starts from this address, so a chain from http to https cannot
                // drop back to http.
                url = target;
                continue;
            }
            if (status != 200)
                return JTError(JTWebMailErrorDomain, 2,
                               {{QStringLiteral("statusCode"), status},
                                {QStringLiteral("NSLocalizedDescription"),
                                 QStringLiteral("JTWebMailClient: got status %1").arg(status)}});
        }
        // Reached with status 200 too, for instance when the connection breaks while the body
        // arrives.
        if (reply->error() != QNetworkReply::NoError)
            return transportError(reply->error(), reply->errorString());
        if (!statusAttribute.isValid()) return JTError(JTWebMailErrorDomain, 1);
        return std::nullopt;
    }
}

} // namespace

bool JTWebMailSender::send(JTError *error) {
    auto transfer = std::make_shared<Transfer>();
    const JTURLRequest request = urlRequest_;
    // The thread keeps the shared outcome alive; it ends right after
    // handing it over.
    std::unique_ptr<QThread> thread(QThread::create([transfer, request] {
        std::optional<JTError> outcome;
        // An exception must still become an outcome: without finish the caller would never be
        // woken.
        try {
            outcome = runTransfer(request);
        } catch (const std::exception &e) {
            outcome = transportError(QNetworkReply::UnknownNetworkError,
                                     QString::fromLocal8Bit(e.what()));
        }
        transfer->finish(std::move(outcome));
    }));
    thread->setObjectName(QStringLiteral("JTWebMailSender"));
    thread->start();
    {
        std::unique_lock lock(transfer->mutex);
        // The condition is tested before sleeping, so a transfer that has already ended does not
        // leave the caller waiting.
        transfer->ended.wait(lock, [&] { return transfer->done; });
    }
    // finish returns before the thread has ended, and a running QThread must not be destroyed.
    // After this the outcome can be read without the lock.
    thread->wait();
    if (transfer->error) {
        qWarning("JTWebMail: error: %s", qUtf8Printable(describe(*transfer->error)));
        if (error) *error = *transfer->error;
        return false;
    }
    return true;
}
