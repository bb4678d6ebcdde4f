#include "JTMachineModelChecker.h"

#include "JTModelPattern.h"

#include <QFile>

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

bool JTMachineModelChecker::isMachineInModelsDefaultingTo(const QString &model,
                                                          const QStringList &models,
                                                          bool defaultValue) {
    for (const QString &entry : models) {
        const bool negated = entry.startsWith(QLatin1Char('!'));
        const QString pattern = negated ? entry.mid(1) : entry;
        // Our own matcher, not regcomp/regexec: glibc takes exponential time
        // or memory on some short patterns, and a feed must not stall us.
        const std::optional<JTModelPattern> compiled =
            pattern.contains(QChar(0)) ? std::nullopt : JTModelPattern::compile(pattern);
        if (!compiled) {
            qWarning("Bad reg. expr. for model: %s!", pattern.toUtf8().constData());
            continue;
        }
        if (compiled->search(model)) return !negated;
    }
    return defaultValue;
}
