// Mail clients: the recipient scanner, the error forms, the registry with
// plug-ins and the desktop's "mailto" handler, and delivery through
// xdg-email.
#include "JTApp/JTException.h"
#include "JTApp/JTNotificationCenter.h"
#include "JTMail/JTMailMailClient.h"
#include "JTMail/JTWebMailClient.h"
#include "MailEnvironment.h"

#include <QRegularExpression>
#include <cerrno>

namespace {

struct RecipientCase {
    QString text;
    QList<JTMailRecipient> expected;
};

// Whole lists are compared, so a record too many, one lost or a changed order fails as well. Blank
// entries between commas and a missing ">" are among the inputs that must not give empty or broken
// records.
TEST(RecipientList, Table) {
    const RecipientCase cases[] = {
        {"John Doe <jd@x.org>, b@y.org", {{"John Doe", "jd@x.org"}, {"", "b@y.org"}}},
        // An entry without an address gives nothing; the next starts afresh.
        {"Name <>, c@z.org", {{"", "c@z.org"}}},
        // An entry that starts with "<" is consumed, with an empty name.
        {"<a@x.org>", {{"", "a@x.org"}}},
        {"<a@x.org>, <b@y.org>,Zed <z@z.org>",
         {{"", "a@x.org"}, {"", "b@y.org"}, {"Zed", "z@z.org"}}},
        {"", {}},
        {"   a@x.org   ", {{"", "a@x.org"}}},
        {"x@a.org, , y@b.org,", {{"", "x@a.org"}, {"", "y@b.org"}}},
        {"Unterminated <u@x.org", {{"Unterminated", "u@x.org"}}},
        {"Multi Word Name <m@x.org>", {{"Multi Word Name", "m@x.org"}}},
    };
    for (const RecipientCase &c : cases)
        EXPECT_EQ(JTMailClient::recipientListFromString(c.text), c.expected)
            << c.text.toStdString();
}

// Clients that override nothing, the two-argument forms, or the error forms.
class BareClient : public JTMailClient {};

// Overrides just the delivery form without an error. It answers as told and counts its calls,
// which shows whether the error form of the base class falls back on it, and how often.
class TwoArgumentClient : public JTMailClient {
  public:
    explicit TwoArgumentClient(bool answer) : answer_(answer) {}
    bool deliverMessageHeaders(const JTAttributedString &, const QVariantMap &) override {
        ++calls;
        return answer_;
    }
    int calls = 0;

