/*
 * Looks up or creates the shared entry for a URL through a process-wide map of weak pointers
 * guarded by one mutex. Each entry guards its own URL and image with a second mutex, so reading an
 * icon does not wait for lookups. Releasing the last reference runs the destructor, which takes
 * the map entry out again.
 */
#include "InterfaceKit/JTMediaIcon.h"

#include <QHash>

#include <unordered_map>

namespace {
// The live representatives by URL, not kept alive by the registry: one
// leaves it as it is freed.
std::mutex gRegistryLock;
std::unordered_map<QString, std::weak_ptr<JTMediaIcon>> *gRegistry = nullptr;
} // namespace

std::shared_ptr<JTMediaIcon> JTMediaIcon::mediaIconWithURL(const QUrl &url) {
    // Built before the lock is taken and dropped if a live entry turns up; a dropped one has
    // masterCopy_ false, so its destructor leaves the registry alone.
    auto candidate = std::make_shared<JTMediaIcon>(url);
    std::lock_guard<std::mutex> g(gRegistryLock);
    if (!gRegistry) gRegistry = new std::unordered_map<QString, std::weak_ptr<JTMediaIcon>>();
    auto &slot = (*gRegistry)[url.toString()];
    if (auto existing = slot.lock()) return existing;
    candidate->masterCopy_ = true;
    slot = candidate;
    return candidate;
}

JTMediaIcon::~JTMediaIcon() {
    if (!masterCopy_) return;
    std::lock_guard<std::mutex> g(gRegistryLock);
    auto it = gRegistry->find(url_.toString());
    // A newer representative may already stand for the URL: leave it.
    if (it != gRegistry->end() && it->second.expired()) gRegistry->erase(it);
}

QImage JTMediaIcon::sized32By32(const QImage &image) {
    if (image.isNull() || image.size() == QSize(32, 32)) return image;
    // A 64x32 image becomes 32x16: the longer side is fitted and nothing is padded.
    return image.scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

QUrl JTMediaIcon::url() const {
    std::lock_guard<std::mutex> g(lock_);
    return url_;
}

void JTMediaIcon::setUrl(const QUrl &url) {
    std::lock_guard<std::mutex> g(lock_);
    url_ = url;
}

QImage JTMediaIcon::icon() const {
    std::lock_guard<std::mutex> g(lock_);
    return icon_;
}

void JTMediaIcon::setIcon(const QImage &icon) {
    std::lock_guard<std::mutex> g(lock_);
    icon_ = icon;
}

size_t JTMediaIcon::hash() const {
    return qHash(url());
}

bool JTMediaIcon::isEqual(const JTMediaIcon *other) const {
    return other && (other == this || other->url() == url());
}
