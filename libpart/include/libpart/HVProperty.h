// Property trees: how partitions and the file systems inside them describe
// themselves as displayable, possibly editable values.
#pragma once

#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <cstdint>
#include <memory>

// A property key: the address of one constant string. Keys are compared by
// address; two keys with the same text are different keys.
using HVKey = const QString *;

// Declares an interned key constant with its own name as text.
#define HV_DECLARE_KEY(name)                                                                       \
    inline const QString name##Text = QStringLiteral(#name);                                       \
    inline const HVKey name = &name##Text

HV_DECLARE_KEY(kPropVolumeName);

class HVProperty;
using HVPropertyPtr = std::shared_ptr<HVProperty>;
using HVPropertyList = QList<HVPropertyPtr>;

class HVProperty {
  public:
    HVProperty(HVKey key, const QString &name, const QString &type, const QVariant &value,
               const HVPropertyList &children);

    static HVPropertyPtr propertyWithKey(HVKey key, const QString &name, const QString &type,
                                         const QVariant &value,
                                         const HVPropertyList &children = {});
    // "Boolean", a boolean value, no children.
    static HVPropertyPtr boolPropertyWithKey(HVKey key, const QString &name, bool value);
    // "Flags", an unsigned 32-bit value, with the children.
    static HVPropertyPtr flagsPropertyWithKey(HVKey key, const QString &name, uint32_t value,
                                              const HVPropertyList &children);
    // "Size (Bytes)", an unsigned 64-bit value, no children.
    static HVPropertyPtr sizePropertyWithKey(HVKey key, const QString &name, uint64_t value);

    HVKey key() const { return key_; }
    const QString &name() const { return name_; }
    const QString &type() const { return type_; }
    const QVariant &value() const { return value_; }
    void setValue(const QVariant &value) { value_ = value; }
    const HVPropertyList &children() const { return children_; }

    // The same five values; the children are shared.
    HVPropertyPtr copy() const;
    QString description() const;

  private:
    HVKey key_;
    QString name_;
    QString type_;
    QVariant value_;
    HVPropertyList children_;
};

// The value of the first property of the tree whose key is this very key:
// depth first, each level in order, a property's children before its next
// sibling. Null QVariant when none.
QVariant HVFindProperty(const HVPropertyList &properties, HVKey key);
// The property itself, or null.
HVPropertyPtr HVFindPropertyObject(const HVPropertyList &properties, HVKey key);

namespace HVExtensions {
// The boolean value stored under the key; false when there is none.
bool boolForKey(const QVariantMap &dictionary, const QString &key);
} // namespace HVExtensions

namespace JTAddToDictionary {
// Stores the value under the key; an absent (null) value stores nothing.
void addToDictionaryWithKey(const QVariant &value, QVariantMap &dictionary, const QString &key);
} // namespace JTAddToDictionary