  private:
    bool answer_;
};

class ErrorFormClient : public JTMailClient {
  public:
    bool constructMessageHeadersError(const JTAttributedString &, const QVariantMap &,
                                      JTError *error) override {
        sawErrorPointer = error != nullptr;
        return true;
    }
    // Starts as true so that the test's EXPECT_FALSE proves that the method ran and was given
    // null; starting as false, it would pass without any call.
    bool sawErrorPointer = true;
};

// A client may override either form of an operation, and the base class has to reach it from the
// other form. A client that overrides neither must get ENOTSUP rather than two forms calling each
// other without end.
TEST(MailClientBase, ErrorForms) {
    const JTAttributedString message(QStringLiteral("hi"));
    JTError error;
    BareClient bare;
    EXPECT_FALSE(bare.deliverMessageHeadersError(message, {}, &error));
    EXPECT_EQ(error, JTError(NSPOSIXErrorDomain, ENOTSUP));
    EXPECT_FALSE(bare.constructMessageHeadersError(message, {}, &error));
    EXPECT_EQ(error, JTError(NSPOSIXErrorDomain, ENOTSUP));
    EXPECT_FALSE(bare.deliverMessageHeaders(message, {})); // no endless recursion

    TwoArgumentClient failing(false);
    // Cleared because the ENOTSUP left by the bare client would otherwise still be in place if the
    // next call stored nothing.
    error = {};
    EXPECT_FALSE(failing.deliverMessageHeadersError(message, {}, &error));
    // A plain false carries no reason, so the base class supplies the general mail error, distinct
    // from ENOTSUP for an operation nobody provides.
    EXPECT_EQ(error, JTError(JTMailErrorDomain, 1));
    EXPECT_EQ(failing.calls, 1);
    // Only delivery is overridden: construction is not supported.
    EXPECT_FALSE(failing.constructMessageHeadersError(message, {}, &error));
    EXPECT_EQ(error, JTError(NSPOSIXErrorDomain, ENOTSUP));

    TwoArgumentClient working(true);
    error = {};
    EXPECT_TRUE(working.deliverMessageHeadersError(message, {}, &error));
    // Success must leave the cleared error untouched; the next call checks that a null pointer is
    // accepted too.
    EXPECT_EQ(error, JTError());
    EXPECT_TRUE(working.deliverMessageHeadersError(message, {}, nullptr));

    ErrorFormClient errorForm;
    // The form without an error has none to fill in, so it is expected to pass null on to the
    // override.
    EXPECT_TRUE(errorForm.constructMessageHeaders(message, {}));
    EXPECT_FALSE(errorForm.sawErrorPointer);
}

// Methods that a client has to supply throw in the base class, while the features and the icon
// have usable defaults.
TEST(MailClientBase, AbstractMethodsAndFeatures) {
    BareClient bare;
    EXPECT_THROW(bare.name(), JTUnimplementedMethodException);
    EXPECT_THROW(bare.version(), JTUnimplementedMethodException);
    EXPECT_THROW(bare.applicationName(), JTUnimplementedMethodException);
    EXPECT_THROW(bare.applicationIsInstalled(), JTUnimplementedMethodException);
    EXPECT_THROW(bare.configure(), JTUnimplementedMethodException);
    EXPECT_EQ(bare.features(), 1);
    // One shared bit is enough: features 1 meets 1 | 2 in bit 1, but has nothing in common with 2
    // | 8.
    EXPECT_TRUE(bare.supportsFeature(1 | 2));
    EXPECT_FALSE(bare.supportsFeature(2 | 8));
    EXPECT_TRUE(bare.applicationIcon().isEmpty());

    JTWebMailClient web;
    // 25 is 16 + 8 + 1, from the three flags joined in JTWebMailClient::features(), so the test
    // for 16 succeeds and the one for 2 fails.
    EXPECT_EQ(web.features(), 25);
    EXPECT_EQ(web.displayName(), QStringLiteral("Direct (via Web)"));
    EXPECT_EQ(web.applicationName(), QStringLiteral("JTWebMailClient"));
    EXPECT_TRUE(web.supportsFeature(16));
    EXPECT_FALSE(web.supportsFeature(2));
}

class MailRegistry : public MailEnvironment {
  protected:
    // Lays out the kinds of entry a plug-in scan can meet: a bundle that loads, one that yields no
    // client, one that is no mail plug-in, a plain file with the bundle ending and an unrelated
    // file. A failing ASSERT_TRUE here leaves just this helper; the calling test goes on.
    void installAllPlugins() {
        installPlugin("good.bundle", path("home-data/Veltrane/JTMail Plugins"));
        installPlugin("null.bundle", path("system-data/Veltrane/JTMail Plugins"));
        installPlugin("other.bundle", path("system-data/Veltrane/JTMail Plugins"));
        ASSERT_TRUE(writeFile(path("system-data/Veltrane/JTMail Plugins/junk.bundle"), "junk"));
        ASSERT_TRUE(writeFile(path("system-data/Veltrane/JTMail Plugins/notes.txt"), "x"));
        // The same name again in the app folder: loaded once.
        installPlugin("good.bundle", path("app/lib/plugins/JTMail"));
    }
};

TEST_F(MailRegistry, PluginsAndTheBuiltInClient) {
    installAllPlugins();
    // The handler and its desktop file must be in place before the first installedClients call,
    // because the built-in client takes its identifier and icon from them.
    setHandler("fakemail.desktop\n");
    ASSERT_TRUE(writeFile(path("home-data/applications/fakemail.desktop"),
                          "[Desktop Entry]\nName=Fake Mail\nIcon=fake-mail-icon\n"));
    int loadNotes = 0;
    // Observes before installedClients, which sets off the loading. The observer is removed right
    // after that call, so the reload further down does not change the count, and the lambda does
    // not outlive the counter it refers to.
    const auto token = JTNotificationCenter::defaultCenter().addObserverForName(
        JTMailPlugInsDidLoadNotification, nullptr, [&](const JTNotification &) { ++loadNotes; });
    LogRecorder log;
    const auto clients = JTMailClient::installedClients();
    JTNotificationCenter::defaultCenter().removeObserver(token);

    // The built-in client comes first, then the one plug-in that loads; the second copy of
    // good.bundle adds nothing. Being an ASSERT, it stops the test before the indexing below could
    // run past the end.
    ASSERT_EQ(clients.size(), 2);
    EXPECT_EQ(clients[0]->applicationName(), QStringLiteral("Mail.app"));
    EXPECT_EQ(clients[0]->name(), QStringLiteral("Mail.app Plugin"));
    EXPECT_EQ(clients[0]->applicationBundleIdentifier(), QStringLiteral("fakemail.desktop"));
    EXPECT_EQ(clients[0]->applicationIcon(), QStringLiteral("fake-mail-icon"));
    EXPECT_EQ(clients[0]->features(), 3);
    EXPECT_EQ(clients[1]->applicationName(), QStringLiteral("TestMail"));
    EXPECT_EQ(log.count("null.bundle plug-in did not load correctly."), 1);
    EXPECT_EQ(log.count("other.bundle is not a JTMail plugin"), 1);
    EXPECT_EQ(log.count("junk.bundle is not a JTMail plugin bundle"), 1);
    // One per folder (two data folders and the app folder), then one for all.
    EXPECT_EQ(loadNotes, 4);

    // Loading a folder again adds nothing it has loaded.
    JTMailClient::loadAllPluginsAtPath(path("home-data/Veltrane/JTMail Plugins"));
    EXPECT_EQ(JTMailClient::installedClients().size(), 2);

    // Compares pointers: the lookup must answer the installed client itself, not a new one with
    // the same name.
    EXPECT_EQ(JTMailClient::mailClientFromName(QStringLiteral("TestMail")), clients[1]);
    EXPECT_EQ(JTMailClient::mailClientFromName(QStringLiteral("Nope")), nullptr);
}

TEST_F(MailRegistry, DisableMailSupportLeavesOnlyPlugins) {
    installAllPlugins();
    // A handler is set on purpose, so that the absence of the built-in client can be put down to
    // the setting alone.
    setHandler("fakemail.desktop\n");
    defaults().setBoolForKey(true, QStringLiteral("disableMailSupport"));
    const auto clients = JTMailClient::installedClients();
    ASSERT_EQ(clients.size(), 1);
    EXPECT_EQ(clients[0]->applicationName(), QStringLiteral("TestMail"));
}

// The desktop's handler picks the built-in client; without one a new web
// client comes back each time; neither is kept.
TEST_F(MailRegistry, DefaultClientFromTheMailtoHandler) {
    setHandler("fakemail.desktop\n");
    const auto chosen = JTMailClient::defaultClient();
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->applicationName(), QStringLiteral("Mail.app"));
    // The same object as the installed one, not a copy. value(0) gives a null pointer on an empty
    // list, so a failure is reported instead of indexing out of range.
    EXPECT_EQ(chosen, JTMailClient::installedClients().value(0));
    EXPECT_TRUE(readFile(path("xdg-mime.log")).contains("query default x-scheme-handler/mailto"));

