// The one in-process back end of the disk services tests (the layer is one
// per process) and the disks on it.
#pragma once

#include "DiskServices/JTDiskArbitration.h"
#include "platform/diskarb/memory_backend.h"

#include <memory>
#include <mutex>
#include <vector>

namespace TestLayer {

inline std::mutex tableLock;
inline std::vector<JTMountEntry> table;
inline bool tableReadable = true;

// The mount table the layer reads: set by the tests.
inline void setMountTable(std::vector<JTMountEntry> entries, bool readable = true) {
    std::lock_guard<std::mutex> g(tableLock);
    table = std::move(entries);
    tableReadable = readable;
}

inline std::shared_ptr<diskarb::MemoryBackend> backend() {
    static auto b = [] {
        using namespace diskarb;
        auto m = MemoryBackend::create();
        m->add_disk("sdb", {{kDADiskDescriptionMediaNameKey, std::string("  ACME Disk Media")},
                            {kDADiskDescriptionMediaSizeKey, uint64_t(1) << 30}});
        m->add_disk("sdb1", {{kDADiskDescriptionVolumeKindKey, std::string("hfs")},
                             {kDADiskDescriptionVolumeNameKey, std::string("Data")},
                             {kDADiskDescriptionVolumeMountableKey, true},
                             {kDADiskDescriptionMediaWholeKey, false},
                             {kDADiskDescriptionMediaSizeKey, uint64_t(16065) * 100 * 512 + 300},
                             {kDADiskDescriptionMediaBlockSizeKey, uint64_t(512)}});
        JTDiskArbitration::setBackend(m);
        JTDiskArbitration::instance()->setMountTableSource(
            []() -> std::optional<std::vector<JTMountEntry>> {
                std::lock_guard<std::mutex> g(tableLock);
                if (!tableReadable) return std::nullopt;
                return table;
            });
        return m;
    }();
    return b;
}

// Waits until the "Disk Arbitration" thread has handled what came before.
inline void settle() {
    backend()->settle();
}

} // namespace TestLayer
