#include "JTApp/JTUserDefaults.h"

#include "JTApp/JTNotificationCenter.h"

const QString JTUserDefaultsDidChangeNotification =
    QStringLiteral("JTUserDefaultsDidChangeNotification");

namespace {
// Observers run outside the lock, so they may read the defaults again.
void postChange(const JTUserDefaults *defaults, const QString &key) {
    JTNotificationCenter::defaultCenter().postNotificationName(
        JTUserDefaultsDidChangeNotification, defaults, {{QStringLiteral("key"), key}});
}
} // namespace

JTUserDefaults &JTUserDefaults::standardUserDefaults() {
    static JTUserDefaults defaults;
    return defaults;
}

JTUserDefaults::JTUserDefaults()
    : settings_(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                            QStringLiteral("Veltrane"),
                                            QStringLiteral("Korvane"))) {}

JTUserDefaults::JTUserDefaults(const QString &iniPath)
    : settings_(std::make_unique<QSettings>(iniPath, QSettings::IniFormat)) {}

void JTUserDefaults::registerDefaults(const QVariantMap &defaults) {
    std::lock_guard lock(mutex_);
    for (auto it = defaults.begin(); it != defaults.end(); ++it) registered_.insert(it.key(), *it);
}

QVariant JTUserDefaults::objectForKey(const QString &key) const {
    std::lock_guard lock(mutex_);
    if (settings_->contains(key)) return settings_->value(key);
    return registered_.value(key);
}

QString JTUserDefaults::stringForKey(const QString &key) const {
    const QVariant v = objectForKey(key);
    return v.canConvert<QString>() ? v.toString() : QString();
}

// INI files keep scalars as text: "true", "1" and "yes" read as true.
bool JTUserDefaults::boolForKey(const QString &key) const {
    const QVariant v = objectForKey(key);
    if (v.typeId() == QMetaType::QString) {
        const QString s = v.toString().trimmed().toLower();
        return s == QLatin1String("true") || s == QLatin1String("yes") || s.toLongLong() != 0;
    }
    return v.toBool();
}

qint64 JTUserDefaults::integerForKey(const QString &key) const {
    const QVariant v = objectForKey(key);
    if (v.typeId() == QMetaType::QString) {
        const QString s = v.toString().trimmed();
        if (s == QLatin1String("true")) return 1;
        return static_cast<qint64>(s.toDouble());
    }
    return v.toLongLong();
}

double JTUserDefaults::doubleForKey(const QString &key) const {
    return objectForKey(key).toDouble();
}

QVariantList JTUserDefaults::arrayForKey(const QString &key) const {
    const QVariant v = objectForKey(key);
    if (v.typeId() == QMetaType::QVariantList || v.typeId() == QMetaType::QStringList)
        return v.toList();
    return {};
}

QVariantMap JTUserDefaults::dictionaryForKey(const QString &key) const {
    const QVariant v = objectForKey(key);
    if (v.typeId() == QMetaType::QVariantMap) return v.toMap();
    return {};
}

void JTUserDefaults::setObjectForKey(const QVariant &value, const QString &key) {
    {
        std::lock_guard lock(mutex_);
        if (!value.isValid())
            settings_->remove(key);
        else
            settings_->setValue(key, value);
    }
    postChange(this, key);
}

void JTUserDefaults::removeObjectForKey(const QString &key) {
    {
        std::lock_guard lock(mutex_);
        settings_->remove(key);
    }
    postChange(this, key);
}

bool JTUserDefaults::synchronize() {
    std::lock_guard lock(mutex_);
    settings_->sync();
    return settings_->status() == QSettings::NoError;
}
