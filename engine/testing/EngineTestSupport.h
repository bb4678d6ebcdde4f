// What the engine and controller tests share beyond the volume model's test
// support: the in-process disk arbitration back end.
#pragma once

#include "volume/testing/VolumeTestSupport.h"

#include <chrono>
#include <functional>
#include <memory>

namespace diskarb {
class MemoryBackend;
}

namespace engine_test {

// The volume model's helpers (holders, image patches) under this name too.
using namespace volume_test;

// The in-process disk arbitration back end of this test program, set before
// the first controller makes its client: disks "sdx" and "sdx1", images as
// attached. Its mount table lists every disk the back end has mounted, at a
// folder of its own that exists.
std::shared_ptr<diskarb::MemoryBackend> diskBackend();

// How long a test waits for the worker before it calls the wait failed.
// Only a hung job reaches it: the wait itself ends as soon as the job does,
// and on a loaded machine a job of these tests may take many times its idle
// time. Below ctest's limit of a test (300 s), so that the test says what
// it was waiting for instead of being killed.
inline constexpr std::chrono::seconds kWorkerWaitBound{240};
// Asks `done` until it holds or `bound` has passed; answers its last answer.
bool waitUntil(const std::function<bool()> &done,
               std::chrono::steady_clock::duration bound = kWorkerWaitBound);

} // namespace engine_test
