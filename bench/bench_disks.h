// The disk arbitration back end the controller benchmarks share.
#pragma once

#include "DiskServices/JTDiskArbitration.h"
#include "platform/diskarb/memory_backend.h"

#include <memory>
#include <optional>
#include <vector>

namespace bench_disks {

// The process's back end: images attached as disks, none of them mounted.
inline std::shared_ptr<diskarb::MemoryBackend> backend() {
    static auto b = [] {
        auto m = diskarb::MemoryBackend::create();
        JTDiskArbitration::setBackend(m);
        JTDiskArbitration::instance()->setMountTableSource(
            []() -> std::optional<std::vector<JTMountEntry>> {
                return std::vector<JTMountEntry>{};
            });
        return m;
    }();
    return b;
}

} // namespace bench_disks
