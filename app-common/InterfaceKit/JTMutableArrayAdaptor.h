// A mutable array standing for the array at a key path of a store that only
// hands out copies (the user defaults' "filesToDelete"): every change makes a
// changed copy of the whole array and stores it back. Dictionary elements
// are handed out as adaptors that write their own changes back through the
// array adaptor. Main thread only.
#pragma once

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <variant>

class JTUserDefaults;

// Where the array lives: a value read and written at a dotted key path.
class JTKeyPathStore {
  public:
    virtual ~JTKeyPathStore() = default;
    virtual QVariant valueForKeyPath(const QString &keyPath) const = 0;
    virtual void setValueForKeyPath(const QVariant &value, const QString &keyPath) = 0;
};

// The user defaults as a key-path store: the first component is the key,
// further components walk into dictionaries.
class JTUserDefaultsKeyPathStore : public JTKeyPathStore {
  public:
    explicit JTUserDefaultsKeyPathStore(JTUserDefaults &defaults) : defaults_(defaults) {}
    QVariant valueForKeyPath(const QString &keyPath) const override;
    void setValueForKeyPath(const QVariant &value, const QString &keyPath) override;

  private:
    JTUserDefaults &defaults_;
};

class JTMutableDictInArrayAdaptor;

class JTMutableArrayAdaptor : public std::enable_shared_from_this<JTMutableArrayAdaptor> {
  public:
    static std::shared_ptr<JTMutableArrayAdaptor>
    adaptorWithTargetKeyPath(std::shared_ptr<JTKeyPathStore> target, const QString &keyPath);

    // An element: a dictionary adaptor for a dictionary, the value itself
    // for anything else.
    using Element = std::variant<QVariant, std::shared_ptr<JTMutableDictInArrayAdaptor>>;

    // Every operation reads the array afresh. Indexes out of range throw
    // JTException "NSRangeException" before anything is stored.
    qsizetype count() const;
    Element objectAtIndex(qsizetype index);
    void insertObjectAtIndex(const QVariant &object, qsizetype index);
    void removeObjectAtIndex(qsizetype index);
    void replaceObjectAtIndexWithObject(qsizetype index, const QVariant &object);
    void addObject(const QVariant &object) { insertObjectAtIndex(object, count()); }
    void removeLastObject() { removeObjectAtIndex(count() - 1); }

    void mutableDictionaryAdaptorWillDie(JTMutableDictInArrayAdaptor *adaptor);

  private:
    JTMutableArrayAdaptor(std::shared_ptr<JTKeyPathStore> target, const QString &keyPath)
        : target_(std::move(target)), keyPath_(keyPath) {}
    QVariantList array() const;
    void checkIndex(qsizetype index, qsizetype limit) const;

    std::shared_ptr<JTKeyPathStore> target_;
    QString keyPath_;
    // Live dictionary adaptors; each removes itself when it goes away.
    std::set<JTMutableDictInArrayAdaptor *> adaptors_;
};

class JTMutableDictInArrayAdaptor {
  public:
    // The index of an adaptor that no longer stands for an element.
    static constexpr uint64_t notFound = std::numeric_limits<int64_t>::max();

    JTMutableDictInArrayAdaptor(const QVariantMap &dict,
                                std::shared_ptr<JTMutableArrayAdaptor> array, uint64_t index)
        : dict_(dict), array_(std::move(array)), arrayIndex_(index) {}
    ~JTMutableDictInArrayAdaptor();
    JTMutableDictInArrayAdaptor(const JTMutableDictInArrayAdaptor &) = delete;
    JTMutableDictInArrayAdaptor &operator=(const JTMutableDictInArrayAdaptor &) = delete;

    qsizetype count() const { return dict_.size(); }
    QStringList keys() const { return dict_.keys(); }
    QVariant objectForKey(const QString &key) const { return dict_.value(key); }
    uint64_t arrayIndex() const { return arrayIndex_; }
    void setArrayIndex(uint64_t index) { arrayIndex_ = index; }
    bool isDetached() const { return arrayIndex_ == notFound; }
    const QVariantMap &dictionary() const { return dict_; }

    // Changes the element; while attached the whole array is stored with
    // the changed element, which detaches this adaptor.
    void setObjectForKey(const QVariant &object, const QString &key);
    void setValueForKey(const QVariant &value, const QString &key) { setObjectForKey(value, key); }

  private:
    QVariantMap dict_;
    std::shared_ptr<JTMutableArrayAdaptor> array_;
    uint64_t arrayIndex_;
};
