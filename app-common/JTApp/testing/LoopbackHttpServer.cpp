/*
 * Serves scripted HTTP answers to a test from a background thread with its own Qt event loop. The
 * test's thread stores answers by path in a State shared by both threads, and its mutex guards the
 * answers and the recorded requests. On the server thread a Connection collects the bytes of one
 * request, records it, looks up its answer and sends that, possibly in timed pieces. The
 * constructor blocks until the port is known, and the destructor ends the event loop and joins the
 * thread before the shared state goes.
 */
#include "LoopbackHttpServer.h"

#include <QHash>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <condition_variable>
#include <future>
#include <mutex>

namespace JTTesting {

QByteArray LoopbackRequest::path() const {
    const qsizetype q = target.indexOf('?');
    return q < 0 ? target : target.left(q);
}

QByteArray LoopbackRequest::header(const QByteArray &name) const {
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) return h.second;
    return {};
}

struct LoopbackHttpServer::State {
    mutable std::mutex mutex;
    mutable std::condition_variable recorded;
    QHash<QByteArray, LoopbackResponse> responses;
    QList<LoopbackRequest> requests;

    // Returns a copy, so the lock is released before the answer is sent and a later setResponse()
    // cannot change it midway. For "/old?q=1" the full target is looked up first; if only "/old"
    // is stored, the second lookup finds it.
    LoopbackResponse responseFor(const LoopbackRequest &request) const {
        std::lock_guard lock(mutex);
        auto it = responses.constFind(request.target);
        if (it == responses.constEnd()) it = responses.constFind(request.path());
        if (it != responses.constEnd()) return *it;
        LoopbackResponse notFound;
        notFound.status = 404;
        notFound.headers.emplaceBack("Content-Type", "text/plain");
        notFound.body = "Not Found";
        return notFound;
    }

    // The inner scope frees the mutex before notifying, so a thread woken in waitForRequests() can
    // take it at once.
    void record(const LoopbackRequest &request) {
        {
            std::lock_guard lock(mutex);
            requests.append(request);
        }
        recorded.notify_all();
    }
};

namespace {

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Reads one request from a connection as its bytes arrive, then acts on it.
class Connection : public QObject {
  public:
    // The socket is the parent, so the deleteLater() on disconnect destroys this object with it.
    // The state is only borrowed and must outlive the server thread.
    Connection(QTcpSocket *socket, LoopbackHttpServer::State *state)
        : QObject(socket), socket_(socket), state_(state) {
        connect(socket, &QTcpSocket::readyRead, this, [this] { readMore(); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

  private:
    void readMore() {
        // A connection serves one request. Bytes that come after it are read and dropped, so they
        // can neither be parsed nor pile up.
        if (done_) {
            socket_->readAll();
            return;
        }
        buffer_ += socket_->readAll();
        if (!headerParsed_) {
            // The blank line that ends the head may arrive split over several reads, so nothing is
            // parsed until all four bytes are in the buffer. What follows them already belongs to
            // the body.
            const qsizetype end = buffer_.indexOf("\r\n\r\n");
            if (end < 0) return;
            parseHead(buffer_.left(end));
            buffer_.remove(0, end + 4);
            headerParsed_ = true;
        }
        // With a Content-Length of 10 and 4 bytes here, this returns and the next readyRead adds
        // more. Without that header the length is 0 and the request is complete at once.
        if (buffer_.size() < contentLength_) return;
        request_.body = buffer_.left(contentLength_);
        done_ = true;
        // Recorded before answering, so a client that has seen its answer, or its connection
        // dropped, is sure to find the request in requests().
        state_->record(request_);
        respond(state_->responseFor(request_));
    }

    void parseHead(const QByteArray &head) {
        // Splitting at the line feed leaves a carriage return on each line, which trimmed()
        // removes. value() gives an empty array where a part is missing, so a malformed request
        // line does not index out of range.
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request_.method = first.value(0);
        request_.target = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0) continue;
            request_.headers.emplaceBack(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
        }
        contentLength_ = request_.header("Content-Length").toLongLong();
        if (contentLength_ < 0) contentLength_ = 0;
    }

    void respond(LoopbackResponse response) {
        // Null means no authorization is needed. The challenge replaces the whole answer, its kind
        // included, so even a path set to close or stay silent first sends a 401.
        if (!response.requiredAuthorization.isNull() &&
            request_.header("Authorization") != response.requiredAuthorization) {
            LoopbackResponse challenge;
            challenge.status = 401;
            challenge.headers.emplaceBack("WWW-Authenticate", "Basic realm=\"updates\"");
            challenge.body = "Unauthorized";
            response = challenge;
        }
        switch (response.kind) {
        case LoopbackResponse::Kind::CloseAtOnce:
            socket_->abort();
            return;
        case LoopbackResponse::Kind::NeverAnswer:
            return;
        case LoopbackResponse::Kind::Answer:
            break;
        }
        QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' +
                         reasonPhrase(response.status) + "\r\n";
        for (const auto &h : response.headers) out += h.first + ": " + h.second + "\r\n";
        // Taken from the full body before any truncation: a 10 byte body with cutAfter 4 announces
        // 10 and sends 4, which lets the client notice the cut.
        out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
        out += "Connection: close\r\n\r\n";
        socket_->write(out);
        // HEAD gets the same headers, Content-Length included, but no body. disconnectFromHost()
        // still sends what is waiting to be written, unlike abort() above.
        if (request_.method == "HEAD") return (void)socket_->disconnectFromHost();
        pending_ = response.body;
        // If both limits are set the smaller one decides the bytes sent, and the connection still
        // stays open because stalls_ is set.
        if (response.stallAfter >= 0) {
            pending_.truncate(response.stallAfter);
            stalls_ = true;
        }
        if (response.cutAfter >= 0) pending_.truncate(response.cutAfter);
        // A chunk size of 0 or less sends everything in one piece.
        chunkSize_ = response.chunkSize > 0 ? response.chunkSize : pending_.size();
        chunkDelay_ = response.chunkDelay;
        sendChunk();
    }

    // Sends the next part of the body; the rest follows after the delay.
    void sendChunk() {
        socket_->write(pending_.left(chunkSize_));
        pending_.remove(0, qMin(chunkSize_, pending_.size()));
        if (!pending_.isEmpty()) {
            QTimer::singleShot(chunkDelay_, socket_, [this] { sendChunk(); });
            return;
        }
        if (!stalls_) socket_->disconnectFromHost();
    }

    QTcpSocket *socket_;
    LoopbackHttpServer::State *state_;
    QByteArray buffer_;
    LoopbackRequest request_;
    qint64 contentLength_ = 0;
    QByteArray pending_;
    qint64 chunkSize_ = 0;
    std::chrono::milliseconds chunkDelay_{0};
    bool stalls_ = false;
    bool headerParsed_ = false;
    bool done_ = false;
};

} // namespace

class LoopbackHttpServer::Thread : public QThread {
  public:
    explicit Thread(State *state) : state_(state) {}

