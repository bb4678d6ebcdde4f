// A desktop of the tests' own: fake xdg-mime and xdg-email first on PATH,
// data folders, a temporary folder and an app folder in a temporary
// directory; the test plug-ins placed where the registry looks.
#pragma once

#include "JTApp/JTBundle.h"
#include "JTApp/JTUserDefaults.h"
#include "JTApp/testing/JTTestSupport.h"
#include "JTMail/JTMailClient.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <list>

class MailEnvironment : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(root.isValid());
        // xdg-mime answers the handler named in a file, if any.
        ASSERT_TRUE(writeFile(path("bin/xdg-mime"),
                              "#!/bin/sh\n"
                              "printf '%s\\n' \"$*\" >> \"$JTMAIL_TEST_ROOT/xdg-mime.log\"\n"
                              "cat \"$JTMAIL_TEST_ROOT/handler\" 2>/dev/null\n"
                              "exit 0\n",
                              executable));
        // xdg-email records its arguments NUL-separated and exits with the
        // status named in a file.
        ASSERT_TRUE(writeFile(path("bin/xdg-email"),
                              "#!/bin/sh\n"
                              "printf '%s\\0' \"$@\" > \"$JTMAIL_TEST_ROOT/xdg-email.args\"\n"
                              "status=$(cat \"$JTMAIL_TEST_ROOT/email-status\" 2>/dev/null)\n"
                              "[ -n \"$status\" ] && echo 'no mail program' >&2\n"
                              "exit ${status:-0}\n",
                              executable));
        QDir().mkpath(path("tmp"));
        QDir().mkpath(path("app/lib/plugins/JTMail"));
        variables.emplace_back("JTMAIL_TEST_ROOT", QFile::encodeName(root.path()));
        variables.emplace_back("PATH", QFile::encodeName(path("bin")) + ":" + qgetenv("PATH"));
        variables.emplace_back("XDG_DATA_HOME", QFile::encodeName(path("home-data")));
        variables.emplace_back("XDG_DATA_DIRS", QFile::encodeName(path("system-data")));
        variables.emplace_back("TMPDIR", QFile::encodeName(path("tmp")));
        savedBundlePath = JTBundle::mainBundle().bundlePath();
        JTBundle::mainBundle().setBundlePath(path("app"));
        defaults().removeObjectForKey(QStringLiteral("mailClientAppName"));
        defaults().removeObjectForKey(QStringLiteral("disableMailSupport"));
        JTMailClient::resetRegistry();
    }
    void TearDown() override {
        JTMailClient::resetRegistry();
        defaults().removeObjectForKey(QStringLiteral("mailClientAppName"));
        defaults().removeObjectForKey(QStringLiteral("disableMailSupport"));
        JTBundle::mainBundle().setBundlePath(savedBundlePath);
    }

    static JTUserDefaults &defaults() { return JTUserDefaults::standardUserDefaults(); }
    QString path(const QString &relative) const { return root.filePath(relative); }
    void setHandler(const QByteArray &handler) { ASSERT_TRUE(writeFile(path("handler"), handler)); }
    void setEmailStatus(int status) {
        ASSERT_TRUE(writeFile(path("email-status"), QByteArray::number(status)));
    }
    // The arguments of the last xdg-email run.
    QStringList emailArguments() const {
        QByteArray bytes = readFile(path("xdg-email.args"));
        if (bytes.isEmpty()) return {};
        bytes.chop(1);
        QStringList list;
        for (const QByteArray &a : bytes.split('\0')) list << QString::fromUtf8(a);
        return list;
    }
    // Copies a built test plug-in into a folder.
    void installPlugin(const QString &builtName, const QString &folder) {
        QDir().mkpath(folder);
        ASSERT_TRUE(QFile::copy(QStringLiteral(JTMAIL_TEST_PLUGIN_DIR "/") + builtName,
                                folder + QLatin1Char('/') + builtName));
    }

    static constexpr QFile::Permissions executable =
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    QTemporaryDir root;
    std::list<ScopedEnvironment> variables;
    QString savedBundlePath;
};
