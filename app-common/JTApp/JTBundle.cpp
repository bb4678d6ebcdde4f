#include "JTApp/JTBundle.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <mutex>

namespace {
std::mutex &bundleMutex() {
    static std::mutex m;
    return m;
}
} // namespace

JTBundle &JTBundle::mainBundle() {
    static JTBundle bundle([] {
        const QString programFolder = QCoreApplication::instance()
                                          ? QCoreApplication::applicationDirPath()
                                          : QDir::currentPath();
        return QDir::cleanPath(programFolder + QStringLiteral("/.."));
    }());
    return bundle;
}

QString JTBundle::bundlePath() const {
    std::lock_guard lock(bundleMutex());
    return bundlePath_;
}

QString JTBundle::builtInPlugInsPath() const {
    return bundlePath() + QStringLiteral("/lib/plugins");
}

QString JTBundle::resourcePath() const {
    return bundlePath() + QStringLiteral("/share/korvane");
}

QString JTBundle::pathForResourceOfType(const QString &name, const QString &type) const {
    if (name.isEmpty()) return QString();
    const QString file = type.isEmpty() ? name : name + QLatin1Char('.') + type;
    const QString path = resourcePath() + QLatin1Char('/') + file;
    return QFileInfo(path).isFile() ? path : QString();
}

void JTBundle::setBundlePath(const QString &path) {
    std::lock_guard lock(bundleMutex());
    bundlePath_ = path;
}