    // The earlier choice must not stick: with the handler gone, the next call has to decide
    // afresh.
    setHandler("");
    const auto web = JTMailClient::defaultClient();
    ASSERT_NE(web, nullptr);
    EXPECT_EQ(web->applicationName(), QStringLiteral("JTWebMailClient"));
    // web is still held here, so a new client cannot happen to have the same address, and the
    // comparison really shows a second object.
    EXPECT_NE(JTMailClient::defaultClient(), web);
}

TEST_F(MailRegistry, NoHandlerMeansNoBuiltInClient) {
    LogRecorder log;
    // An empty answer from the handler query stands for a desktop that has no mail program set.
    setHandler("");
    EXPECT_TRUE(JTMailClient::installedClients().isEmpty());
    EXPECT_EQ(log.count("Unable to initialise built-in Mail.app support.  This probably means "
                        "the user has deleted Mail.app!"),
              1);
    // "mailClientAppName" naming nothing installed: the web client.
    defaults().setObjectForKey(QStringLiteral("Thunderbird"), QStringLiteral("mailClientAppName"));
    EXPECT_EQ(JTMailClient::defaultClient()->applicationName(), QStringLiteral("JTWebMailClient"));
}

TEST_F(MailRegistry, MailClientAppNameChosenAndChangedWhileRunning) {
    installAllPlugins();
    setHandler("fakemail.desktop\n");
    // The handler names the built-in client while the defaults name the plug-in, so this also
    // shows that the name in the defaults wins.
    defaults().setObjectForKey(QStringLiteral("TestMail"), QStringLiteral("mailClientAppName"));
    const auto plugin = JTMailClient::defaultClient();
    EXPECT_EQ(plugin->applicationName(), QStringLiteral("TestMail"));
    EXPECT_EQ(JTMailClient::defaultClient(), plugin); // kept
    // No reset in between: a changed name has to replace the client kept from the calls above.
    defaults().setObjectForKey(QStringLiteral("Mail.app"), QStringLiteral("mailClientAppName"));
    EXPECT_EQ(JTMailClient::defaultClient()->applicationName(), QStringLiteral("Mail.app"));
    // Both sources of a choice are taken away, which leaves the web client. The plug-in coming
    // back after setDefaultClient can then be due to that call alone.
    defaults().removeObjectForKey(QStringLiteral("mailClientAppName"));
    setHandler("");
    EXPECT_EQ(JTMailClient::defaultClient()->applicationName(), QStringLiteral("JTWebMailClient"));
    JTMailClient::setDefaultClient(plugin);
    EXPECT_EQ(JTMailClient::defaultClient(), plugin);
    // The answer tells whether the name belongs to an installed client.
    EXPECT_TRUE(JTMailClient::setDefaultClientFromName(QStringLiteral("TestMail")));
    EXPECT_FALSE(JTMailClient::setDefaultClientFromName(QStringLiteral("Nope")));
}

