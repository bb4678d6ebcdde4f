// A machine of the tests' own for the bug reporter: a home folder and a local
// Library folder in a temporary directory, a product bundle with its
// Info.plist, a quick stand-in for lsblk, and an application delegate.
#pragma once

#include "JTApp/JTMainQueue.h"
#include "JTApp/JTUserDefaults.h"
#include "JTApp/testing/JTTestSupport.h"
#include "JTMail/JTBugReporter.h"
#include "JTMail/JTMailClient.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <gtest/gtest.h>
#include <list>
#include <mutex>
#include <thread>

// A mail client with chosen features that records its calls; it can fail,
// throw, or hold a delivery until the test lets it go.
struct Call {
    // True for a message handed over for composing, false for one delivered directly.
    bool constructed = false;
    // Noted while the call runs, so a test can tell whether the client was used on the main thread
    // or on another one.
    bool onMainThread = false;
    QVariantMap headers;
    QString text;
    int attachments = 0;
};

class TestClient : public JTMailClient {
  public:
    explicit TestClient(int features) : features_(features) {}
    QString name() const override { return QStringLiteral("Test"); }
    QString version() const override { return QStringLiteral("1"); }
    QString applicationName() const override { return QStringLiteral("TestMail"); }
    bool applicationIsInstalled() const override { return true; }
    void configure() override {}
    int features() const override { return features_; }
    bool deliverMessageHeadersError(const JTAttributedString &message, const QVariantMap &headers,
                                    JTError *error) override {
        // Both entry points end in record and differ just in this flag, so failing, throwing and
        // holding work alike for both.
        return record(false, message, headers, error);
    }
    bool constructMessageHeadersError(const JTAttributedString &message, const QVariantMap &headers,
                                      JTError *error) override {
        return record(true, message, headers, error);
    }
    // Returns a copy made under the lock, so a test may ask while a call is being recorded on
    // another thread.
    QList<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // This and throws are plain values, to be set before a delivery starts. The two below are
    // atomic because a test changes or reads them while a delivery runs on another thread.
    bool succeed = true;
    bool throws = false;
    std::atomic<bool> hold{false};
    std::atomic<bool> inDelivery{false};

  private:
    bool record(bool constructed, const JTAttributedString &message, const QVariantMap &headers,
                JTError *error) {
        // Set before the wait. A test can hold the client, wait for this to become true and know
        // that a delivery has begun; then clearing hold lets it go on. It is not set back
        // afterwards.
        inDelivery = true;
        while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Filled in before the outcome is decided, so calls that fail or throw are recorded as
        // well.
        Call call{constructed, JTMainQueue::isMainThread(), headers, message.string(), 0};
        for (const JTAttributedString::Run &run : message.runs())
            call.attachments += run.attachment ? 1 : 0;
        {
            // Taken after the wait and just for the append, so calls() does not block while a
            // delivery is held.
            std::lock_guard lock(mutex_);
            calls_.append(call);
        }
        // Throwing comes before succeed is looked at, so it wins whatever succeed says.
        if (throws) throw std::runtime_error("the mail client fell over");
        // The caller may pass no place for the error; the result is false all the same.
        if (!succeed && error) *error = JTError(JTMailErrorDomain, 1);
        return succeed;
    }
    int features_;
    mutable std::mutex mutex_;
    QList<Call> calls_;
};

struct TestDelegate : JTBugReporterDelegate {
    QVariantMap vendorInfo() override {
        return {{QStringLiteral("bugReportEmailName"), QStringLiteral("Veltrane Support")},
                {QStringLiteral("bugReportEmailAddress"), QStringLiteral("support@veltrane.com")}};
    }
    bool bugReporterFinishedWithError(const std::optional<JTError> &error) override {
        // Keeps every finish in order, an empty optional being one without an error. The return
        // value is the test's choice through takesErrors.
        finishes.append(error);
        return takesErrors;
    }
    bool takesErrors = false;
    QList<std::optional<JTError>> finishes;
};

// The reporter's environment, its delegate and the user defaults are shared by the whole process.
// SetUp redirects them to a temporary folder and TearDown undoes that, so tests do not affect each
// other or the user's own files.
class BugReporterEnvironment : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(root.isValid());
        // Copied before the first change; TearDown writes the copy back.
        savedEnvironment = JTBugReporter::environment();
        QDir().mkpath(path("home"));
        QDir().mkpath(path("tmp"));
        QDir().mkpath(path("local"));
        // The list builds each object in place and does not move it later.
        variables.emplace_back("HOME", QFile::encodeName(path("home")));
        variables.emplace_back("TMPDIR", QFile::encodeName(path("tmp")));
        variables.emplace_back("EMAIL", QByteArray());
        // The tests rely on these values: the bundle name is also the name of the application's
        // log and the start of its crash report names.
        ASSERT_TRUE(writeFile(path("product/Info.plist"),
                              R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>CFBundleName</key><string>Korvane</string>
<key>CFBundleShortVersionString</key><string>5.1</string>
<key>CFBundleVersion</key><string>512</string>
<key>CFBundleExecutable</key><string>Korvane</string>
</dict></plist>
)"));
        // Prints a disk with one partition in lsblk's JSON form. It includes a null model and a
        // size beyond 32 bits, so the reader has to cope with both.
        setLsblk(
            "#!/bin/sh\n"
            "echo '{\"blockdevices\": [{\"name\": \"sda\", \"size\": 1000204886016, "
            "\"model\": null, \"children\": [{\"name\": \"sda1\", \"size\": 209715200}]}]}'\n");
        // A reference, so the assignments below change the environment the reporter uses and not a
        // copy.
        JTBugReporter::Environment &e = JTBugReporter::environment();
        e.localLibraryPath = path("local");
        e.lsblkTimeLimit = 5;
        JTBugReporter::setApplicationDelegate(&delegate);
        // Created after the folders, variables and environment are in place, so nothing it reads
        // can come from the real machine's settings.
        reporter = std::make_unique<JTBugReporter>();
        reporter->setProductBundle(path("product"));
        defaults().removeObjectForKey(QStringLiteral("enableWebMailClient"));
    }
    void TearDown() override {
        // The reporter goes first, while its delegate and the test environment are still there for
        // it.
        reporter.reset();
        // The delegate is a member of this fixture, so the shared pointer to it must not outlive
        // the test.
        JTBugReporter::setApplicationDelegate(nullptr);
        JTBugReporter::environment() = savedEnvironment;
        defaults().removeObjectForKey(QStringLiteral("enableWebMailClient"));
    }

    static JTUserDefaults &defaults() { return JTUserDefaults::standardUserDefaults(); }
    QString path(const QString &relative) const { return root.filePath(relative); }
    QString userLogs() const { return path("home/Library/Logs/Veltrane"); }
    QString localLogs() const { return path("local/Logs/Veltrane"); }
    // A script in place of lsblk.
    void setLsblk(const QByteArray &script) {
        ASSERT_TRUE(writeFile(path("bin/lsblk"), script, executable));
        JTBugReporter::environment().lsblkPath = path("bin/lsblk");
    }

    // Execution lets the script be started as a program, and write access lets a later call
    // replace it.
    static constexpr QFile::Permissions executable =
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    QTemporaryDir root;
    // Declared after root and thus destroyed before it, so these objects are gone by the time the
    // temporary folder is removed.
    std::list<ScopedEnvironment> variables;
    JTBugReporter::Environment savedEnvironment;
    TestDelegate delegate;
    std::unique_ptr<JTBugReporter> reporter;
};
