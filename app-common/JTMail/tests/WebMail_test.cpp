// Web-form delivery against the loopback HTTP server, the form read back by
// Python (fields, hash by hashlib, inner message), and the sender's outcomes.
#include "JTApp/testing/LoopbackHttpServer.h"
#include "JTMail/JTMimeMessage.h"
#include "JTMail/JTWebMailClient.h"
#include "MailEnvironment.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>

namespace {

using JTTesting::LoopbackHttpServer;

// Reads a multipart/form-data body (Content-Type in argv[1], form key in
// argv[2]) and prints its fields, the hash check and the inner message.
const char *const readForm = R"PY(
import sys, json, base64, email, hashlib
b64 = lambda b: base64.b64encode(b).decode()
key = bytes.fromhex(sys.argv[2])
form = email.message_from_bytes(b"Content-Type: " + sys.argv[1].encode() + b"\r\n\r\n"
                                + sys.stdin.buffer.read())
out = {"defects": len(form.defects), "fields": [], "values": {}}
for part in form.get_payload():
    name = part.get_param("name", header="content-disposition")
    out["fields"].append(name)
    out["values"][name] = b64(part.get_payload(decode=True))
message = base64.b64decode(out["values"]["message"])
out["hashOk"] = hashlib.sha1(message + key).digest() == base64.b64decode(out["values"]["hash"])
inner = email.message_from_bytes(message)
out["from"] = inner.get("From")
out["inner"] = [{"bytes": b64(p.get_payload(decode=True)), "filename": p.get_filename()}
                for p in inner.walk() if not p.is_multipart()]
print(json.dumps(out))
)PY";

// The body goes through standard input because it may hold any byte, while the content type and
// the key in hex fit on the command line. The script puts the content type in front of the body,
// since Python's parser needs the boundary named there to split the form.
QJsonObject parseForm(const QByteArray &contentType, const QByteArray &body) {
    const ProcessResult r = runProgram(QStringLiteral("python3"),
                                       {QStringLiteral("-c"), QString::fromLatin1(readForm),
                                        QString::fromLatin1(contentType),
                                        QString::fromLatin1(JTWebMailClient::formKey().toHex())},
                                       body);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // If the script fails, its output does not parse and the caller gets an empty object, whose
    // fields then fail the caller's own checks.
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    return QJsonDocument::fromJson(r.out).object();
}

QByteArray fromBase64(const QJsonValue &v) {
    // The script wraps raw bytes in base64 because JSON strings cannot carry arbitrary bytes. A
    // missing field gives an empty array here.
    return QByteArray::fromBase64(v.toString().toLatin1());
}

// Points the web client at a loopback server, so a test can deliver a message and then inspect the
// requests that arrived. GoogleTest builds a new fixture for each test, so no requests carry over
// from one test to the next.
class WebMail : public MailEnvironment {
  protected:
    void SetUp() override {
        MailEnvironment::SetUp();
        // The port is known once the server exists, so the address is put together here. The
        // client looks it up under this key when it delivers.
        defaults().setObjectForKey(QStringLiteral("http://127.0.0.1:%1").arg(server.port()),
                                   JTWebMailServerKey);
        // The path the client posts to; tests that need another answer replace this one.
        server.setBody("/bugreport.php", "thanks");
    }
    void TearDown() override {
        // The default outlives the fixture, so it is removed lest a later test be sent to a port
        // that is no longer served.
        defaults().removeObjectForKey(JTWebMailServerKey);
        MailEnvironment::TearDown();
    }
    bool deliver(const JTAttributedString &message, const QVariantMap &headers,
                 JTError *error = nullptr) {
        return JTWebMailClient().deliverMessageHeadersError(message, headers, error);
    }
    LoopbackHttpServer server;
};

const QString support = QStringLiteral("Veltrane Support <support@veltrane.com>");

TEST(WebMailRouting, Table) {
    // The rows together fix the rule: the string has to end with the support address, bare or in
    // angle brackets. In a list the last recipient therefore decides, so the third row goes to the
    // web form and the fourth does not. Longer domains that merely begin like the right one are
    // refused.
    const struct {
        QString to;
        bool web;
    } cases[] = {
        {"Veltrane Support <support@veltrane.com>", true},
        {"support@veltrane.com", true},
        {"a@x.org, support@veltrane.com", true},
        {"support@veltrane.com, a@x.org", false},
        {"support@veltrane.com >", false},
        {"support@veltrane.com.example.org", false},
        {"support@veltrane.community", false},
        {"support@example.com", false},
        {"veltrane.com", false},
        {"", false},
    };
    JTWebMailClient client;
    for (const auto &c : cases)
        EXPECT_EQ(client.shouldUseClientToDeliverTo(c.to), c.web) << c.to.toStdString();
}

