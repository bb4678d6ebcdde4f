// The loopback server answers, redirects, drops and stalls as configured and
// records what it received.
#include "JTApp/testing/LoopbackHttpServer.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QTimer>
#include <gtest/gtest.h>

using JTTesting::LoopbackHttpServer;

namespace {

struct Fetched {
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0;
    QByteArray body;
    QUrl finalUrl;
    QByteArray contentType;
};

// Turns the asynchronous request into a blocking call by running a local event loop until the
// reply finishes; the server can answer meanwhile because it has its own thread. A null postBody
// means GET, while an empty but non-null one would be posted.
Fetched fetch(const QUrl &url, const QByteArray &postBody = {}) {
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setRawHeader("X-Test", "yes");
    request.setHeader(QNetworkRequest::ContentTypeHeader, "text/plain");
    // Ends a transfer that makes no progress for two seconds, so the loop below cannot wait
    // forever on a silent server.
    request.setTransferTimeout(2000);
    QNetworkReply *reply =
        postBody.isNull() ? manager.get(request) : manager.post(request, postBody);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    Fetched f;
    f.error = reply->error();
    f.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    f.body = reply->readAll();
    // After a followed redirect this is the address of the last request, not the one passed in.
    f.finalUrl = reply->url();
    f.contentType = reply->rawHeader("Content-Type");
    delete reply;
    return f;
}

TEST(LoopbackHttpServer, AnswersConfiguredPathsAndRecordsRequests) {
    LoopbackHttpServer server;
    ASSERT_NE(server.port(), 0);
    server.setBody("/feed.xml", "<rss/>", "application/xml");
    server.setRedirect("/old", "/feed.xml");

    // The query is not part of the stored key, so this relies on the fallback to "/old". The
    // redirect is then followed, which makes two recorded requests from one fetch.
    Fetched f = fetch(server.url("/old?q=1"));
    EXPECT_EQ(f.error, QNetworkReply::NoError);
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.body, "<rss/>");
    EXPECT_EQ(f.contentType, "application/xml");
    EXPECT_EQ(f.finalUrl, server.url("/feed.xml"));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/old?q=1");
    EXPECT_EQ(requests[0].path(), "/old");
    // Sent as "X-Test", so this also checks that the lookup ignores case.
    EXPECT_EQ(requests[0].header("x-test"), "yes");
    EXPECT_EQ(requests[1].target, "/feed.xml");

    // Starts the count afresh: below, index 0 is the request for the missing path and index 1 the
    // POST.
    server.clearRequests();
    Fetched missing = fetch(server.url("/nothing"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.error, QNetworkReply::ContentNotFoundError);

    Fetched posted = fetch(server.url("/feed.xml"), "hello body");
    EXPECT_EQ(posted.status, 200);
    ASSERT_EQ(server.requests().size(), 2);
    EXPECT_EQ(server.requests()[1].method, "POST");
    EXPECT_EQ(server.requests()[1].body, "hello body");
}

TEST(LoopbackHttpServer, ClosesAtOnceOrNeverAnswers) {
    LoopbackHttpServer server;
    server.setCloseAtOnce("/drop");
    server.setNeverAnswer("/stall");

    QTcpSocket dropped;
    dropped.connectToHost(QHostAddress::LocalHost, server.port());
    ASSERT_TRUE(dropped.waitForConnected(2000));
    dropped.write("GET /drop HTTP/1.1\r\nHost: x\r\n\r\n");
    dropped.waitForBytesWritten(2000);
    // False is returned for a timeout as well as for a closed connection, so the state check that
    // follows is what proves the drop.
    EXPECT_FALSE(dropped.waitForReadyRead(2000));
    EXPECT_EQ(dropped.state(), QAbstractSocket::UnconnectedState);
    EXPECT_TRUE(dropped.readAll().isEmpty());

    QTcpSocket stalled;
    stalled.connectToHost(QHostAddress::LocalHost, server.port());
    ASSERT_TRUE(stalled.waitForConnected(2000));
    stalled.write("GET /stall HTTP/1.1\r\nHost: x\r\n\r\n");
    stalled.waitForBytesWritten(2000);
    // Silence alone would also fit a dropped connection; the connected state afterwards tells the
    // two apart.
    EXPECT_FALSE(stalled.waitForReadyRead(300));
    EXPECT_EQ(stalled.state(), QAbstractSocket::ConnectedState);

    // The order is fixed: "/drop" was recorded before its connection closed, and the second socket
    // connected only after that.
    ASSERT_TRUE(server.waitForRequests(2));
    EXPECT_EQ(server.requests()[0].path(), "/drop");
    EXPECT_EQ(server.requests()[1].path(), "/stall");
}

} // namespace
