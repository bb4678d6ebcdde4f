#include "AppFixture.h"

#include "DiskServices/JTDiskArbitration.h"
#include "JTApp/testing/JTTestSupport.h"
#include "app/log/QVMessageLogController.h"
#include "app/views/JTWindow.h"
#include "libhfs/hfs_error.h"
#include "platform/diskarb/memory_backend.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QSettings>
#include <QTemporaryDir>
#include <mutex>

namespace apptest {

namespace {

// The version is inserted as it stands, without XML escaping, so it must not contain characters
// such as & or <.
QByteArray infoPlist(const QString &shortVersion) {
    return QStringLiteral(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleShortVersionString</key><string>%1</string>"
               "<key>CFBundleVersion</key><string>512</string>"
               "<key>CFBundleIdentifier</key><string>com.veltrane-systems.Korvane</string>"
               "</dict></plist>\n")
        .arg(shortVersion)
        .toUtf8();
}

} // namespace

// Lays out a bundle under path(), with the property list at the top and resources in
// share/korvane. Resources are copies of the real ones from KORVANE_RESOURCES, so tests exercise
// the shipped rules. The broken variant of Default.classes stops in the middle of a condition and
// never closes its brace, which gives the parser a syntax error.
AppFolder::AppFolder(const QString &shortVersion, bool brokenDefaultClasses, bool vendorInfo) {
    const QString resources = path() + QStringLiteral("/share/korvane/");
    writeFile(path() + QStringLiteral("/Info.plist"), infoPlist(shortVersion));
    writeFile(resources + QStringLiteral("builtin.classes"),
              readFile(QStringLiteral(KORVANE_RESOURCES "/builtin.classes")));
    writeFile(resources + QStringLiteral("media.rules"),
              readFile(QStringLiteral(KORVANE_RESOURCES "/media.rules")));
    writeFile(resources + QStringLiteral("Default.classes"),
              brokenDefaultClasses
                  ? QByteArray("class \"Broken\" {\n  files where name ~= \n")
                  : readFile(QStringLiteral(KORVANE_RESOURCES "/Default.classes")));
    for (const char *marker : {"Mini Arrow Up", "Mini Arrow Down", "Read Pointer Top",
                               "Read Pointer Bottom", "Write Pointer Top", "Write Pointer Bottom"})
        writeFile(resources + QLatin1String(marker) + QStringLiteral(".png"),
                  readFile(QStringLiteral(KORVANE_RESOURCES "/") + QLatin1String(marker) +
                           QStringLiteral(".png")));
    if (vendorInfo)
        writeFile(resources + QStringLiteral("VendorInfo-VELT.plist"),
                  "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                  "<key>bugReportEmailName</key><string>Korvane Support</string>"
                  "</dict></plist>");
}

int AlertRecorder::runModal(const QVAlert &alert) {
    alerts.push_back({alert, false});
    return answer;
}

// Calls the handler before returning, so no event loop is needed, but code after beginSheet runs
// later than the handler. The alert is recorded first, which keeps the list in order when the
// handler raises another one. The flag tells sheets (true) from modal alerts (false).
void AlertRecorder::beginSheet(QWidget *, const QVAlert &alert, std::function<void(int)> done) {
    alerts.push_back({alert, true});
    if (done) done(answer);
}

// Starts nothing: the request is recorded and every launch reports failure with a reason, so
// callers take their error path.
bool ToolRecorder::launch(const QString &path, const QStringList &arguments, QString *error) {
    launched.emplace_back(path, arguments);
    if (error) *error = QStringLiteral("%1: no such program").arg(path);
    return false;
}

// Each factory holds its own copy of its identifier, and the result keeps the order of the list.
std::vector<QVEngineFactory> fakeEngines(const QStringList &identifiers) {
    std::vector<QVEngineFactory> factories;
    for (const QString &id : identifiers)
        factories.push_back([id](QVDiskController *controller) -> std::shared_ptr<QVDefragEngine> {
            return std::make_shared<FakeEngine>(controller, id);
        });
    return factories;
}

// Removes the registered defaults plus the settings named here by hand. A setting that is in
// neither group survives from one test to the next, so add new unregistered keys to this list.
void clearDefaults() {
    JTUserDefaults &defaults = JTUserDefaults::standardUserDefaults();
    defaults.setArgumentDomainFromArguments({});
    QStringList keys = QVMainController::registeredDefaults().keys();
    keys << QStringLiteral("snapshotMode") << QStringLiteral("kioskMode")
         << QStringLiteral("hideRootVolume") << QStringLiteral("classSet")
         << QStringLiteral("defragEngine") << QStringLiteral("debugEnabled")
         << QStringLiteral("testMode") << QStringLiteral("updateURL")
         << QStringLiteral("defaultsVersion") << QStringLiteral("JTDisableLogRedirect")
         << QStringLiteral("colourOverrides") << QStringLiteral("diskViewBlockSize");
    for (const QString &key : keys) defaults.removeObjectForKey(key);
}

// The first call creates the backend and installs it; later calls return the same one. Disks left
// in it would thus be seen by later tests.
std::shared_ptr<diskarb::MemoryBackend> diskBackend() {
    static const std::shared_ptr<diskarb::MemoryBackend> backend = [] {
        auto made = diskarb::MemoryBackend::create();
        JTDiskArbitration::setBackend(made);
        return made;
    }();
    return backend;
}

// The initialisers take their copies before the body changes anything; the destructor depends on
// these being the earlier values.
AppEnvironment::AppEnvironment(const QString &bundlePath)
    : saved_(QVAppServices::shared()), savedBundle_(JTBundle::mainBundle().bundlePath()),
      registry_(std::make_unique<QVDefragEngineRegistryScope>()) {
    JTBundle::mainBundle().setBundlePath(bundlePath);
    clearDefaults();
    QVMainController::resetClassForTesting();
    JTWindow::setMiniaturizeDisabledForTesting(false);
    QVMessageLogController::resetSharedForTesting();
    QVAppServices &s = QVAppServices::shared();
    s.alerts = alerts;
    s.tools = tools;
    s.clock = clock;
    // The caller owns the fake; `updater` only points at it and dangles once the caller destroys
    // it.
    s.makeUpdater = [this](JTBundle &, JTUserDefaults &) {
        ++updatersMade;
        auto made = std::make_unique<FakeUpdater>();
        updater = made.get();
        return made;
    };
    // Read at each call, so a test can change systemVersion after the environment is built. The
    // two root probes work the same way.
    s.systemVersion = [this] { return systemVersion; };
    s.helperCommand = [this](const QStringList &words) {
        helperCommands.push_back(words);
        return 0;
    };
    s.terminate = [this] { ++terminations; };
    s.makePowerManager = [this] { return std::make_unique<JTPowerManager>(power); };
    // This backend is not part of the services, so restoring them does not remove it; the
    // destructor does so separately.
    iokit::smart_set_backend(smart);
    s.beep = [this] { ++beeps; };
    // No helper: volumes have no icons of their own.
    s.volumeIcon = [](const JTDiskPtr &) { return QImage(); };
    s.realUserIsRoot = [this] { return root; };
    s.rootFileSystemIsReadOnlyOrUnknown = [this] { return rootReadOnly; };
    s.offlineEngines = fakeEngines({QStringLiteral("Compact"), QStringLiteral("Metadata"),
                                    QStringLiteral("Optimize"), QStringLiteral("Full Defrag"),
                                    QStringLiteral("Quick"), QStringLiteral("Selected Files")});
    s.onlineEngines = fakeEngines(
        {QStringLiteral("Quick (on-line)"), QStringLiteral("Selected Files (on-line)")});
}

// Putting the saved services back drops the closures that captured this object. The registry scope
// is ended explicitly, because as a member it would otherwise outlast the whole body. The HFS test
// mode is a global option a test may have switched on, so it is cleared too. The bundle path is
// restored last, leaving the test's bundle in place for the steps before it.
AppEnvironment::~AppEnvironment() {
    iokit::smart_set_backend(nullptr);
    QVMessageLogController::resetSharedForTesting();
    registry_.reset();
    QVAppServices::shared() = saved_;
    clearDefaults();
    QVMainController::resetClassForTesting();
    JTWindow::setMiniaturizeDisabledForTesting(false);
    hfs_clear_options(HFS_OPTION_TEST_MODE);
    JTBundle::mainBundle().setBundlePath(savedBundle_);
}

// Call this before any QSettings object is made, since setPath does not affect existing ones, and
// keep the directory alive while settings are in use. If the directory is invalid the font is
// still set, but the settings paths stay as they were.
bool useTestFontAndSettings(const QTemporaryDir &settings) {
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    if (!settings.isValid()) return false;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings.path());
    return true;
}

