// A small HTTP/1.1 server on 127.0.0.1 for tests that talk to the network.
//
// The server listens on a free loopback port on its own thread, so a test may
// call a blocking client on its own thread. Each path is given an answer
// (status, headers, body), a redirect, a connection closed at once or a
// request never answered; other paths answer 404. Every request is recorded
// (method, target, headers, body) for the test to read. Each answer closes its
// connection ("Connection: close").
//
//     JTTesting::LoopbackHttpServer server;
//     server.setBody("/feed.xml", xmlBytes, "application/xml");
//     server.setRedirect("/old", "/feed.xml");
//     fetch(server.url("/old"));
//     EXPECT_EQ(server.requests().size(), 2);
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <chrono>
#include <memory>

namespace JTTesting {

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// What the server does with a request for a path.
struct LoopbackResponse {
    enum class Kind {
        Answer,      // status, headers and body
        CloseAtOnce, // read the request, then drop the connection unanswered
        NeverAnswer, // read the request, keep the connection open, send nothing
    };
    Kind kind = Kind::Answer;
    int status = 200;
    HttpHeaders headers; // sent as given; Content-Length and Connection are added
    QByteArray body;
    // Only the first stallAfter bytes of the body are sent, then nothing
    // more (the connection stays open); negative: the whole body.
    qint64 stallAfter = -1;
    // Only the first cutAfter bytes of the body are sent, then the connection
    // closes (a transfer cut half way; Content-Length still names the whole
    // body); negative: the whole body.
    qint64 cutAfter = -1;
    // The body goes out in chunks of this size, one every chunkDelay.
    qint64 chunkSize = 0;
    std::chrono::milliseconds chunkDelay{0};
    // When set, a request without exactly this "Authorization" value gets
    // 401 with a Basic challenge.
    QByteArray requiredAuthorization;
};

// One request as it arrived.
struct LoopbackRequest {
    QByteArray method;
    QByteArray target; // as sent, with any query: "/a/b?x=1"
    HttpHeaders headers;
    QByteArray body;

    // The path of the target, without the query.
    QByteArray path() const;
    // The first header of that name (case-insensitive), or a null array.
    QByteArray header(const QByteArray &name) const;
};

class LoopbackHttpServer {
  public:
    // Starts listening; the port is known when the constructor returns.
    LoopbackHttpServer();
    // Stops the thread and drops every open connection.
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer &) = delete;
    LoopbackHttpServer &operator=(const LoopbackHttpServer &) = delete;

    quint16 port() const;
    // "http://127.0.0.1:<port><path>".
    QUrl url(const QString &path) const;

    // The answer for a path. A request matches its whole target first, then
    // its path without the query.
    void setResponse(const QByteArray &path, const LoopbackResponse &response);
    // Status 200 (or the given one) with a body and its Content-Type.
    void setBody(const QByteArray &path, const QByteArray &body,
                 const QByteArray &contentType = "text/plain", int status = 200);
    // A redirect to location (absolute URL or path), status 302 unless given.
    void setRedirect(const QByteArray &path, const QByteArray &location, int status = 302);
    void setCloseAtOnce(const QByteArray &path);
    void setNeverAnswer(const QByteArray &path);
    // The answer only for the user and password given with Basic auth.
    void setBasicAuth(const QByteArray &path, const QByteArray &user, const QByteArray &password,
                      const LoopbackResponse &response);
    // Forgets every path's answer: all answer 404 again.
    void clearResponses();

    // Every request so far, oldest first.
    QList<LoopbackRequest> requests() const;
    void clearRequests();
    // Waits until at least count requests were recorded; answers whether they were.
    bool waitForRequests(int count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    struct State;

  private:
    std::shared_ptr<State> state_;
    class Thread;
    std::unique_ptr<Thread> thread_;
    quint16 port_ = 0;
};

} // namespace JTTesting
