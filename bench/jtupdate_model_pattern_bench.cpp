// Machine-model patterns: our matcher against glibc's regcomp/regexec on an
// ordinary pattern list, and our matcher on the costliest patterns it accepts.
#include "JTUpdate/JTModelPattern.h"

#include <benchmark/benchmark.h>
#include <regex.h>

namespace {

const QString model = QStringLiteral("MacBookPro11,1");
const char *const ordinary[] = {"^PowerMac", "^iMac[0-4],", "^MacBookPro[0-9]+,[0-9]{1,2}$"};

void BM_ModelPatternOrdinary(benchmark::State &state) {
    for (auto _ : state)
        for (const char *p : ordinary) {
            const std::optional<JTModelPattern> compiled =
                JTModelPattern::compile(QString::fromUtf8(p));
            benchmark::DoNotOptimize(compiled && compiled->search(model));
        }
}

void BM_ModelPatternOrdinaryGlibc(benchmark::State &state) {
    const QByteArray text = model.toUtf8();
    for (auto _ : state)
        for (const char *p : ordinary) {
            regex_t re;
            if (regcomp(&re, p, REG_EXTENDED | REG_NOSUB) != 0) continue;
            benchmark::DoNotOptimize(regexec(&re, text.constData(), 0, nullptr, 0));
            regfree(&re);
        }
}

// Near the program-size limit, searched in a 63-character model that never
// matches: the most one short pattern can cost.
void BM_ModelPatternWorst(benchmark::State &state) {
    const QString zs(63, QLatin1Char('z'));
    const QString pattern = QStringLiteral("(z*|y*){100}q");
    for (auto _ : state) {
        const std::optional<JTModelPattern> compiled = JTModelPattern::compile(pattern);
        benchmark::DoNotOptimize(compiled && compiled->search(zs));
    }
    state.counters["patternBytes"] = double(pattern.size());
}

BENCHMARK(BM_ModelPatternOrdinary)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ModelPatternOrdinaryGlibc)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ModelPatternWorst)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