namespace {
// Guards stagedMounts, which the mount table source may read while a test replaces it.
std::mutex mountsLock;
std::vector<JTMountEntry> stagedMounts;
} // namespace

StagedDisks::StagedDisks() {
    // Called for its side effect: the memory backend must be installed before the arbitration
    // instance is used.
    diskBackend();
    JTDiskArbitration::instance()->setMountTableSource(
        []() -> std::optional<std::vector<JTMountEntry>> {
            std::lock_guard<std::mutex> g(mountsLock);
            // Returns a copy made under the lock. An empty list is still a value, meaning that
            // nothing is mounted, not that the table is unavailable.
            return stagedMounts;
        });
}

void StagedDisks::setMounts(std::vector<JTMountEntry> entries) {
    std::lock_guard<std::mutex> g(mountsLock);
    stagedMounts = std::move(entries);
}

// Without settling, the result is null even though the disk was added; this lets a test add
// several disks and settle them together.
JTDiskPtr StagedDisks::add(const std::string &name, diskarb::Description d, bool settle) {
    diskBackend()->add_disk(name, std::move(d));
    added_.push_back(name);
    if (!settle) return nullptr;
    diskBackend()->settle();
    return JTDiskArbitration::instance()->diskFromBSDName(QString::fromStdString(name));
}

// Only the first call has an effect. Disks go in reverse order of adding, so a partition added
// after its whole disk leaves before it. Settling then lets the removals be processed while the
// staged mount table is still in place.
void StagedDisks::unstage() {
    if (!staged_) return;
    staged_ = false;
    for (auto it = added_.rbegin(); it != added_.rend(); ++it) diskBackend()->remove_disk(*it);
    diskBackend()->settle();
    setMounts({});
    JTDiskArbitration::instance()->setMountTableSource({});
}

} // namespace apptest
