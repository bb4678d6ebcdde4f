// The generic cache calls over every cache kind of the library.
#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/simple_cache.h"
#include "libfsutils/testing/cache_conformance.h"
#include "libfsutils/testing/memory_device.h"
#include "libfsutils/window_cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace fsu_testing {
namespace {

// A memory device holding `bytes` at `at`.
cache_ref memory_with(const std::vector<uint8_t> &bytes, uint64_t at = 0, uint64_t tail = 0) {
    std::shared_ptr<memory_state> state;
    cache_ref c = memory_cache_create(STORE_SLOTS | SLOT_MOVE, at + bytes.size() + tail, &state);
    if (c) std::memcpy(state->data.data() + at, bytes.data(), bytes.size());
    return c;
}

// A descriptor on an unlinked temporary file holding `bytes`.
cache_ref descriptor_with(const std::vector<uint8_t> &bytes) {
    std::string path = ::testing::TempDir() + "/conformanceXXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0) return nullptr;
    unlink(path.c_str());
    if (pwrite(fd, bytes.data(), bytes.size(), 0) != ssize_t(bytes.size())) {
        close(fd);
        return nullptr;
    }
    return jt_fd_create_with_fd(fd);
}

// A chunk cache of few chunks, so that reuse and write-back really happen.
cache_ref chunks_over(cache_ref provider) {
    if (!provider) return nullptr;
    cache_ref c = simple_cache_create(provider, 3);
    cache_release(provider);
    return c;
}

const std::vector<cache_kind_case> kKinds = {
    {.name = "memory_device", .make = [](const auto &bytes) { return memory_with(bytes); }},
    {.name = "descriptor",
     .make = [](const auto &bytes) { return descriptor_with(bytes); },
     .grows = true},
    {.name = "chunk_cache_on_memory",
     .make = [](const auto &bytes) { return chunks_over(memory_with(bytes)); }},
    {.name = "chunk_cache_on_descriptor",
     .make = [](const auto &bytes) { return chunks_over(descriptor_with(bytes)); }},
    {.name = "window",
     .make =
         [](const auto &bytes) {
             cache_ref parent = memory_with(bytes, 4096, 3000);
             if (!parent) return cache_ref(nullptr);
             cache_ref w = window_cache_create(parent, 4096, bytes.size());
             cache_release(parent);
             return w;
         }},
};

FSU_INSTANTIATE_CACHE_CONFORMANCE(Kinds, kKinds);

} // namespace
} // namespace fsu_testing
