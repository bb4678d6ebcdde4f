/*
 * Lets class objects be found by name: each enters itself in a mutex-guarded table when
 * constructed and leaves it when destroyed.
 */
#include "libpart/PartClass.h"

#include <QHash>
#include <mutex>

namespace {
std::mutex &registryLock() {
    static std::mutex m;
    return m;
}
QHash<QString, const JTClass *> &registry() {
    // Never freed, so class objects destroyed during static teardown can still reach it.
    static auto *r = new QHash<QString, const JTClass *>;
    return *r;
}
} // namespace

JTClass::JTClass(const QString &name, const JTClass *superclass)
    : name_(name), superclass_(superclass) {
    std::lock_guard lock(registryLock());
    registry().insert(name, this);
}

JTClass::~JTClass() {
    std::lock_guard lock(registryLock());
    // A later class of the same name takes over the entry, which the older one's destructor must
    // then leave alone.
    if (registry().value(name_) == this) registry().remove(name_);
}

bool JTClass::isSubclassOfClass(const JTClass *other) const {
    for (const JTClass *c = this; c; c = c->superclass_)
        if (c == other) return true;
    return false;
}

const JTClass *JTClass::classNamed(const QString &name) {
    std::lock_guard lock(registryLock());
    return registry().value(name, nullptr);
}