class MailAppDelivery : public MailEnvironment {};

// Pins the complete command line, its order included, and then the attachment files it refers to.
TEST_F(MailAppDelivery, XdgEmailGetsTheExactArguments) {
    JTAttributedString message;
    // Mixes CRLF and a lone CR; the expected body has a single LF for each.
    message.appendText(QStringLiteral("Hello\r\nWorld\rLine "));
    // The length is given because the data holds a zero byte, at which a plain C string would end
    // after "gz".
    message.appendAttachment({QStringLiteral("report.txt.gz"), QByteArray("gz\0bytes", 8)});
    message.appendText(QStringLiteral("\nAfter "));
    // Only the last part of this name may be used, in the body as well as for the file.
    message.appendAttachment({QStringLiteral("../../escape/name.bin"), QByteArray("second")});
    const QVariantMap headers{
        {"To", "Dev <dev@x.org>, -oProxyCommand=evil, other@y.org"},
        {"Cc", "C <c@x.org>"},
        {"Bcc", "b1@x.org, b2@x.org"},
        {"Subject", QStringLiteral("Subj \u00e9")},
        {"Sender", "me@x.org"},
    };
    JTMailMailClient client;
    JTError error;
    ASSERT_TRUE(client.deliverMessageHeadersError(message, headers, &error));

    const QStringList args = emailArguments();
    // One for --utf8, two for the subject, two for Cc, four for Bcc, two for the body, four for
    // the attachments and two recipients make 17. Being an ASSERT, it also protects the access to
    // args[12], the first attachment's path.
    ASSERT_EQ(args.size(), 17) << args.join(QLatin1Char('|')).toStdString();
    const QString folder = QFileInfo(args[12]).absolutePath();
    // The eight hex digits differ from run to run, so the folder is taken from the arguments and
    // just its pattern is checked.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^jtmail-[0-9a-f]{8}$"))
                    .match(QFileInfo(folder).fileName())
                    .hasMatch())
        << folder.toStdString();
    EXPECT_EQ(QFileInfo(folder).absolutePath(), QFileInfo(path("tmp")).absoluteFilePath());
    // Names are stripped to bare addresses, and each Bcc address has an option of its own. In the
    // body an attachment becomes "<name>" and a line break; the text after report.txt.gz starts
    // with another, hence the empty line. The Sender header has no argument.
    const QStringList expected{
        "--utf8",
        "--subject",
        QStringLiteral("Subj \u00e9"),
        "--cc",
        "c@x.org",
        "--bcc",
        "b1@x.org",
        "--bcc",
        "b2@x.org",
        "--body",
        QStringLiteral("Hello\nWorld\nLine <report.txt.gz>\n\nAfter <name.bin>\n"),
        "--attach",
        folder + "/report.txt.gz",
        "--attach",
        folder + "/name.bin",
        "dev@x.org",
        "other@y.org"};
    EXPECT_EQ(args, expected);
    // Read after delivery has returned: the files must still be there then, since a mail program
    // may open them later.
    EXPECT_EQ(readFile(folder + "/report.txt.gz"), QByteArray("gz\0bytes", 8));
    EXPECT_EQ(readFile(folder + "/name.bin"), QByteArray("second"));
    // Taken literally from the folder inside tmp, "../../escape/name.bin" would land exactly here.
    EXPECT_FALSE(QFile::exists(path("escape/name.bin")));

    // Construction opens the same composer.
    ASSERT_TRUE(client.constructMessageHeaders(JTAttributedString(QStringLiteral("x")),
                                               {{"To", "a@b.org"}}));
    // A missing subject is passed as an empty argument, not left out.
    EXPECT_EQ(emailArguments(), QStringList({"--utf8", "--subject", "", "--body", "x", "a@b.org"}));
}

