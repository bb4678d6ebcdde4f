// User defaults over QSettings (organisation "Veltrane", application
// "Korvane"): stored values win over the registered defaults.
#pragma once

#include <QSettings>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <memory>
#include <mutex>

// Posted after a value is set or removed, with this object as sender and the
// key under "key" in the user info.
extern const QString JTUserDefaultsDidChangeNotification;

class JTUserDefaults {
  public:
    // The user's own settings of the application.
    static JTUserDefaults &standardUserDefaults();

    JTUserDefaults();
    // Settings kept in an INI file at the given path (tests, tools).
    explicit JTUserDefaults(const QString &iniPath);

    // Values answered for keys the user has not set; not stored.
    void registerDefaults(const QVariantMap &defaults);

    QVariant objectForKey(const QString &key) const;
    QString stringForKey(const QString &key) const;
    bool boolForKey(const QString &key) const;
    qint64 integerForKey(const QString &key) const;
    double doubleForKey(const QString &key) const;
    QVariantList arrayForKey(const QString &key) const;
    QVariantMap dictionaryForKey(const QString &key) const;

    void setObjectForKey(const QVariant &value, const QString &key);
    void setBoolForKey(bool value, const QString &key) { setObjectForKey(value, key); }
    void setIntegerForKey(qint64 value, const QString &key) { setObjectForKey(value, key); }
    void setDoubleForKey(double value, const QString &key) { setObjectForKey(value, key); }
    void removeObjectForKey(const QString &key);
    bool synchronize();

  private:
    mutable std::mutex mutex_;
    std::unique_ptr<QSettings> settings_;
    QVariantMap registered_;
};
