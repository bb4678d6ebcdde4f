/*
 * Supplies one in-memory disk arbitration back end for the whole process, along with a polling
 * wait. diskBackend() registers its disks, installs the back end and then gives the shared
 * arbitration object a mount table that is worked out from the back end's current state at each
 * query.
 */
#include "engine/testing/EngineTestSupport.h"

#include "DiskServices/JTDiskArbitration.h"
#include "platform/diskarb/memory_backend.h"

#include <cstdlib>
#include <sys/stat.h>
#include <thread>

namespace engine_test {

std::shared_ptr<diskarb::MemoryBackend> diskBackend() {
    static auto b = [] {
        using namespace diskarb;
        auto m = MemoryBackend::create();
        m->add_disk("sdx", {{kDADiskDescriptionMediaSizeKey, uint64_t(1) << 30}});
        m->add_disk("sdx1", {{kDADiskDescriptionVolumeKindKey, std::string("hfs")},
                             {kDADiskDescriptionVolumeMountableKey, true},
                             {kDADiskDescriptionMediaWholeKey, false},
                             {kDADiskDescriptionMediaSizeKey, uint64_t(1) << 29}});
        // Must come before instance() below, so that the shared object finds this back end in
        // place.
        JTDiskArbitration::setBackend(m);
        // A mounted disk of the back end is mounted at a real folder, so
        // that the controller finds its mount point.
        static const std::string root = [] {
            // mkdtemp() writes into its argument, so this has to be an array and not a literal.
            char pattern[] = "/tmp/engine-mounts-XXXXXX";
            const char *made = mkdtemp(pattern);
            return std::string(made ? made : "/tmp");
        }();
        std::weak_ptr<MemoryBackend> weak = m;
        JTDiskArbitration::instance()->setMountTableSource(
            [weak]() -> std::optional<std::vector<JTMountEntry>> {
                std::vector<JTMountEntry> out;
                auto backend = weak.lock();
                if (!backend) return out;
                for (const auto &name : backend->disk_names()) {
                    auto d = backend->describe(name);
                    // Only whether the volume path is empty matters, not its value: "sdx1" with
                    // the path "/Volumes/sdx1" is listed at root + "/sdx1".
                    if (!d || desc_string(*d, kDADiskDescriptionVolumePathKey).empty()) continue;
                    const std::string at = root + "/" + name;
                    mkdir(at.c_str(), 0755);
                    out.push_back(
                        {QString::fromStdString("/dev/" + name), QString::fromStdString(at), 0});
                }
                return out;
            });
        return m;
    }();
    return b;
}

// Asks once more at the deadline, so a condition met during the last sleep still counts; `done`
// must bear being called many times.
bool waitUntil(const std::function<bool()> &done, std::chrono::steady_clock::duration bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace engine_test
