/*
 * Keeps a mutex-guarded list of observers and calls those that match a posted notification, in the
 * order they registered. Matching happens under the mutex but the calls come after its release, so
 * a slow observer does not block other threads from registering or posting.
 */
#include "JTApp/JTNotificationCenter.h"

#include <algorithm>

JTNotificationCenter &JTNotificationCenter::defaultCenter() {
    static JTNotificationCenter center;
    return center;
}

JTNotificationCenter::Token JTNotificationCenter::addObserverForName(const QString &name,
                                                                     const void *object,
                                                                     Observer observer) {
    std::lock_guard lock(mutex_);
    // Tokens count up and are not reissued, so removing the same one twice cannot hit a later
    // observer.
    const Token token = nextToken_++;
    entries_.push_back({token, name, object, std::make_shared<Observer>(std::move(observer))});
    return token;
}

void JTNotificationCenter::removeObserver(Token token) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [token](const Entry &e) { return e.token == token; });
}

void JTNotificationCenter::postNotification(const JTNotification &notification) {
    // Observers may add or remove observers while they run: call a snapshot.
    std::vector<std::shared_ptr<Observer>> matching;
    {
        std::lock_guard lock(mutex_);
        for (const Entry &e : entries_) {
            if (!e.name.isEmpty() && e.name != notification.name) continue;
            if (e.object && e.object != notification.object) continue;
            matching.push_back(e.observer);
        }
    }
    // The shared pointers keep the functions alive if their entries go away meanwhile, so an
    // observer removed after the snapshot still gets this notification.
    for (const auto &observer : matching) (*observer)(notification);
}

void JTNotificationCenter::postNotificationName(const QString &name, const void *object,
                                                const QVariantMap &userInfo) {
    postNotification({name, object, userInfo});
}
