// Whether the feed host can be reached, and the dial-up connection that may be
// started to reach it. The flags are the platform's reachability flags; the
// system layer answers them for Linux, tests put a fake in its place.
#pragma once

#include <QString>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <memory>

namespace JTUReachabilityFlags {
enum : uint32_t {
    Reachable = 2,
    ConnectionRequired = 4,
    ConnectionOnTraffic = 8,
    InterventionRequired = 16,
};
} // namespace JTUReachabilityFlags

// A watch of one host's reachability.
class JTUReachability {
  public:
    using Callback = std::function<void(uint32_t flags)>;
    virtual ~JTUReachability() = default;
    // The flags now; false when they cannot be read.
    virtual bool getFlags(uint32_t &flags) = 0;
    // Called on the main thread when the flags change; false when the watch
    // cannot be set up.
    virtual bool setCallback(Callback callback) = 0;
};

// A dial-up connection being started.
class JTUDialUpConnection {
  public:
    // The platform's connection statuses.
    enum Status { Invalid = 0, Disconnected = 1, Connecting = 2, Connected = 3, Disconnecting = 4 };
    using Callback = std::function<void(int status)>;
    virtual ~JTUDialUpConnection() = default;
    // Starts the connection with the user's default service; false when any
    // step fails. Statuses arrive on the main thread afterwards.
    virtual bool start(Callback callback) = 0;
};

namespace JTUReachabilitySystem {

// A watch for the host, or none when the platform cannot make one.
using ReachabilityFactory = std::function<std::unique_ptr<JTUReachability>(const QString &host)>;
// A connection with the user's default service, or none when there is none.
using DialUpFactory = std::function<std::unique_ptr<JTUDialUpConnection>()>;

std::unique_ptr<JTUReachability> makeReachability(const QString &host);
std::unique_ptr<JTUDialUpConnection> makeDialUpConnection();

// Replace the platform's layer (tests); an empty function puts it back.
void setReachabilityFactory(ReachabilityFactory factory);
void setDialUpFactory(DialUpFactory factory);

// Linux: loopback hosts are reachable; others when an interface that is up
// and not loopback has an address. Never "connection required".
uint32_t linuxFlagsForHost(const QString &host);

} // namespace JTUReachabilitySystem
