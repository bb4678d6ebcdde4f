/*
 * Builds trees of shared property nodes and looks values up in them by key. The typed factories
 * fix only the type label and the variant's type, then go through the general factory. The two
 * helpers at the end work on plain variant maps, not on the tree.
 */
#include "libpart/HVProperty.h"

#include <QStringList>

HVProperty::HVProperty(HVKey key, const QString &name, const QString &type, const QVariant &value,
                       const HVPropertyList &children)
    : key_(key), name_(name), type_(type), value_(value), children_(children) {}

HVPropertyPtr HVProperty::propertyWithKey(HVKey key, const QString &name, const QString &type,
                                          const QVariant &value, const HVPropertyList &children) {
    return std::make_shared<HVProperty>(key, name, type, value, children);
}

HVPropertyPtr HVProperty::boolPropertyWithKey(HVKey key, const QString &name, bool value) {
    return propertyWithKey(key, name, QStringLiteral("Boolean"), QVariant(value));
}

HVPropertyPtr HVProperty::flagsPropertyWithKey(HVKey key, const QString &name, uint32_t value,
                                               const HVPropertyList &children) {
    return propertyWithKey(key, name, QStringLiteral("Flags"), QVariant::fromValue(value),
                           children);
}

HVPropertyPtr HVProperty::sizePropertyWithKey(HVKey key, const QString &name, uint64_t value) {
    // The explicit qulonglong fixes the stored meta type, because uint64_t is unsigned long on
    // some platforms.
    return propertyWithKey(key, name, QStringLiteral("Size (Bytes)"),
                           QVariant::fromValue<qulonglong>(value));
}

// Shallow: the copy gets its own list, but the child nodes in it are shared with the original.
HVPropertyPtr HVProperty::copy() const {
    return std::make_shared<HVProperty>(key_, name_, type_, value_, children_);
}

QString HVProperty::description() const {
    QStringList kids;
    for (const auto &c : children_) kids << c->description();
    // A single arg call fills these places in one pass, so a "%1" inside a name or value is not
    // expanded.
    return QStringLiteral("HVProperty %1 <%2: name %3, type %4, value %5> { %6 }")
        .arg(QString::asprintf("%p", static_cast<const void *>(this)),
             key_ ? *key_ : QStringLiteral("(null)"), name_, type_, value_.toString(),
             kids.join(QStringLiteral(", ")));
}

// Searches depth first, parent before children: with duplicate keys, a match below the first entry
// wins over the second entry itself.
HVPropertyPtr HVFindPropertyObject(const HVPropertyList &properties, HVKey key) {
    for (const auto &p : properties) {
        if (!p) continue;
        if (p->key() == key) return p;
        if (!p->children().isEmpty())
            if (auto found = HVFindPropertyObject(p->children(), key)) return found;
    }
    return nullptr;
}

// An invalid variant means either no match or a match whose own value is invalid.
QVariant HVFindProperty(const HVPropertyList &properties, HVKey key) {
    HVPropertyPtr p = HVFindPropertyObject(properties, key);
    return p ? p->value() : QVariant();
}

namespace HVExtensions {
bool boolForKey(const QVariantMap &dictionary, const QString &key) {
    auto it = dictionary.constFind(key);
    return it != dictionary.constEnd() && it->toBool();
}
} // namespace HVExtensions

namespace JTAddToDictionary {
// An invalid value leaves an entry already under the key untouched.
void addToDictionaryWithKey(const QVariant &value, QVariantMap &dictionary, const QString &key) {
    if (value.isValid()) dictionary.insert(key, value);
}
} // namespace JTAddToDictionary