TEST(WebMailRouting, RedirectRule) {
    // Two conditions are at work: the target must be http or https, and a request that began on
    // https may not step down to http. Going from http to http is allowed because nothing is lost
    // there.
    const struct {
        const char *from;
        const char *to;
        bool allowed;
    } cases[] = {
        {"https://a/x", "https://b/y", true},        {"https://a/x", "http://b/y", false},
        {"http://a/x", "https://b/y", true},         {"http://a/x", "http://b/y", true},
        {"http://a/x", "file:///etc/passwd", false}, {"https://a/x", "ftp://b/y", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(JTWebMailSender::redirectAllowed(QUrl(c.from), QUrl(c.to)), c.allowed) << c.to;
}

TEST_F(WebMail, OtherRecipientsGoToTheMailProgram) {
    EXPECT_TRUE(deliver(JTAttributedString(QStringLiteral("hi")),
                        {{"To", "someone@example.com"}, {"Subject", "s"}}));
    // The whole command line is compared, so the order counts as well: options first, the
    // recipient last.
    EXPECT_EQ(emailArguments(),
              QStringList({"--utf8", "--subject", "s", "--body", "hi", "someone@example.com"}));
    // A message for the mail program must not reach the web form as well.
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(WebMail, FormFieldsHashAndInnerMessage) {
    // The length is given because the literal starts with a zero byte, which would otherwise end
    // it at once. Its 8 bytes include a line end followed by two dashes, which looks like the
    // start of a multipart boundary.
    QByteArray binary("\0\x01\xff\r\n--x", 8);
    // 31 is odd, so i * 31 taken modulo 256 passes through all 256 byte values within the first
    // 256 steps. The attachment ends up 308 bytes long.
    for (int i = 0; i < 300; ++i) binary += char(i * 31);
    // The text holds what mail encodings tend to damage: a line starting with an equals sign, a
    // letter beyond ASCII and a blank before a line end.
    JTAttributedString message;
    message.appendText(QStringLiteral("Product\nKorvane 1.0 (5)\n\nShort Description\n= caf\u00e9 "
                                      "with trailing blank \nAttachments\n"));
    message.appendAttachment({QStringLiteral("hfs.log.gz"), binary});
    message.appendAttachment({QStringLiteral("R\u00e9sum\u00e9 \u65e5\u672c.spx.gz"), "profile"});
    message.appendText(QStringLiteral("\n"));
    const QString subject = QStringLiteral("Bug Report : Korvane : 1.0 (5) \u00e9");
    LogRecorder log;
    JTError error;
    // The sender has blanks in front and a tab behind, which must be trimmed, and a letter that
    // takes two bytes in UTF-8.
    ASSERT_TRUE(deliver(message,
                        {{"To", support},
                         {"Subject", subject},
                         {"From", QStringLiteral("  Jo M\u00fcller <jo@x.org>\t")}},
                        &error))
        << JTWebMailSender::describe(error).toStdString();
    // A delivery that succeeds logs nothing; the recorder was set up before it for this check.
    EXPECT_TRUE(log.recorded().isEmpty());

    const auto requests = server.requests();
    // Asserted, since the next line indexes the list.
    ASSERT_EQ(requests.size(), 1);
    const auto &request = requests[0];
    EXPECT_EQ(request.method, QByteArray("POST"));
    EXPECT_EQ(request.target, QByteArray("/bugreport.php"));
    EXPECT_EQ(request.header("MIME-Version"), QByteArray("1.0"));
    const QByteArray contentType = request.header("Content-Type");
    EXPECT_TRUE(contentType.startsWith("multipart/form-data; boundary=JTMimeMessage-"))
        << contentType.toStdString();

    const QJsonObject form = parseForm(contentType, request.body);
    EXPECT_EQ(form["defects"].toInt(), 0);
    // Arrays compare in order, so this fixes the sequence of the fields and not just their
    // presence.
    EXPECT_EQ(form["fields"].toArray(), QJsonArray({"message", "subject", "hash"}));
    EXPECT_EQ(fromBase64(form["values"]["subject"]), subject.toUtf8());
    // 20 bytes is the length of a raw SHA-1 digest, so the field holds the digest itself and not
    // its 40 hex digits.
    EXPECT_EQ(fromBase64(form["values"]["hash"]).size(), 20);
    // The script computes the hash on its own, over the decoded message followed by the form key.
    // Agreement means both sides join them in the same order.
    EXPECT_TRUE(form["hashOk"].toBool());
    // One "_" for every blank and for each byte of a multi-byte letter.
    EXPECT_EQ(form["from"].toString(), QStringLiteral("Jo_M__ller_<jo@x.org>"));
    EXPECT_TRUE(fromBase64(form["values"]["message"])
                    .startsWith("From: Jo_M__ller_<jo@x.org>\r\n"
                                "MIME-Version: 1.0\r\n"));
    const QJsonArray inner = form["inner"].toArray();
    // The script lists the parts that are not containers: the text and the two attachments, in the
    // order they were appended.
    ASSERT_EQ(inner.size(), 3);
    QByteArray text = fromBase64(inner[0]["bytes"]);
    // Mail text uses CRLF line ends, the attributed string plain LF, so they are brought together
    // before the comparison.
    text.replace("\r\n", "\n");
    EXPECT_EQ(text, message.string().toUtf8());
    // The attachment must come back byte for byte; unlike the text, its line ends are not touched
    // here.
    EXPECT_EQ(fromBase64(inner[1]["bytes"]), binary);
    EXPECT_EQ(inner[1]["filename"].toString(), QStringLiteral("hfs.log.gz"));
    EXPECT_EQ(fromBase64(inner[2]["bytes"]), QByteArray("profile"));
    EXPECT_EQ(inner[2]["filename"].toString(),
              QStringLiteral("R\u00e9sum\u00e9 \u65e5\u672c.spx.gz"));
}

TEST_F(WebMail, WithoutSubjectOrSenderTwoFields) {
    // A sender made of one blank is empty after trimming and must count as no sender.
    ASSERT_TRUE(
        deliver(JTAttributedString(QStringLiteral("text")), {{"To", support}, {"From", " "}}));
    ASSERT_EQ(server.requests().size(), 1);
    const auto request = server.requests()[0];
    const QJsonObject form = parseForm(request.header("Content-Type"), request.body);
    // A missing subject leaves its field out; it is not sent as an empty one.
    EXPECT_EQ(form["fields"].toArray(), QJsonArray({"message", "hash"}));
    EXPECT_TRUE(form["hashOk"].toBool());
    // With no sender the message opens with the MIME version, where a From line would otherwise
    // stand.
    EXPECT_TRUE(fromBase64(form["values"]["message"]).startsWith("MIME-Version: 1.0\r\n"));
}

// The hash covers every byte of the message field and nothing of the subject.
TEST_F(WebMail, HashFollowsTheMessageNotTheSubject) {
    // Every delivery draws the same boundaries, so only the text differs.
    std::uint32_t next = 0;
    // The source refers to the local variable next, so the previous one has to be put back before
    // this test returns.
    const auto previous = JTMimeMessage::setRandomSource([&next] { return next++; });
    const auto hashOf = [&](const QString &text, const QString &subject, const QString &from) {
        // Each delivery starts the counter at 7 and so draws the same numbers. Without this the
        // boundaries would differ, and with them the hash, even for equal text.
        next = 7;
        // Drops the request of the delivery before, so that the first entry below belongs to this
        // one.
        server.clearRequests();
        EXPECT_TRUE(deliver(JTAttributedString(text),
                            {{"To", support}, {"Subject", subject}, {"From", from}}));
        // value(0) gives an empty request when none arrived, where indexing would run past the end
        // of the list.
        const auto request = server.requests().value(0);
        const QJsonObject form = parseForm(request.header("Content-Type"), request.body);
        EXPECT_TRUE(form["hashOk"].toBool());
        return fromBase64(form["values"]["hash"]);
    };
    const QByteArray base = hashOf("report text", "one", "a@x.org");
    // Another subject, same hash: the subject travels in a field of its own, outside the hashed
    // message.
    EXPECT_EQ(hashOf("report text", "two", "a@x.org"), base);
    EXPECT_NE(hashOf("report texT", "one", "a@x.org"), base);
    // The sender does count, because it is a header inside the message.
    EXPECT_NE(hashOf("report text", "one", "b@x.org"), base);
    JTMimeMessage::setRandomSource(previous);
}

TEST_F(WebMail, RedirectRepostsBodyAndHeaders) {
    // HTTP clients commonly turn a redirected POST into a GET without a body, which would lose the
    // report. The second request must therefore repeat the method, the body and the headers of the
    // first.
    server.setRedirect("/bugreport.php", "/moved/bugreport.php");
    server.setBody("/moved/bugreport.php", "ok");
    ASSERT_TRUE(
        deliver(JTAttributedString(QStringLiteral("x")), {{"To", support}, {"Subject", "s"}}));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[1].method, QByteArray("POST"));
    EXPECT_EQ(requests[1].target, QByteArray("/moved/bugreport.php"));
    EXPECT_EQ(requests[1].body, requests[0].body);
    // Two empty bodies would also be equal, so the comparison above needs this.
    EXPECT_FALSE(requests[1].body.isEmpty());
    EXPECT_EQ(requests[1].header("Content-Type"), requests[0].header("Content-Type"));
    EXPECT_EQ(requests[1].header("MIME-Version"), QByteArray("1.0"));
}

TEST_F(WebMail, RedirectChainIsBounded) {
    // The path redirects to itself, so the bound on redirects is what ends the delivery.
    server.setRedirect("/bugreport.php", "/bugreport.php");
    LogRecorder log;
    JTError error;
    EXPECT_FALSE(deliver(JTAttributedString(QStringLiteral("x")), {{"To", support}}, &error));
    EXPECT_EQ(error.domain(), JTNetworkErrorDomain);
    EXPECT_EQ(error.code(), int(QNetworkReply::TooManyRedirectsError));
    // The first request plus one for each redirect followed.
    EXPECT_EQ(server.requests().size(), JTWebMailSender::maximumRedirects + 1);
    // One line for the whole chain, not one for each hop.
    EXPECT_EQ(log.recorded().size(), 1);
}

TEST_F(WebMail, ServerErrorAnswersNoWithTheStatus) {
    // The exchange itself works here, so the failure has to come from the status: the error is in
    // the web client's domain and not in the network one.
    server.setBody("/bugreport.php", "broken", "text/plain", 500);
    LogRecorder log;
    JTError error;
    EXPECT_FALSE(deliver(JTAttributedString(QStringLiteral("x")), {{"To", support}}, &error));
    EXPECT_EQ(error.domain(), JTWebMailErrorDomain);
    EXPECT_EQ(error.code(), 2);
    // Callers can read the status as a number from here without taking the description apart.
    EXPECT_EQ(error.userInfo().value("statusCode").toInt(), 500);
    EXPECT_EQ(error.localizedDescription(), QStringLiteral("JTWebMailClient: got status 500"));
    ASSERT_EQ(log.recorded().size(), 1);
    // The logged line carries the domain, the code and the description, in that order.
    EXPECT_EQ(log.recorded()[0],
              QStringLiteral("JTWebMail: error: Error Domain=JTWebMailErrorDomain Code=2 "
                             "\"JTWebMailClient: got status 500\""));
}

TEST_F(WebMail, RefusedConnectionGivesTheTransportError) {
    quint16 closedPort = 0;
    {
        // Lives just long enough to be given a port. After the block nothing listens there, so a
        // connection is refused.
        LoopbackHttpServer gone;
        closedPort = gone.port();
    }
    // Replaces the address from SetUp; TearDown removes the same key, so nothing else has to be
    // undone.
    defaults().setObjectForKey(QStringLiteral("http://127.0.0.1:%1").arg(closedPort),
                               JTWebMailServerKey);
    LogRecorder log;
    JTError error;
    EXPECT_FALSE(deliver(JTAttributedString(QStringLiteral("x")), {{"To", support}}, &error));
    EXPECT_EQ(error.domain(), JTNetworkErrorDomain);
    EXPECT_EQ(error.code(), int(QNetworkReply::ConnectionRefusedError));
    ASSERT_EQ(log.recorded().size(), 1);
    // Just the start is compared; the rest of the line is left open.
    EXPECT_TRUE(
        log.recorded()[0].startsWith("JTWebMail: error: Error Domain=JTNetworkErrorDomain"));
}

TEST_F(WebMail, SilentServerEndsAtTheTimeOut) {
    server.setNeverAnswer("/silent");
    // The sender is driven directly, because the request has to carry its own time limit: one
    // second, where the default of 60 would hold up the test.
    JTURLRequest request;
    request.url = server.url("/silent");
    request.body = "x";
    request.timeoutInterval = 1.0;
    JTWebMailSender sender(request);
    LogRecorder log;
    JTError error;
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(sender.send(&error));
    // The lower bound leaves 100 ms for timer inaccuracy. The upper one is generous for a slow
    // machine yet far below 60 seconds, so it still shows that the request's own limit was
    // applied.
    EXPECT_GE(timer.elapsed(), 900);
    EXPECT_LT(timer.elapsed(), 20000);
    EXPECT_EQ(error.domain(), JTNetworkErrorDomain);
    EXPECT_EQ(log.recorded().size(), 1);
    // The default is the minute a form may take.
    EXPECT_EQ(JTURLRequest().timeoutInterval, 60.0);
}

} // namespace
