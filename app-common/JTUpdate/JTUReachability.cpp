/*
 * Answers whether a host can be reached by looking at the local network interfaces; the host
 * itself is not contacted. makeReachability() and makeDialUpConnection() ask an installed factory
 * first, so callers can supply their own objects. Without one, LinuxReachability polls
 * linuxFlagsForHost() and reports changes.
 */
#include "JTUReachability.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <QTimer>

namespace JTUReachabilitySystem {

namespace {

// Held in a function-local static, so it exists on first use, whatever the order of static
// initialization.
ReachabilityFactory &reachabilityFactory() {
    static ReachabilityFactory factory;
    return factory;
}

DialUpFactory &dialUpFactory() {
    static DialUpFactory factory;
    return factory;
}

// An address is parsed from the text without a name lookup; a host name gives a null address and
// counts as not loopback.
bool isLoopbackHost(const QString &host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// Interfaces come and go rarely; a slow poll is enough to notice them.
class LinuxReachability : public JTUReachability {
  public:
    explicit LinuxReachability(const QString &host) : host_(host) {}

    bool getFlags(uint32_t &flags) override {
        flags = linuxFlagsForHost(host_);
        return true;
    }

    bool setCallback(Callback callback) override {
        callback_ = std::move(callback);
        // Taken before the timer starts, so the callback hears of later changes and not of the
        // present state. The timer needs a running event loop.
        last_ = linuxFlagsForHost(host_);
        timer_.setInterval(5000);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const uint32_t now = linuxFlagsForHost(host_);
            if (now == last_) return;
            last_ = now;
            if (callback_) callback_(now);
        });
        timer_.start();
        return true;
    }

  private:
    QString host_;
    Callback callback_;
    uint32_t last_ = 0;
    QTimer timer_;
};

} // namespace

uint32_t linuxFlagsForHost(const QString &host) {
    if (isLoopbackHost(host)) return JTUReachabilityFlags::Reachable;
    for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces()) {
        const auto flags = iface.flags();
        // One interface that is up, is not loopback and has an address is enough.
        if (!(flags & QNetworkInterface::IsUp) || (flags & QNetworkInterface::IsLoopBack)) continue;
        if (!iface.addressEntries().isEmpty()) return JTUReachabilityFlags::Reachable;
    }
    return 0;
}

std::unique_ptr<JTUReachability> makeReachability(const QString &host) {
    // The factory comes before the test for an empty host and so has to deal with one itself.
    if (reachabilityFactory()) return reachabilityFactory()(host);
    if (host.isEmpty()) return nullptr;
    return std::make_unique<LinuxReachability>(host);
}

std::unique_ptr<JTUDialUpConnection> makeDialUpConnection() {
    // Linux has no dial-up service of its own.
    return dialUpFactory() ? dialUpFactory()() : nullptr;
}

void setReachabilityFactory(ReachabilityFactory factory) {
    reachabilityFactory() = std::move(factory);
}

void setDialUpFactory(DialUpFactory factory) {
    dialUpFactory() = std::move(factory);
}

} // namespace JTUReachabilitySystem
