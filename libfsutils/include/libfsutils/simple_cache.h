// The write-back chunk cache (kind "simple_cache").
//
// A fixed pool of chunks in front of a provider cache, found by chunk number,
// reused least recently used first and written back by one background thread
// shared by every chunk cache of the process ("Cache Writer"). A write smaller
// than a chunk is kept with a per-byte validity mask and never reads the chunk
// first; the provider only ever sees whole chunks (the last one cut at its
// size). A group of writes can be held back as a transaction and committed or
// rolled back whole: nothing of an open or rolled-back transaction ever
// reaches the provider.
//
// There is at most one chunk cache per provider: creating a second one for the
// same provider answers the first, retained.
//
// A provider with 2352-byte blocks whose first sector starts with the CD sync
// pattern is read as raw CD sectors (modes 1 and 2): the cache then shows the
// 2048-byte user data of each sector and is read-only.
//
// Lock order: a cache's mutex before the process-wide writer mutex; a thread
// never holds two caches' mutexes.
#pragma once

#include "libfsutils/cache.h"
#include "libfsutils/jt_file_descriptor.h"

#include <cstdint>
#include <vector>

struct simple_cache_options {
    bool no_background_writer; // dirty chunks are written only by flushes and reuse
    uint64_t chunk_count;      // 0 means 512
};

// The chunk cache on `provider` (retained by it), or the existing one.
// Null with errno on failure.
cache_ref simple_cache_create(cache_ref provider, uint64_t chunk_count);
cache_ref simple_cache_create_with_options(cache_ref provider, const simple_cache_options *options);

// Opens `path` as a reopenable descriptor (the mode argument is read only with
// O_CREAT) and answers the chunk cache on it, which holds the descriptor's
// only reference.
cache_ref simple_cache_open(jt_open_callback open_callback, const char *path, int flags, ...);

[[nodiscard]] bool is_simple_cache(cache_ref cache);
// cache_read that reads straight from the provider into `buffer` when nothing
// cached in the range is dirty or busy (clean chunks hold what the provider
// holds), and through the chunks otherwise or when that read fails. Meant for
// long reads that would only pass through the chunks; any other cache kind is
// read with cache_read.
[[nodiscard]] int simple_cache_read_through(cache_ref cache, uint64_t offset, void *buffer,
                                            uint64_t length);
void cache_set_read_only(cache_ref c, bool on);
[[nodiscard]] bool cache_read_only(cache_ref c);
void cache_start_logging_writes(cache_ref cache);
void cache_stop_logging_writes(cache_ref cache);
// While paused, the background writer leaves the cache alone: dirty chunks
// are written only by flushes and reuse, so that a chunk changed again and
// again between two flushes is written once. Resuming hands what is dirty
// back to the writer. Nothing for a cache created without a writer or for
// another kind of cache.
void simple_cache_pause_writer(cache_ref cache, bool paused);
// Bytes the cache's chunks hold together (0 for another kind of cache): a
// transaction's writes must fit them at once.
uint64_t simple_cache_capacity(cache_ref cache);
// Number of live chunk caches in the process.
uint64_t simple_cache_count();

// One transaction at a time per cache; beginning a second one, or committing
// or rolling back when none is open, is a fatal assertion. Flushing and
// invalidating are not allowed while one is open.
void cache_begin_transaction(cache_ref cache);
void cache_commit_transaction(cache_ref cache);
void cache_rollback_transaction(cache_ref cache);

// A transaction can be committed held, so that its writes can be logged
// somewhere durable before they go in place: its chunks keep their data and
// are read as usual, but nothing writes them back (the writer, reuse, flushes)
// until the hold is released; flushes and invalidations that reach a held
// chunk wait for the release, and a new transaction cannot begin meanwhile.
// cache_held_runs lists the byte runs the held transaction wrote, ascending
// and merged, in sectors of 512 bytes (whole chunks where a chunk is longer
// than 64 sectors or not made of them). cache_range_held tells whether a range
// shares a chunk with the hold, whose write would wait for it too.
// cache_rollback_held undoes a held transaction as a rollback would have
// (the contents from before it stand again); cache_release_held lets it go
// on to the provider.
struct cache_run {
    uint64_t offset;
    uint64_t length;
};
void cache_commit_transaction_held(cache_ref cache);
std::vector<cache_run> cache_held_runs(cache_ref cache);
[[nodiscard]] bool cache_range_held(cache_ref cache, uint64_t offset, uint64_t length);
void cache_release_held(cache_ref cache);
void cache_rollback_held(cache_ref cache);
// Writes `length` bytes straight to the provider and into every cached chunk
// that holds them, held ones included (without adding them to the hold's
// runs): a block that must reach the disk before a held transaction that
// shares its chunk goes in place. The caller syncs. 0 / -1 with errno.
[[nodiscard]] int cache_write_beside_held(cache_ref cache, uint64_t offset, const void *buffer,
                                          uint64_t length);

// Diagnostics: 1 when every clean chunk equals the provider's data; a dump of
// chunk-number runs ("DIRTY"/"CLEAN"); a hex dump of the chunk at an offset.
[[nodiscard]] int cache_check_consistency(cache_ref cache);
void cache_dump(cache_ref cache);
void cache_dump_chunk(cache_ref cache, uint64_t offset);
