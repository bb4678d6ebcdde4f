// The user's address from the mail account list or EMAIL; the user-defaults
// change notification; the app folder's layout.
#include "JTApp/JTBundle.h"
#include "JTApp/JTEmailAddress.h"
#include "JTApp/JTNotificationCenter.h"
#include "JTApp/JTUserDefaults.h"

#include "JTApp/testing/JTTestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Builds one account entry as property list text. A null argument leaves its key out altogether,
// while an empty address string still writes the key with an empty array; the cases below rely on
// that difference.
QByteArray account(const char *active, const char *addresses) {
    QByteArray a = "<dict><key>AccountName</key><string>x</string>";
    if (active) a += QByteArray("<key>IsActive</key>") + active;
    if (addresses) a += QByteArray("<key>EmailAddresses</key><array>") + addresses + "</array>";
    return a + "</dict>";
}

// The entries are joined without a separator, as neighbouring elements of the XML array.
QByteArray accountList(const QByteArrayList &accounts) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>MailAccounts</key><array>" +
           accounts.join() + "</array></dict></plist>\n";
}

// The account file is tried first and EMAIL second. Accounts are taken in order; one that is
// switched off, or whose first address is not a string, is passed over. EMAIL counts only if it
// contains an @, so "nobody" gives nothing.
TEST(JTEmailAddress, AccountListThenEnvironment) {
    const QByteArray on = "<true/>";
    const QByteArray off = "<false/>";
    // The flag may also be stored as a number, and 0 has to count as inactive just like false.
    const QByteArray zero = "<integer>0</integer>";
    struct Case {
        const char *what;
        QByteArray plist; // null: no file
        QByteArray email; // null: unset
        QString expected;
    };
    const Case cases[] = {
        {"first active account",
         accountList({account(on, "<string>a@x.org</string>")}),
         {},
         "a@x.org"},
        {"no IsActive counts as active",
         accountList({account(nullptr, "<string>b@x.org</string>")}),
         {},
         "b@x.org"},
        {"inactive account passed over",
         accountList({account(off, "<string>old@x.org</string>"),
                      account(on, "<string>new@x.org</string>")}),
         {},
         "new@x.org"},
        {"only the inactive one has an address",
         accountList({account(zero, "<string>old@x.org</string>"), account(on, "")}),
         {},
         ""},
        {"only the inactive one has an address, EMAIL set",
         accountList({account(off, "<string>old@x.org</string>")}), "env@x.org", "env@x.org"},
        {"first element not a string",
         accountList(
             {account(on, "<integer>3</integer>"), account(on, "<string>c@x.org</string>")}),
         {},
         "c@x.org"},
        {"not a property list", "garbage", "env@x.org", "env@x.org"},
        {"no file, EMAIL", {}, "env@x.org", "env@x.org"},
        {"no file, EMAIL without @", {}, "nobody", ""},
        {"nothing", {}, {}, ""},
    };
    for (const Case &c : cases) {
        // A new home folder per case, so that no account file is left over from the case before.
        QTemporaryDir home;
        ASSERT_TRUE(home.isValid());
        // Tests for null, not for empty: a null plist means that the file must not exist, which is
        // a different case from a file with unusable content.
        if (!c.plist.isNull()) {
            ASSERT_TRUE(
                writeFile(home.filePath("Library/Mail/V2/MailData/Accounts.plist"), c.plist));
        }
        // Both variables have to be in place before the lookup, which reads them through the
        // environment of this process.
        ScopedEnvironment homeVariable("HOME", QFile::encodeName(home.path()));
        ScopedEnvironment emailVariable("EMAIL", c.email);
        const QString found = JTEmailAddressForCurrentUser();
        EXPECT_EQ(found, c.expected) << c.what;
        // Qt treats a null string and an empty one as equal, so the comparison above cannot tell
        // them apart. "No address" must be the null string.
        EXPECT_EQ(found.isNull(), c.expected.isEmpty()) << c.what;
    }
}

// Each change posts one notification with the key in its user info, in the order of the calls.
// Removing a value and storing an invalid one count as changes too, hence the second "a" and the
// "c".
TEST(JTUserDefaultsNotification, NamesTheChangedKey) {
    QTemporaryDir dir;
    JTUserDefaults defaults(dir.filePath("d.ini"));
    QStringList keys;
    const auto token = JTNotificationCenter::defaultCenter().addObserverForName(
        JTUserDefaultsDidChangeNotification, &defaults, [&](const JTNotification &note) {
            keys << note.userInfo.value("key").toString();
            // Observers may read the defaults again.
            (void)defaults.stringForKey("a");
        });
    defaults.setObjectForKey(QStringLiteral("v"), "a");
    defaults.setBoolForKey(true, "b");
    defaults.removeObjectForKey("a");
    defaults.setObjectForKey(QVariant(), "c");
    // The shared center outlives this test, and the observer refers to the local list and
    // defaults. It has to be removed before they go out of scope.
    JTNotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(keys, QStringList({"a", "b", "a", "c"}));
}

// The paths are put together from the bundle folder as text; nothing has to exist there.
TEST(JTBundle, LayoutOfTheAppFolder) {
    JTBundle bundle("/opt/korvane");
    EXPECT_EQ(bundle.builtInPlugInsPath(), "/opt/korvane/lib/plugins");
    EXPECT_EQ(bundle.resourcePath(), "/opt/korvane/share/korvane");
    // The main bundle is the folder above the program's own folder.
    EXPECT_EQ(JTBundle::mainBundle().bundlePath(),
              QDir::cleanPath(QCoreApplication::applicationDirPath() + "/.."));
}

TEST(JTBundle, ResourcesByNameAndType) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A folder whose name looks like a resource, used below to show that existing is not enough: a
    // resource has to be a file.
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/share/korvane/folder.classes"));
    for (const char *name : {"builtin.classes", "plain"}) {
        QFile file(dir.path() + "/share/korvane/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    JTBundle bundle(dir.path());
    EXPECT_EQ(bundle.pathForResourceOfType("builtin", "classes"),
              dir.path() + "/share/korvane/builtin.classes");
    EXPECT_EQ(bundle.pathForResourceOfType("plain", ""), dir.path() + "/share/korvane/plain");
    // With an empty type the name is used as it stands and no dot is added, so a name that already
    // has its extension is found as well.
    EXPECT_EQ(bundle.pathForResourceOfType("builtin.classes", ""),
              dir.path() + "/share/korvane/builtin.classes");
    // Missing, a folder, no name.
    EXPECT_TRUE(bundle.pathForResourceOfType("Default", "classes").isEmpty());
    EXPECT_TRUE(bundle.pathForResourceOfType("folder", "classes").isEmpty());
    EXPECT_TRUE(bundle.pathForResourceOfType("", "classes").isEmpty());
}

} // namespace
