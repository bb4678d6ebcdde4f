// User defaults over QSettings (organisation "Veltrane", application
// "Korvane"). Three domains, searched in this order: the arguments the
// program was started with ("-key value"), the stored values, the
// registered defaults. A stored or argument value whose type cannot stand
// for the registered value's type is passed over for the registered one.
#pragma once

#include <QSet>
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
    QVariantMap registeredDefaults() const;

    // The argument domain from the program's arguments (without the program
    // name): each "-key value" pair, the value read as one XML property-list
    // element when it begins with "<" ("-snapshotMode '<true/>'"), else
    // taken as a string. A key without a value, or a value that begins
    // with "<" but is no property list, is ignored with a log line. Replaces
    // the domain; never stored.
    void setArgumentDomainFromArguments(const QStringList &arguments);
    QVariantMap argumentDomain() const;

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
    // The value the getters see; the caller holds the lock.
    QVariant lookUp(const QString &key) const;

    mutable std::mutex mutex_;
    QVariantMap arguments_;
    mutable QSet<QString> wrongTypeLogged_;
    std::unique_ptr<QSettings> settings_;
    QVariantMap registered_;
};
