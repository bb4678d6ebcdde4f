/*
 * Implements a provider whose storage is a byte vector in memory. Each cache object created here
 * carries a pointer to a recording_provider_state, which the callbacks in the two function records
 * reach through state_of. Reads and writes, vectored or not, pass through io, which runs the
 * test's hook, checks the range, copies the bytes and appends a log entry; a move logs itself as a
 * write. The state's mutex guards the image, log and counters, while one process-wide counter
 * numbers I/O, flushes, syncs and the test's ticks, so that events of different devices can be
 * ordered too. image_at replays logged writes over a starting image.
 */
#include "libfsutils/testing/recording_device.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/uio.h>

namespace {

// Starts at 1, so image_at(0, initial) replays no write and gives back `initial` unchanged.
std::atomic<uint64_t> g_seq{1};

struct recording_object {
    // Must stay the first member: a cache_ref is cast straight to recording_object.
    cache_object header;
    recording_provider_state *state;
};

recording_provider_state &state_of(cache_ref c) {
    return *reinterpret_cast<recording_object *>(c)->state;
}

// Gives 0, or -1 with errno set. A call that the hook fails or that leaves the image's range is
// not logged, uses no sequence number and copies nothing.
int io(cache_ref c, bool write, uint64_t offset, void *buffer, uint64_t length,
       bool vectored = false) {
    recording_provider_state &s = state_of(c);
    std::function<int(bool, uint64_t, uint64_t)> hook;
    {
        // The hook is copied under the lock and run after its release, so a hook that blocks does
        // not keep other calls out, and it may use the thread-safe views, which take this same
        // mutex.
        std::lock_guard lock(s.mutex);
        hook = s.hook;
    }
    if (hook) {
        if (int e = hook(write, offset, length)) {
            errno = e;
            return -1;
        }
    }
    std::lock_guard lock(s.mutex);
    // Subtracting rather than adding avoids overflow of offset + length. With a 4096-byte image,
    // offset 4000 and length 100 fail because 100 > 96; offset 4096 with length 0 passes.
    if (offset > s.image.size() || length > s.image.size() - offset) {
        errno = EINVAL;
        return -1;
    }
    // The number is taken under the mutex that also covers the copy and the push, so the log of a
    // device is in rising order of seq, the order in which image_at replays it.
    recorded_io r{write, offset, length, g_seq.fetch_add(1), {}};
    if (write) {
        std::memcpy(s.image.data() + offset, buffer, length);
        if (s.keep_write_data) {
            auto *p = static_cast<const uint8_t *>(buffer);
            r.data.assign(p, p + length);
        }
    } else {
        std::memcpy(buffer, s.image.data() + offset, length);
    }
    s.log.push_back(std::move(r));
    if (vectored) ++s.vectored_writes;
    return 0;
}

int rp_read(cache_ref c, uint64_t offset, void *buffer, uint64_t length) {
    return io(c, false, offset, buffer, length);
}

int rp_write(cache_ref c, uint64_t offset, const void *buffer, uint64_t length) {
    // io only reads from the buffer when `write` is true, so casting away const changes nothing
    // for the caller.
    return io(c, true, offset, const_cast<void *>(buffer), length);
}

// The buffers gathered, then stored and recorded as one write.
int rp_writev(cache_ref c, uint64_t offset, const struct iovec *buffers, int count) {
    // Joining first means that the hook is asked once and the range is checked for the whole, so a
    // refused vectored write leaves no part of itself in the image.
    std::vector<uint8_t> whole;
    for (int i = 0; i < count; ++i) {
        auto *p = static_cast<const uint8_t *>(buffers[i].iov_base);
        whole.insert(whole.end(), p, p + buffers[i].iov_len);
    }
    return io(c, true, offset, whole.data(), whole.size(), true);
}

int rp_flush(cache_ref c) {
    std::lock_guard lock(state_of(c).mutex);
    ++state_of(c).flushes;
    // io draws its numbers under this mutex too: writes already in the image have lower numbers
    // than this flush, later ones higher.
    state_of(c).flush_points.push_back(g_seq.fetch_add(1));
    return 0;
}

int rp_sync(cache_ref c) {
    std::lock_guard lock(state_of(c).mutex);
    ++state_of(c).syncs;
    // One number goes into both lists, so every sync point is also a flush point.
    const uint64_t seq = g_seq.fetch_add(1);
    state_of(c).flush_points.push_back(seq);
    state_of(c).sync_points.push_back(seq);
    return 0;
}

int rp_get_geometry(cache_ref c, uint64_t *size, uint32_t *block_size) {
    recording_provider_state &s = state_of(c);
    std::lock_guard lock(s.mutex);
    if (size) *size = s.image.size();
    if (block_size) *block_size = s.block_size;
    return 0;
}

int rp_set_size(cache_ref c, uint64_t size) {
    std::lock_guard lock(state_of(c).mutex);
    // Growth adds zero bytes and shrinking drops the tail. No log entry is made, so a replay by
    // image_at does not see the change of size.
    state_of(c).image.resize(size);
    return 0;
}

// Moves bytes inside the image in one step (the block mover is not needed).
int rp_move(cache_ref c, uint64_t source, uint64_t destination, uint64_t length,
            const cache_move_options *) {
    recording_provider_state &s = state_of(c);
    std::lock_guard lock(s.mutex);
    // Both ranges are checked before any byte moves, in the same overflow-free form as in io.
    if (source > s.image.size() || length > s.image.size() - source ||
        destination > s.image.size() || length > s.image.size() - destination) {
        errno = EINVAL;
        return -1;
    }
    // The ranges may overlap, which memcpy does not allow.
    std::memmove(s.image.data() + destination, s.image.data() + source, length);
    // Logged as a plain write of the destination. Its data is taken from the image after the move,
    // so image_at can replay it without knowing the source. The hook is not asked.
    recorded_io r{true, destination, length, g_seq.fetch_add(1), {}};
    if (s.keep_write_data)
        r.data.assign(s.image.begin() + long(destination),
                      s.image.begin() + long(destination + length));
    s.log.push_back(std::move(r));
    return 0;
}

void rp_finalize(cache_ref c) {
    // The state belongs to the cache object; references obtained from recording_provider end here.
    delete reinterpret_cast<recording_object *>(c)->state;
}

cache_fns g_recording_fns = {
    .version = 0,
    .class_name = "recording_provider",
    .class_finalize = nullptr,
    .type_id = {},
    .flush = rp_flush,
    .invalidate = nullptr,
    .read = rp_read,
    .write = rp_write,
    .flush_region = nullptr,
    .invalidate_region = nullptr,
    .block_size = nullptr,
    .move = rp_move,
    .sync = rp_sync,
    .get_geometry = rp_get_geometry,
    .set_size = rp_set_size,
    .map = nullptr,
    .zero_range = nullptr,
    .open_related = nullptr,
    .read_skipping_bad_blocks = nullptr,
    .write_skipping_bad_blocks = nullptr,
    .finalize = rp_finalize,
};

// The same kind under its own record, registered with a vectored write.
cache_fns *recording_vectored_fns() {
    static cache_fns record{};
    // The initialiser of a local static runs once, so the record is filled and registered before
    // the first caller gets it and not again for later devices.
    static const bool filled = [] {
        record.class_name = "recording_provider_vectored";
        record.flush = rp_flush;
        record.read = rp_read;
        record.write = rp_write;
        record.move = rp_move;
        record.sync = rp_sync;
        record.get_geometry = rp_get_geometry;
        record.set_size = rp_set_size;
        record.finalize = rp_finalize;
        cache_register_writev(&record, rp_writev);
        return true;
    }();
    (void)filled;
    return &record;
}

} // namespace

