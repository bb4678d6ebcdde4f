// The updater's download and expansion against their anchors, in one run:
//   UpdaterDownload: a 200 MiB archive over loopback into the download
//     folder (with the rate line and the file writes), against PlainReply: a
//     plain QNetworkReply read of the same URL, discarded. Aim: >= 0.9x.
//   UpdaterExpandTarGz: a tar.gz fed through the pipe to tar, against
//     TarXzf: "tar -xzf" of the same file. Aim: >= 0.9x.
#include "JTApp/JTUserDefaults.h"
#include "JTApp/testing/LoopbackHttpServer.h"
#include "JTApp/testing/TempFolder.h"
#include "JTUpdate/JTUpdater.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <benchmark/benchmark.h>

namespace {

constexpr qint64 kDownloadBytes = 200LL << 20;

struct Answering : JTUpdaterDelegate {
    int updaterGotError(JTUpdater *, const JTError &e) override {
        return e.code() == 9 ? 1000 : 1; // "Upgrade Now"
    }
};

// An app folder, its defaults, the server and an updater for it.
struct Setup {
    TempFolder folder{"updater-bench"};
    JTTesting::LoopbackHttpServer server;
    std::unique_ptr<JTUserDefaults> defaults;
    std::unique_ptr<JTUpdater> updater;
    Answering delegate;
    QByteArray targz;

    Setup() {
        const QString base = QString::fromStdString(folder.path);
        QDir().mkpath(base + "/Korvane");
        write(base + "/Korvane/Info.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
              "<string>com.veltrane.Korvane</string><key>CFBundleShortVersionString</key>"
              "<string>5.0</string></dict></plist>");
        defaults = std::make_unique<JTUserDefaults>(base + "/defaults.ini");
        defaults->setBoolForKey(false, "JTUpdate:autoUpdatesEnabled");
        updater =
            JTUpdater::updaterForBundle(base + "/Korvane", defaults.get(), server.url("/feed"));
        updater->setDelegate(&delegate);
        updater->setTemporaryFolder(base);
        // Not an archive unzip takes: the download ends, the expansion fails fast.
        server.setBody("/big.zip", QByteArray(kDownloadBytes, 'z'), "application/zip");

        // 64 MiB of mixed data as a tar.gz.
        QDir().mkpath(base + "/stage/Korvane");
        QByteArray data(64 << 20, 0);
        for (qsizetype i = 0; i < data.size(); i += 4)
            if ((i >> 12) % 2)
                *reinterpret_cast<quint32 *>(data.data() + i) =
                    QRandomGenerator::global()->generate();
        write(base + "/stage/Korvane/data", data);
        QProcess tar;
        tar.setWorkingDirectory(base + "/stage");
        tar.start("tar", {"-czf", base + "/u.tar.gz", "Korvane"});
        tar.waitForFinished(-1);
        QFile f(base + "/u.tar.gz");
        f.open(QIODevice::ReadOnly);
        targz = f.readAll();
        server.setBody("/u.tar.gz", targz, "application/gzip");
    }

    static void write(const QString &path, const QByteArray &bytes) {
        QFile f(path);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(bytes);
    }

    QByteArray feed(const QString &path) const {
        return QStringLiteral("<?xml version=\"1.0\"?><rss version=\"2.0\" "
                              "xmlns:jtu=\"http://www.veltrane.com/2006/jtupdate\"><channel><item>"
                              "<enclosure url=\"%1\" jtu:bundle=\"com.veltrane.Korvane\" "
                              "jtu:version=\"5.1\"/></item></channel></rss>")
            .arg(server.url(path).toString())
            .toUtf8();
    }

    // Serves the event loop until the updater reaches the state (or idle).
    // Blocking for each event: the overload with a time limit polls without
    // sleeping and takes a core from the server and the tools.
    void runUntil(int state) {
        while (updater->state() != state && updater->state() != JTUpdater::Idle)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
};

// Made on first use, gone before the application object.
std::unique_ptr<Setup> theSetup;
Setup &setup() {
    if (!theSetup) theSetup = std::make_unique<Setup>();
    return *theSetup;
}

void UpdaterDownload(benchmark::State &state) {
    Setup &s = setup();
    s.server.setBody("/feed", s.feed("/big.zip"), "application/xml");
    for (auto _ : state) {
        s.updater->checkWithOptions(JTUpdater::Automatic);
        s.runUntil(JTUpdater::Expanding);
        if (s.updater->state() != JTUpdater::Expanding) state.SkipWithError("download failed");
        state.PauseTiming();
        s.runUntil(JTUpdater::Idle); // the expansion's failure
        QDir(s.updater->downloadPath()).removeRecursively();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kDownloadBytes);
}

void PlainReply(benchmark::State &state) {
    Setup &s = setup();
    QNetworkAccessManager nam;
    for (auto _ : state) {
        QNetworkReply *reply = nam.get(QNetworkRequest(s.server.url("/big.zip")));
        QObject::connect(reply, &QNetworkReply::readyRead, [reply] { reply->readAll(); });
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        reply->deleteLater();
    }
    state.SetBytesProcessed(state.iterations() * kDownloadBytes);
}

void UpdaterExpandTarGz(benchmark::State &state) {
    Setup &s = setup();
    s.server.setBody("/feed", s.feed("/u.tar.gz"), "application/xml");
    for (auto _ : state) {
        state.PauseTiming();
        s.updater->checkWithOptions(JTUpdater::Automatic);
        s.runUntil(JTUpdater::Expanding);
        state.ResumeTiming();
        s.runUntil(JTUpdater::ReadyToInstall);
        state.PauseTiming();
        if (s.updater->state() != JTUpdater::ReadyToInstall)
            state.SkipWithError("expansion failed");
        QDir(s.updater->downloadPath()).removeRecursively();
        s.updater->cancelUpgrade();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * s.targz.size());
}

void TarXzf(benchmark::State &state) {
    Setup &s = setup();
    const QString base = QString::fromStdString(s.folder.path);
    for (auto _ : state) {
        state.PauseTiming();
        QDir(base + "/out").removeRecursively();
        QDir().mkpath(base + "/out");
        state.ResumeTiming();
        QProcess::execute("tar", {"-xzf", base + "/u.tar.gz", "-C", base + "/out"});
    }
    state.SetBytesProcessed(state.iterations() * s.targz.size());
}

BENCHMARK(UpdaterDownload)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PlainReply)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(UpdaterExpandTarGz)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TarXzf)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    theSetup.reset();
    return 0;
}
