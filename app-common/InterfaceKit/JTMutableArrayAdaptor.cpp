/*
 * Presents an array stored by value as a mutable one: an edit reads the array through target_,
 * checks the index, changes the copy and writes it back whole. After the write, the indexes held
 * by the dictionary adaptors in adaptors_ are shifted or detached to match the new array. An edit
 * through an attached adaptor comes back in as a replacement of its element. The key-path store
 * does the same read, copy and write for nested dictionaries.
 */
#include "InterfaceKit/JTMutableArrayAdaptor.h"

#include "JTApp/JTException.h"
#include "JTApp/JTUserDefaults.h"

#include <QStringList>

namespace {

QVariant valueAt(const QVariant &root, QStringList components) {
    QVariant value = root;
    // A missing key makes the next toMap() empty, so the walk ends in an invalid QVariant instead
    // of failing.
    for (const QString &key : components) value = value.toMap().value(key);
    return value;
}

// The root with the value put at the path below it.
QVariant withValueAt(const QVariant &root, QStringList components, const QVariant &value) {
    if (components.isEmpty()) return value;
    QVariantMap map = root.toMap();
    const QString key = components.takeFirst();
    // With root {a: 1}, path b.c and value 2 the result is {a: 1, b: {c: 2}}: siblings are kept
    // and missing levels are made.
    map.insert(key, withValueAt(map.value(key), components, value));
    return map;
}

} // namespace

QVariant JTUserDefaultsKeyPathStore::valueForKeyPath(const QString &keyPath) const {
    QStringList components = keyPath.split(u'.');
    const QString key = components.takeFirst();
    return valueAt(defaults_.objectForKey(key), components);
}

void JTUserDefaultsKeyPathStore::setValueForKeyPath(const QVariant &value, const QString &keyPath) {
    QStringList components = keyPath.split(u'.');
    const QString key = components.takeFirst();
    defaults_.setObjectForKey(withValueAt(defaults_.objectForKey(key), components, value), key);
}

std::shared_ptr<JTMutableArrayAdaptor>
JTMutableArrayAdaptor::adaptorWithTargetKeyPath(std::shared_ptr<JTKeyPathStore> target,
                                                const QString &keyPath) {
    return std::shared_ptr<JTMutableArrayAdaptor>(
        new JTMutableArrayAdaptor(std::move(target), keyPath));
}

QVariantList JTMutableArrayAdaptor::array() const {
    return target_->valueForKeyPath(keyPath_).toList();
}

void JTMutableArrayAdaptor::checkIndex(qsizetype index, qsizetype limit) const {
    // The limit is exclusive: lookup and removal pass the size, insertion the size plus one so
    // that appending is allowed. On an empty array removeLastObject arrives here with -1 and
    // throws.
    if (index < 0 || index >= limit)
        throw JTException(QStringLiteral("NSRangeException"),
                          QStringLiteral("index %1 beyond bounds [0 .. %2] of %3")
                              .arg(index)
                              .arg(limit - 1)
                              .arg(keyPath_));
}

qsizetype JTMutableArrayAdaptor::count() const {
    return array().size();
}

JTMutableArrayAdaptor::Element JTMutableArrayAdaptor::objectAtIndex(qsizetype index) {
    const QVariantList list = array();
    checkIndex(index, list.size());
    const QVariant &element = list[index];
    if (element.typeId() != QMetaType::QVariantMap) return element;
    auto adaptor =
        std::make_shared<JTMutableDictInArrayAdaptor>(element.toMap(), shared_from_this(), index);
    // The raw pointer stays valid because the adaptor holds a strong reference to this array and
    // takes itself out in its destructor. Two lookups of one index give two adaptors, each with
    // its own copy of the dictionary.
    adaptors_.insert(adaptor.get());
    return adaptor;
}

void JTMutableArrayAdaptor::insertObjectAtIndex(const QVariant &object, qsizetype index) {
    QVariantList list = array();
    checkIndex(index, list.size() + 1);
    list.insert(index, object);
    target_->setValueForKeyPath(list, keyPath_);
    // Inserting at 1 turns indexes 1 and 2 into 2 and 3 and leaves 0 alone. Raising notFound would
    // make a detached adaptor look attached, so those are skipped.
    for (JTMutableDictInArrayAdaptor *adaptor : adaptors_)
        if (!adaptor->isDetached() && adaptor->arrayIndex() >= uint64_t(index))
            adaptor->setArrayIndex(adaptor->arrayIndex() + 1);
}

void JTMutableArrayAdaptor::removeObjectAtIndex(qsizetype index) {
    QVariantList list = array();
    checkIndex(index, list.size());
    list.removeAt(index);
    target_->setValueForKeyPath(list, keyPath_);
    for (JTMutableDictInArrayAdaptor *adaptor : adaptors_) {
        // notFound is greater than the index removed, so without this test the shift below would
        // lower it.
        if (adaptor->isDetached()) continue;
        if (adaptor->arrayIndex() > uint64_t(index))
            adaptor->setArrayIndex(adaptor->arrayIndex() - 1);
        else if (adaptor->arrayIndex() == uint64_t(index))
            adaptor->setArrayIndex(JTMutableDictInArrayAdaptor::notFound);
    }
}

void JTMutableArrayAdaptor::replaceObjectAtIndexWithObject(qsizetype index,
                                                           const QVariant &object) {
    QVariantList list = array();
    checkIndex(index, list.size());
    list[index] = object;
    target_->setValueForKeyPath(list, keyPath_);
    for (JTMutableDictInArrayAdaptor *adaptor : adaptors_)
        if (adaptor->arrayIndex() == uint64_t(index))
            adaptor->setArrayIndex(JTMutableDictInArrayAdaptor::notFound);
}

void JTMutableArrayAdaptor::mutableDictionaryAdaptorWillDie(JTMutableDictInArrayAdaptor *adaptor) {
    adaptors_.erase(adaptor);
}

JTMutableDictInArrayAdaptor::~JTMutableDictInArrayAdaptor() {
    array_->mutableDictionaryAdaptorWillDie(this);
}

void JTMutableDictInArrayAdaptor::setObjectForKey(const QVariant &object, const QString &key) {
    dict_.insert(key, object);
    // The replacement sets arrayIndex_ to notFound, so a second call changes dict_ alone and
    // stores nothing.
    if (!isDetached()) array_->replaceObjectAtIndexWithObject(qsizetype(arrayIndex_), dict_);
}
