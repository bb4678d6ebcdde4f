// Fuzzes the machine-model matcher: the input's first line is a pattern, the
// rest a model. Every pattern must compile to a bounded program or be refused;
// short ASCII patterns without counts must answer as glibc's regexec does.
// Run: jtupdate_model_pattern_fuzzer -max_total_time=600 CORPUS
#include "JTUpdate/JTModelPattern.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex.h>

namespace {
bool printableAscii(const QByteArray &bytes) {
    for (const char c : bytes)
        if (c < 32 || c > 126) return false;
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype newline = bytes.indexOf('\n');
    const QByteArray pattern = newline < 0 ? bytes : bytes.left(newline);
    const QByteArray model = newline < 0 ? QByteArray() : bytes.mid(newline + 1).left(63);

    const std::optional<JTModelPattern> compiled =
        JTModelPattern::compile(QString::fromUtf8(pattern));
    if (!compiled) return 0;
    if (compiled->programSize() > JTModelPattern::kMaxProgramSize) std::abort();
    const bool ours = compiled->search(QString::fromUtf8(model));

    // glibc stays quick on small programs without counted repetition (it
    // stalls on "(^()()*()*){38}1,"); compare only there, and where both read
    // bytes alike.
    if (compiled->programSize() > 48 || pattern.contains('{') || !printableAscii(pattern) ||
        !printableAscii(model))
        return 0;
    regex_t re;
    if (regcomp(&re, pattern.constData(), REG_EXTENDED | REG_NOSUB) != 0) return 0;
    const bool theirs = regexec(&re, model.constData(), 0, nullptr, 0) == 0;
    regfree(&re);
    if (ours != theirs) std::abort();
    return 0;
}
