/*
 * Answers settings lookups from three layers: command-line arguments first, then the stored
 * QSettings, then the registered defaults. The typed getters all go through objectForKey, which
 * takes the mutex and calls lookUp, and then convert the result on their own copy. Writes touch
 * only the stored layer, so a key given on the command line keeps hiding whatever is set for it.
 * Each write posts a change notification after the mutex is released.
 */
#include "JTApp/JTUserDefaults.h"

#include "JTApp/JTLog.h"
#include "JTApp/JTNotificationCenter.h"
#include "JTApp/JTPropertyList.h"

const QString JTUserDefaultsDidChangeNotification =
    QStringLiteral("JTUserDefaultsDidChangeNotification");

namespace {
// Text is left out on purpose; standsFor checks separately whether a string reads as a number.
bool isNumberType(int type) {
    switch (type) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

// Whether VALUE can be read as a value of the registered value's type. INI
// files keep scalars as text, so text counts when it reads as that type.
bool standsFor(const QVariant &value, const QVariant &registered) {
    const int want = registered.typeId();
    const int have = value.typeId();
    // Containers must match in kind, since no scalar is read as a list or dictionary.
    if (want == QMetaType::QVariantList || want == QMetaType::QStringList)
        return have == QMetaType::QVariantList || have == QMetaType::QStringList;
    if (want == QMetaType::QVariantMap) return have == QMetaType::QVariantMap;
    const bool haveScalar = isNumberType(have) || have == QMetaType::QString;
    if (want == QMetaType::QString) return haveScalar;
    // A registered value of some other type, such as a date, sets no condition.
    if (!isNumberType(want)) return true;
    if (isNumberType(have)) return true;
    if (have != QMetaType::QString) return false;
    const QString s = value.toString().trimmed().toLower();
    if (want == QMetaType::Bool && (s == QLatin1String("true") || s == QLatin1String("false") ||
                                    s == QLatin1String("yes") || s == QLatin1String("no")))
        return true;
    // With a registered 5, the text "12" passes, while "abc" and empty text fail and lead back to
    // the 5.
    bool ok = false;
    s.toDouble(&ok);
    return ok;
}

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

// Works on a file of the caller's choosing, apart from the settings that standardUserDefaults
// shares.
JTUserDefaults::JTUserDefaults(const QString &iniPath)
    : settings_(std::make_unique<QSettings>(iniPath, QSettings::IniFormat)) {}

// Merges into what is already registered: a repeated key takes the new value and other keys stay.
// Nothing is written to the settings and no change is posted.
void JTUserDefaults::registerDefaults(const QVariantMap &defaults) {
    std::lock_guard lock(mutex_);
    for (auto it = defaults.begin(); it != defaults.end(); ++it) registered_.insert(it.key(), *it);
}

QVariantMap JTUserDefaults::registeredDefaults() const {
    std::lock_guard lock(mutex_);
    return registered_;
}

// Reads pairs of "-key value" and replaces the whole previous argument domain. Words without a
// leading dash, and a lone dash, are skipped where a key is expected; if a key comes twice, the
// later value wins.
void JTUserDefaults::setArgumentDomainFromArguments(const QStringList &arguments) {
    QVariantMap domain;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &word = arguments[i];
        if (word.size() < 2 || !word.startsWith(QLatin1Char('-'))) continue;
        const QString key = word.mid(1);
        if (i + 1 >= arguments.size()) {
            JTLog("Ignoring the argument -%s: it has no value", qUtf8Printable(key));
            break;
        }
        // The next word is the value even if it starts with a dash, so "-offset -5" gives offset
        // the text "-5". Advancing i keeps that word from being read as a key.
        const QString text = arguments[++i];
        // Plain words stay text, while a leading angle bracket asks for a typed value: "3" is
        // stored as a string, "<integer>3</integer>" as a qint64. An element that does not parse
        // leaves its key out, so the lower layers still answer for it.
        if (!text.trimmed().startsWith(QLatin1Char('<'))) {
            domain.insert(key, text);
            continue;
        }
        if (std::optional<QVariant> value = JTPropertyList::fromXMLElement(text))
            domain.insert(key, *value);
        else
            JTLog("Ignoring the argument -%s: \"%s\" is not a property-list value",
                  qUtf8Printable(key), qUtf8Printable(text));
    }
    // Parsing is done on a local map, so the lock covers just the swap and readers never see a
    // half-filled domain.
    std::lock_guard lock(mutex_);
    arguments_ = domain;
}

QVariantMap JTUserDefaults::argumentDomain() const {
    std::lock_guard lock(mutex_);
    return arguments_;
}

// Takes no lock itself; the caller must hold mutex_, as objectForKey does, because this reads all
// the layers and may add to wrongTypeLogged_.
QVariant JTUserDefaults::lookUp(const QString &key) const {
    const auto registered = registered_.find(key);
    QVariant value;
    if (auto it = arguments_.find(key); it != arguments_.end())
        value = *it;
    else if (settings_->contains(key))
        value = settings_->value(key);
    else
        return registered == registered_.end() ? QVariant() : *registered;
    // Without a registered value there is no type to check against, so whatever was found is
    // returned. A misfit in the argument domain falls straight to the registered value, without
    // trying the stored one.
    if (registered == registered_.end() || standsFor(value, *registered)) return value;
    // Lookups may be frequent, so a misfit is reported once per key until setObjectForKey clears
    // the mark.
    if (!wrongTypeLogged_.contains(key)) {
        wrongTypeLogged_.insert(key);
        JTLog("User default %s has a value of the wrong type; using its registered value",
              qUtf8Printable(key));
    }
    return *registered;
}

QVariant JTUserDefaults::objectForKey(const QString &key) const {
    std::lock_guard lock(mutex_);
    return lookUp(key);
}

QString JTUserDefaults::stringForKey(const QString &key) const {
    const QVariant v = objectForKey(key);
    // A key without any value yields an invalid QVariant, which does not convert and so gives a
    // null string.
    return v.canConvert<QString>() ? v.toString() : QString();
}

// INI files keep scalars as text: "true", "1" and "yes" read as true.
bool JTUserDefaults::boolForKey(const QString &key) const {
    const QVariant v = objectForKey(key);
    if (v.typeId() == QMetaType::QString) {
        const QString s = v.toString().trimmed().toLower();
        // Other text counts as true if it is a nonzero integer: "2" is true, while "0", "no" and
        // "false" come out false.
        return s == QLatin1String("true") || s == QLatin1String("yes") || s.toLongLong() != 0;
    }
    return v.toBool();
}

qint64 JTUserDefaults::integerForKey(const QString &key) const {
    const QVariant v = objectForKey(key);
    if (v.typeId() == QMetaType::QString) {
        const QString s = v.toString().trimmed();
        if (s == QLatin1String("true")) return 1;
        // Going through double accepts text with a fraction and cuts it off, so "1.9" gives 1.
        return static_cast<qint64>(s.toDouble());
    }
    return v.toLongLong();
}

double JTUserDefaults::doubleForKey(const QString &key) const {
    return objectForKey(key).toDouble();
}

QVariantList JTUserDefaults::arrayForKey(const QString &key) const {
    const QVariant v = objectForKey(key);
    // A scalar is not wrapped into a list of one; it gives an empty list, like a missing key.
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
        // An invalid QVariant removes the stored value, which lets the registered default show
        // through again.
        if (!value.isValid())
            settings_->remove(key);
        else
            settings_->setValue(key, value);
        // The new value deserves its own report if it too has the wrong type.
        wrongTypeLogged_.remove(key);
    }
    // Posted after the inner block has released the mutex, and also when the new value equals the
    // old one.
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
    // Writes pending changes to storage and also picks up changes that other processes have made
    // there.
    settings_->sync();
    return settings_->status() == QSettings::NoError;
}
