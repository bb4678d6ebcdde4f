#include "JTApp/JTThreadProxy.h"

#include <QtGlobal>

namespace JTThreadProxyDetail {

void detachThread(std::function<void()> function) {
    std::thread([function = std::move(function)] {
        // Nobody waits for this thread: report what escapes instead of
        // terminating the process.
        try {
            function();
        } catch (const std::exception &e) {
            qCritical("Exception on a proxy thread: %s", e.what());
        }
    }).detach();
}

} // namespace JTThreadProxyDetail
