// Notifications by name: observers register for a name (and optionally one
// sender) and are called synchronously on the posting thread.
#pragma once

#include <QString>
#include <QVariantMap>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

struct JTNotification {
    QString name;
    const void *object = nullptr; // the sender, compared by identity
    QVariantMap userInfo;
};

class JTNotificationCenter {
  public:
    using Observer = std::function<void(const JTNotification &)>;
    using Token = std::uint64_t;

    static JTNotificationCenter &defaultCenter();

    // An empty name observes every name; a null object every sender.
    Token addObserverForName(const QString &name, const void *object, Observer observer);
    void removeObserver(Token token);

    void postNotification(const JTNotification &notification);
    void postNotificationName(const QString &name, const void *object = nullptr,
                              const QVariantMap &userInfo = {});

  private:
    struct Entry {
        Token token;
        QString name;
        const void *object;
        std::shared_ptr<Observer> observer;
    };

    std::mutex mutex_;
    std::vector<Entry> entries_;
    Token nextToken_ = 1;
};
