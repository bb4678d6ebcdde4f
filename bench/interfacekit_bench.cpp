// The interface kit's text work against Qt's own, in one run:
// - formatting a million byte counts with the automatic unit and grouping
//   ("1,234 bytes", "1.50 KB") against QLocale::toString of the same values
//   as doubles with 2 decimals;
// - the character buffer's getLine over 64 MiB of short lines fed in 4 KiB
//   chunks against QTextStream::readLine over the same bytes.
#include "InterfaceKit/JTCharacterBuffer.h"
#include "InterfaceKit/JTUnitFormatter.h"

#include <QByteArray>
#include <QIODevice>
#include <QLocale>
#include <QTextStream>
#include <benchmark/benchmark.h>
#include <random>

namespace {

constexpr int valueCount = 1000000;
constexpr qsizetype textSize = 64 * 1024 * 1024;
constexpr qsizetype pieceSize = 4096;

const std::vector<uint64_t> &values() {
    static const std::vector<uint64_t> v = [] {
        std::vector<uint64_t> out(valueCount);
        std::mt19937_64 random(42);
        // Sizes of every magnitude, from bytes to terabytes.
        for (uint64_t &x : out) x = random() >> (random() % 64);
        return out;
    }();
    return v;
}

const QByteArray &lines() {
    static const QByteArray text = [] {
        QByteArray t;
        t.reserve(textSize + 64);
        for (int k = 0; t.size() < textSize; ++k) t += "line " + QByteArray::number(k) + ": ok\n";
        return t;
    }();
    return text;
}

void BM_UnitFormatterAutomatic(benchmark::State &state) {
    JTUnitFormatter formatter;
    formatter.setUnitInformation(JTUnitChooser::standardUnitInformationWithIECUnits(false));
    formatter.setUnit(JTUnitAuto);
    for (auto _ : state)
        for (uint64_t v : values()) {
            const QString text = formatter.stringForObjectValue(QVariant::fromValue(v));
            benchmark::DoNotOptimize(text.constData());
        }
    state.SetItemsProcessed(state.iterations() * valueCount);
}
BENCHMARK(BM_UnitFormatterAutomatic)->Unit(benchmark::kMillisecond);

void BM_QLocaleToStringDouble(benchmark::State &state) {
    for (auto _ : state)
        for (uint64_t v : values()) {
            const QString text = QLocale().toString(double(v), 'f', 2);
            benchmark::DoNotOptimize(text.constData());
        }
    state.SetItemsProcessed(state.iterations() * valueCount);
}
BENCHMARK(BM_QLocaleToStringDouble)->Unit(benchmark::kMillisecond);

void BM_CharacterBufferGetLine(benchmark::State &state) {
    const QByteArray &text = lines();
    for (auto _ : state) {
        JTCharacterBuffer buffer;
        qsizetype count = 0;
        for (qsizetype at = 0; at < text.size(); at += pieceSize) {
            buffer.putBytesLength(text.constData() + at, qMin(pieceSize, text.size() - at));
            while (auto line = buffer.getLine()) count += line->size();
        }
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_CharacterBufferGetLine)->Unit(benchmark::kMillisecond);

void BM_QTextStreamReadLine(benchmark::State &state) {
    QByteArray text = lines();
    for (auto _ : state) {
        QTextStream stream(&text, QIODevice::ReadOnly);
        qsizetype count = 0;
        while (!stream.atEnd()) count += stream.readLine().size();
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_QTextStreamReadLine)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
