/*
 * Serves a device's bytes from a map of 64 KiB chunks through a table of cache callbacks. Reads
 * and writes from the library take the lock, pass the range check in outside and then go through
 * copy_out or copy_in. The helpers that tests call directly share those two copy loops but skip
 * the range check, the write log and the failure countdown. The state is made by
 * memory_device_create and deleted by the finalize callback.
 */
#include "fat_memory_device.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace fat_test {

namespace {

// The header has to stay the first member: a cache_ref is cast straight to this struct. The state
// sits behind a pointer because cache_create_instance is given just a byte count, so nothing would
// construct a map or a mutex placed inside.
struct MemoryDevice {
    cache_object header;
    MemoryState *state;
};

MemoryState &state_of(cache_ref c) {
    return *reinterpret_cast<MemoryDevice *>(c)->state;
}

// Works chunk by chunk: 10 bytes at offset 65530 are 6 from chunk 0 and then 4 from chunk 1. The
// lookup uses find, so reading a hole does not create its chunk. The caller holds the lock.
void copy_out(MemoryState &s, uint64_t offset, uint8_t *out, uint64_t length) {
    while (length) {
        uint64_t index = offset / MemoryState::chunk, within = offset % MemoryState::chunk;
        uint64_t n = std::min(length, MemoryState::chunk - within);
        auto it = s.chunks.find(index);
        if (it == s.chunks.end())
            std::memset(out, 0, n);
        else
            std::memcpy(out, it->second.data() + within, n);
        offset += n;
        out += n;
        length -= n;
    }
}

void copy_in(MemoryState &s, uint64_t offset, const uint8_t *in, uint64_t length) {
    while (length) {
        uint64_t index = offset / MemoryState::chunk, within = offset % MemoryState::chunk;
        uint64_t n = std::min(length, MemoryState::chunk - within);
        auto &chunk = s.chunks[index];
        // A chunk that operator[] has just created is empty. It gets its full size in zeros first,
        // so the bytes around the written part read as zeros and copy_out may take any part of it.
        if (chunk.empty()) chunk.assign(MemoryState::chunk, 0);
        std::memcpy(chunk.data() + within, in, n);
        offset += n;
        in += n;
        length -= n;
    }
}

// The length is compared with what is left after offset, because offset + length could wrap for
// huge values; after that test the sum in the next one cannot. An access past the device's end is
// refused without counting as a stray.
bool outside(MemoryState &s, uint64_t offset, uint64_t length) {
    if (offset > s.size || length > s.size - offset) return true;
    if (offset < s.allowed_start || offset + length > s.allowed_end) {
        s.strays++;
        return true;
    }
    return false;
}

int device_read(cache_ref c, uint64_t offset, void *buffer, uint64_t length) {
    MemoryState &s = state_of(c);
    std::lock_guard<std::mutex> lock(s.mutex);
    if (outside(s, offset, length)) {
        errno = EIO;
        return -1;
    }
    copy_out(s, offset, static_cast<uint8_t *>(buffer), length);
    return 0;
}

int device_write(cache_ref c, uint64_t offset, const void *buffer, uint64_t length) {
    MemoryState &s = state_of(c);
    std::lock_guard<std::mutex> lock(s.mutex);
    if (outside(s, offset, length)) {
        errno = EIO;
        return -1;
    }
    // The countdown fires once: the failing write sets it back to -1, so the writes after it
    // succeed. With 2, two writes pass and the third fails. A failed write is neither logged nor
    // stored, and one refused by outside does not use up the count.
    if (s.writes_until_failure == 0) {
        s.writes_until_failure = -1;
        errno = EIO;
        return -1;
    }
    if (s.writes_until_failure > 0) s.writes_until_failure--;
    s.writes.emplace_back(offset, length);
    copy_in(s, offset, static_cast<const uint8_t *>(buffer), length);
    return 0;
}

// Either pointer may be null and is then skipped.
int device_geometry(cache_ref c, uint64_t *size, uint32_t *block_size) {
    if (size) *size = state_of(c).size;
    if (block_size) *block_size = 512;
    return 0;
}

void device_finalize(cache_ref c) {
    delete reinterpret_cast<MemoryDevice *>(c)->state;
}

cache_fns device_fns = {
    .version = 0,
    .class_name = "fat_test_memory_device",
    .class_finalize = nullptr,
    .type_id = {},
    .flush = nullptr,
    .invalidate = nullptr,
    .read = device_read,
    .write = device_write,
    .flush_region = nullptr,
    .invalidate_region = nullptr,
    .block_size = nullptr,
    .move = nullptr,
    .sync = nullptr,
    .get_geometry = device_geometry,
    .set_size = nullptr,
    .map = nullptr,
    .zero_range = nullptr,
    .open_related = nullptr,
    .read_skipping_bad_blocks = nullptr,
    .write_skipping_bad_blocks = nullptr,
    .finalize = device_finalize,
};

} // namespace

