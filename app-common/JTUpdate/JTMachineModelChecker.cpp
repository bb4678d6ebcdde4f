#include "JTMachineModelChecker.h"

#include <QFile>
#include <regex.h>

QString JTMachineModelChecker::modelPath() {
    return QStringLiteral("/sys/class/dmi/id/product_name");
}

const QString &JTMachineModelChecker::machine() {
    // The model does not change while we run: read it once per process, as
    // every feed entry with exclusions asks a new checker.
    static const QString model = [] {
        QFile file(modelPath());
        QByteArray bytes;
        if (file.open(QIODevice::ReadOnly)) bytes = file.read(64);
        if (bytes.endsWith('\n')) bytes.chop(1);
        if (bytes.size() > 63) bytes.truncate(63);
        return QString::fromUtf8(bytes);
    }();
    if (!machine_) machine_ = model;
    return *machine_;
}

namespace {

// glibc compiles "+" and bounded repetition by copying the repeated part, so
// nested repetition such as "(a{999}){999}" or "a++++++++..." takes memory
// and time without end. Patterns whose repetition factors (2 for "+", the
// largest count for braces) multiply past the limit are refused like bad
// ones; real model patterns stay far below it.
bool repetitionWithinBounds(const QByteArray &pattern) {
    constexpr long long limit = 4096;
    long long product = 1;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '+') {
            product *= 2;
            if (product > limit) return false;
            continue;
        }
        if (pattern[i] != '{') continue;
        long long largest = 0, number = 0;
        for (++i; i < pattern.size() && pattern[i] != '}'; ++i) {
            if (pattern[i] >= '0' && pattern[i] <= '9') {
                number = std::min<long long>(number * 10 + (pattern[i] - '0'), limit + 1);
                largest = std::max(largest, number);
            } else {
                number = 0;
            }
        }
        product *= std::max<long long>(largest, 1);
        if (product > limit) return false;
    }
    return true;
}

} // namespace

bool JTMachineModelChecker::isMachineInModelsDefaultingTo(const QString &model,
                                                          const QStringList &models,
                                                          bool defaultValue) {
    const QByteArray text = model.toUtf8();
    for (const QString &entry : models) {
        const bool negated = entry.startsWith(QLatin1Char('!'));
        const QByteArray pattern = (negated ? entry.mid(1) : entry).toUtf8();
        regex_t re;
        if (pattern.contains('\0') || !repetitionWithinBounds(pattern) ||
            regcomp(&re, pattern.constData(), REG_EXTENDED | REG_NOSUB) != 0) {
            qWarning("Bad reg. expr. for model: %s!", pattern.constData());
            continue;
        }
        const bool matches = regexec(&re, text.constData(), 0, nullptr, 0) == 0;
        regfree(&re);
        if (matches) return !negated;
    }
    return defaultValue;
}
