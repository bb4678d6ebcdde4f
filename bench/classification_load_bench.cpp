// Loading a class set of 10 000 classes (about 60 000 lines shaped like the
// default set) against decoding the same bytes into QString lines, the
// least any reader of the text must do. Target: the load at most 10x the
// decoding.
#include "JTApp/JTBundle.h"
#include "JTApp/testing/TempFolder.h"
#include "classification/QVClassificationEngine.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QtGlobal>
#include <benchmark/benchmark.h>

namespace {

// Times the engine's load of a generated class file against merely reading, decoding and splitting
// the same file. A shared fixture, built on first use, writes the generated set and a one-class
// built-in set into a temporary folder and points the main bundle there before any load. It also
// installs this empty handler, so Qt's messages neither clutter the output nor add printing to the
// timings.
void silence(QtMsgType, const QMessageLogContext &, const QString &) {}

// The text depends only on the count, so runs are comparable. Each class takes six lines: 10000
// classes and the heading make 60001.
QByteArray generatedClassSet(int classes) {
    static const char *const kinds[] = {"jpe?g|png|gif", "mp3|m4a|aiff?", "mov|mp4|m4v",
                                        "txt|rtf|pdf", "tmp|cache|log"};
    QByteArray text = "// generated\n";
    for (int i = 0; i < classes; ++i) {
        const QByteArray n = QByteArray::number(i);
        text += "class \"Class " + n + "\"\n{\n";
        switch (i % 4) {
        case 0:
            // Class 8 gets the extensions txt|rtf|pdf followed by 8, and type "T108". The appended
            // number makes each pattern distinct, while 100 + i % 900 keeps the type at four
            // characters.
            text += "    match files where name ~= \"(?i)\\\\.(" + QByteArray(kinds[i % 5]) + ")" +
                    n + "$\" or type = \"T" + QByteArray::number(100 + i % 900) + "\"\n";
            break;
        case 1:
            text +=
                "    match files where file is within \"/Users/u" + n + "\" and size >= 0x100000\n";
            break;
        case 2:
            text += "    match files where creator = \"c" + QByteArray::number(100 + i % 900) +
                    "\" || access date < \"2015-01-01 00:00:00 +0000\"\n";
            break;
        default:
            text += "    match files where owner = " + n + " and not mode ~= 04000\n";
            break;
        }
        text += "    sort on containing folder, -size, name\n";
        // The sum stays within 0x100000 and 0xFFFFFE, so the colour has six hex digits without
        // padding; class 1 gives "#101eef".
        text +=
            "    colour \"#" + QByteArray::number(0x100000 + (i * 7919) % 0xEFFFFF, 16) + "\"\n";
        text += "}\n";
    }
    return text;
}

struct Fixture {
    TempFolder folder{"classification-bench"};
    QString chosen;
    QByteArray bytes;

    Fixture() {
        qInstallMessageHandler(silence);
        const QString root = QString::fromStdString(folder.path);
        QDir().mkpath(root + "/share/korvane");
        QFile builtin(root + "/share/korvane/builtin.classes");
        if (!builtin.open(QIODevice::WriteOnly)) abort();
        builtin.write("class \"Volume header\" {\nmatch volume header\nlocked\n}\n");
        builtin.close();
        bytes = generatedClassSet(10000);
        chosen = root + "/generated.classes";
        QFile file(chosen);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) abort();
        JTBundle::mainBundle().setBundlePath(root);
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

void BM_LoadClassSet(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state) {
        auto engine = QVClassificationEngine::classificationEngineFromFile(f.chosen);
        // The 10000 generated classes plus the fixture's built-in one; a partial load must not
        // pass as a fast one.
        if (!engine || engine->classes().size() != 10001) {
            state.SkipWithError("the generated set did not load");
            break;
        }
        benchmark::DoNotOptimize(engine.get());
    }
    state.counters["lines"] = double(f.bytes.count('\n'));
    state.SetBytesProcessed(int64_t(state.iterations()) * f.bytes.size());
}
BENCHMARK(BM_LoadClassSet)->Unit(benchmark::kMillisecond);

void BM_DecodeLines(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state) {
        // Read from the file as the load does, then decode and split.
        QFile file(f.chosen);
        if (!file.open(QIODevice::ReadOnly)) abort();
        // Splitting is part of the baseline, since it makes a separate string of each line.
        const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        benchmark::DoNotOptimize(lines.size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * f.bytes.size());
}
BENCHMARK(BM_DecodeLines)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