cache_ref recording_provider_create(uint64_t size, uint32_t block_size, bool vectored) {
    cache_ref c = cache_create_instance(vectored ? recording_vectored_fns() : &g_recording_fns,
                                        sizeof(recording_object));
    auto *state = new recording_provider_state;
    state->image.assign(size, 0);
    state->block_size = block_size;
    // The callbacks use the pointer without a null check, so it must be set before the object is
    // handed out.
    reinterpret_cast<recording_object *>(c)->state = state;
    return c;
}

// The cast behind this is unchecked: pass only a cache made by recording_provider_create.
recording_provider_state &recording_provider(cache_ref provider) {
    return state_of(provider);
}

uint64_t recording_provider_tick() {
    return g_seq.fetch_add(1);
}

std::vector<recorded_io> recording_provider_state::snapshot_log() {
    std::lock_guard lock(mutex);
    return log;
}

std::vector<uint8_t> recording_provider_state::snapshot_image() {
    std::lock_guard lock(mutex);
    return image;
}

// A move counts as a write, and a vectored write counts once.
size_t recording_provider_state::count(bool write) {
    std::lock_guard lock(mutex);
    size_t n = 0;
    for (const auto &r : log) n += r.write == write;
    return n;
}

void recording_provider_state::clear_log() {
    std::lock_guard lock(mutex);
    // Flush points, counters and the sequence stay as they are. A later image_at then needs an
    // `initial` that already holds the cleared writes.
    log.clear();
}

std::vector<uint8_t> recording_provider_state::image_at(uint64_t seq,
                                                        const std::vector<uint8_t> &initial) {
    std::lock_guard lock(mutex);
    std::vector<uint8_t> out = initial;
    for (const auto &r : log) {
        // With seq 5, writes numbered 1 to 4 are applied in log order, so the later of two
        // overlapping writes wins. An entry logged without its data has size 0 against a non-zero
        // length and is skipped.
        if (!r.write || r.seq >= seq || r.data.size() != r.length) continue;
        // A write past the end of `initial` extends the result, with zeros in the gap.
        if (r.offset + r.length > out.size()) out.resize(r.offset + r.length);
        std::copy(r.data.begin(), r.data.end(), out.begin() + long(r.offset));
    }
    return out;
}