    // Blocks until run() has set the promise, so both of its paths must set it. May be called only
    // once, since a promise hands out a single future.
    quint16 start() {
        std::future<quint16> port = portPromise_.get_future();
        QThread::start();
        return port.get();
    }

  protected:
    void run() override {
        // Created inside run() so that the server and its sockets belong to this thread and their
        // signals are handled by its event loop.
        QTcpServer server;
        if (!server.listen(QHostAddress::LocalHost, 0)) {
            // Port 0 tells the caller that listening failed; the thread then ends without an event
            // loop.
            portPromise_.set_value(0);
            return;
        }
        QObject::connect(&server, &QTcpServer::newConnection, &server, [&server, this] {
            // One signal may stand for several waiting connections, so the queue is emptied each
            // time.
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                socket->setParent(&server);
                new Connection(socket, state_);
            }
        });
        portPromise_.set_value(server.serverPort());
        exec();
        // Open connections go with the server: children are deleted here.
    }

  private:
    State *state_;
    std::promise<quint16> portPromise_;
};

// The thread keeps a raw pointer to the state, so state_ must stay declared before thread_: it is
// then built first and destroyed last.
LoopbackHttpServer::LoopbackHttpServer()
    : state_(std::make_shared<State>()), thread_(std::make_unique<Thread>(state_.get())) {
    port_ = thread_->start();
}

LoopbackHttpServer::~LoopbackHttpServer() {
    thread_->quit();
    thread_->wait();
}

quint16 LoopbackHttpServer::port() const {
    return port_;
}

QUrl LoopbackHttpServer::url(const QString &path) const {
    // The path goes in last, so a percent sequence in it such as "%20" is not taken for a
    // placeholder. It must bring its own leading slash.
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path));
}

void LoopbackHttpServer::setResponse(const QByteArray &path, const LoopbackResponse &response) {
    std::lock_guard lock(state_->mutex);
    state_->responses.insert(path, response);
}

void LoopbackHttpServer::setBody(const QByteArray &path, const QByteArray &body,
                                 const QByteArray &contentType, int status) {
    LoopbackResponse r;
    r.status = status;
    r.headers.emplaceBack("Content-Type", contentType);
    r.body = body;
    setResponse(path, r);
}

void LoopbackHttpServer::setRedirect(const QByteArray &path, const QByteArray &location,
                                     int status) {
    LoopbackResponse r;
    r.status = status;
    r.headers.emplaceBack("Location", location);
    setResponse(path, r);
}

void LoopbackHttpServer::setCloseAtOnce(const QByteArray &path) {
    LoopbackResponse r;
    r.kind = LoopbackResponse::Kind::CloseAtOnce;
    setResponse(path, r);
}

void LoopbackHttpServer::setNeverAnswer(const QByteArray &path) {
    LoopbackResponse r;
    r.kind = LoopbackResponse::Kind::NeverAnswer;
    setResponse(path, r);
}

void LoopbackHttpServer::setBasicAuth(const QByteArray &path, const QByteArray &user,
                                      const QByteArray &password,
                                      const LoopbackResponse &response) {
    LoopbackResponse r = response;
    // User "a" with password "b" gives "Basic YTpi", which the request must match byte for byte.
    r.requiredAuthorization = "Basic " + (user + ':' + password).toBase64();
    setResponse(path, r);
}

void LoopbackHttpServer::clearResponses() {
    std::lock_guard lock(state_->mutex);
    state_->responses.clear();
}

QList<LoopbackRequest> LoopbackHttpServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

void LoopbackHttpServer::clearRequests() {
    std::lock_guard lock(state_->mutex);
    state_->requests.clear();
}

// Waiting releases the mutex, so record() can append meanwhile. Requests already recorded count
// too, but not those removed by clearRequests().
bool LoopbackHttpServer::waitForRequests(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->recorded.wait_for(lock, timeout,
                                     [&] { return state_->requests.size() >= count; });
}

} // namespace JTTesting
