// What the engine and controller tests share beyond the volume model's test
// support: the in-process disk arbitration back end.
#pragma once

#include "volume/testing/VolumeTestSupport.h"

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

} // namespace engine_test