TEST_F(MailAppDelivery, FailuresAnswerNo) {
    JTMailMailClient client;
    LogRecorder log;
    // First kind of failure: xdg-email runs but ends with a status other than zero.
    setEmailStatus(3);
    JTError error;
    EXPECT_FALSE(client.deliverMessageHeadersError(JTAttributedString(QStringLiteral("x")),
                                                   {{"To", "a@b.org"}}, &error));
    EXPECT_EQ(error, JTError(JTMailErrorDomain, 1));
    // Exactly one line is expected, and it has to carry the program's own message besides the
    // fixed text.
    ASSERT_EQ(log.recorded().size(), 1);
    EXPECT_TRUE(log.recorded()[0].startsWith("Unable to communicate with Mail.app.  Error was "));
    EXPECT_TRUE(log.recorded()[0].contains("no mail program"));

    // A temporary folder that cannot hold the attachment folder: no retry.
    setEmailStatus(0);
    // xdg-email would succeed again from here on, so a failure can come only from the folder. The
    // attachment is what makes delivery need one.
    JTAttributedString withFile;
    withFile.appendAttachment({QStringLiteral("a.txt"), "a"});
    ASSERT_TRUE(writeFile(path("plain-file"), "x"));
    // The first path is a file and the second does not exist, so no folder can be made below
    // either.
    for (const char *tmp : {"plain-file", "missing/tmp"}) {
        ScopedEnvironment temporary("TMPDIR", QFile::encodeName(path(tmp)));
        EXPECT_FALSE(client.deliverMessageHeaders(withFile, {{"To", "a@b.org"}})) << tmp;
    }
    // Makes sure that the unusable temporary path did not lead to a folder in the root directory
    // instead.
    EXPECT_TRUE(QDir(QStringLiteral("/")).entryList({"jtmail-*"}, QDir::Dirs).isEmpty());

    // No xdg-email at all.
    ASSERT_TRUE(QFile::remove(path("bin/xdg-email")));
    // Here the program cannot even be started, unlike the status 3 above, yet the answer must be
    // the same plain false.
    EXPECT_FALSE(
        client.deliverMessageHeaders(JTAttributedString(QStringLiteral("x")), {{"To", "a@b.org"}}));
}

} // namespace
