/*
 * Finds the application's folder and the resources in it, and looks up texts in property-list
 * string tables. The other paths are built from bundlePath() at each call, so a folder given to
 * setBundlePath counts from the next lookup on. One mutex shared by all instances guards the
 * stored path and is held just while the path is copied or assigned.
 */
#include "JTApp/JTBundle.h"

#include "JTApp/utils/utils.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <mutex>

namespace {
std::mutex &bundleMutex() {
    static std::mutex m;
    return m;
}
} // namespace

JTBundle &JTBundle::mainBundle() {
    // Worked out once, at the first call: "/opt/app/bin" gives "/opt/app". Without an application
    // object by then, the parent of the working directory is taken and kept.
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
    // A folder of that name does not count as a resource.
    return QFileInfo(path).isFile() ? path : QString();
}

void JTBundle::setBundlePath(const QString &path) {
    std::lock_guard lock(bundleMutex());
    bundlePath_ = path;
}

QString JTBundle::localizedStringForKeyValueTable(const QString &key, const QString &value,
                                                  const QString &table) const {
    const QString fallback = value.isEmpty() ? key : value;
    const QString path = pathForResourceOfType(table, QStringLiteral("strings"));
    if (path.isEmpty()) return fallback;
    // The table is read and parsed anew at each call, so changes to the file show at once.
    plist_t root = plist_from_file(QFile::encodeName(path).constData());
    QString answer = fallback;
    if (root && plist_get_node_type(root) == PLIST_DICT) {
        plist_t item = plist_dict_get_item(root, key.toUtf8().constData());
        uint64_t length = 0;
        const char *text = item && plist_get_node_type(item) == PLIST_STRING
                               ? plist_get_string_ptr(item, &length)
                               : nullptr;
        // The text belongs to the tree, so it is copied before plist_free.
        if (text) answer = QString::fromUtf8(text, qsizetype(length));
    }
    if (root) plist_free(root);
    return answer;
}