// No chunk is made here, which is what makes a new device read as zeros whatever its size. The
// caller gets the address of the header, the same address the callbacks cast back.
cache_ref memory_device_create(uint64_t size) {
    auto *m =
        reinterpret_cast<MemoryDevice *>(cache_create_instance(&device_fns, sizeof(MemoryDevice)));
    if (!m) return nullptr;
    m->state = new MemoryState;
    m->state->size = size;
    return &m->header;
}

MemoryState &memory_state(cache_ref device) {
    return state_of(device);
}

bool memory_device_load(cache_ref device, const std::string &path) {
    MemoryState &s = state_of(device);
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    off_t end = lseek(fd, 0, SEEK_END);
    std::vector<uint8_t> buffer(MemoryState::chunk);
    off_t at = 0;
    bool ok = true;
    while (ok && at < end) {
        // SEEK_DATA and SEEK_HOLE give the next stretch that holds data, so a large sparse image
        // costs time and memory just for its used parts.
        off_t data = lseek(fd, at, SEEK_DATA);
        if (data < 0) break; // only a hole is left
        off_t hole = lseek(fd, data, SEEK_HOLE);
        // Starts at the chunk border at or below the data, so whole chunks are copied: data at
        // 70000 is read from 65536.
        for (off_t p = data - data % off_t(MemoryState::chunk); p < hole;
             p += off_t(MemoryState::chunk)) {
            ssize_t n = pread(fd, buffer.data(), buffer.size(), p);
            if (n < 0) {
                ok = false;
                break;
            }
            // A read that meets the end of the file is short, and the buffer still holds the
            // previous chunk behind it; those bytes must become zeros.
            std::memset(buffer.data() + n, 0, buffer.size() - size_t(n));
            std::lock_guard<std::mutex> lock(s.mutex);
            // An image longer than the device is cut at the device's size.
            if (uint64_t(p) < s.size)
                copy_in(s, uint64_t(p), buffer.data(),
                        std::min<uint64_t>(MemoryState::chunk, s.size - uint64_t(p)));
        }
        at = hole;
    }
    ::close(fd);
    return ok;
}

bool memory_device_save(cache_ref device, const std::string &path) {
    MemoryState &s = state_of(device);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    // Sets the full length first; chunks that are absent are then never written and stay holes.
    bool ok = ftruncate(fd, off_t(s.size)) == 0;
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto &[index, chunk] : s.chunks) {
        uint64_t at = index * MemoryState::chunk;
        // Chunks are whole in memory, so the last one is cut to the device: with a size of 100000,
        // chunk 1 starts at 65536 and writes 34464 bytes.
        uint64_t n = std::min<uint64_t>(chunk.size(), s.size - at);
        if (pwrite(fd, chunk.data(), n, off_t(at)) != ssize_t(n)) ok = false;
    }
    // The close comes first in the condition so that it runs even after a failed write.
    return ::close(fd) == 0 && ok;
}

void memory_device_fill(cache_ref device, const uint8_t *bytes, uint64_t length) {
    MemoryState &s = state_of(device);
    std::lock_guard<std::mutex> lock(s.mutex);
    length = std::min(length, s.size);
    // Chunks of zeros stay absent.
    for (uint64_t at = 0; at < length; at += MemoryState::chunk) {
        uint64_t n = std::min(MemoryState::chunk, length - at);
        // Comparing the piece with itself shifted by one byte proves all its bytes equal, and the
        // first one is zero. For a piece of one byte the comparison has length 0 and holds.
        bool zero = bytes[at] == 0 && std::memcmp(bytes + at, bytes + at + 1, n - 1) == 0;
        if (!zero) copy_in(s, at, bytes + at, n);
    }
}

// Reads beneath the library: the allowed range does not apply and no stray is counted. Parts
// without a chunk come back as zeros.
std::vector<uint8_t> memory_device_bytes(cache_ref device, uint64_t offset, uint64_t length) {
    MemoryState &s = state_of(device);
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<uint8_t> out(length);
    copy_out(s, offset, out.data(), length);
    return out;
}

// Changes bytes beneath the library: nothing is added to the write log and the failure countdown
// does not move, so a test can corrupt a volume without disturbing either.
void memory_device_put(cache_ref device, uint64_t offset, const void *bytes, uint64_t length) {
    MemoryState &s = state_of(device);
    std::lock_guard<std::mutex> lock(s.mutex);
    copy_in(s, offset, static_cast<const uint8_t *>(bytes), length);
}

} // namespace fat_test
