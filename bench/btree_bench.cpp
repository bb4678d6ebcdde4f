// B-tree engine benchmarks: random lookups, insertions and deletions with
// 16-byte keys and 8 KiB nodes next to SQLite's B-tree (a WITHOUT ROWID
// table in memory), and the fast scan against leaf-chain iteration and a raw
// sequential read of the same file. SQLite runs once in memory and once over
// a file with a page cache as large as the B-tree's buffer limit.
//
// SQLite is loaded at run time (libsqlite3.so.0) so that the build needs no
// SQLite headers; without it those cases report an error and are skipped.
#include "btree_file_host.h"
#include "libfsutils/btree/btree.h"
#include "libfsutils/cache.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/simple_cache.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t NODE_SIZE = 8192;
constexpr uint32_t RECORDS = 1000000;
// make_keys writes bytes 0 to 15 of each key whatever this says, so a smaller value would make it
// write past the array.
constexpr uint32_t KEY = 16;
constexpr uint32_t DATA = 16;

// Compares the bytes both keys have, and the lengths only when those bytes agree, so a key that is
// a prefix of another sorts before it. With equal lengths of 16 this is plain memcmp order.
int compare16(const void *a, uint32_t la, const void *b, uint32_t lb, void *) {
    int c = std::memcmp(a, b, std::min(la, lb));
    return c ? c : int(la) - int(lb);
}

// A fixed seed yields the same keys on every run. The first eight bytes are random and decide
// nearly every comparison, so filling a tree in index order inserts at scattered places rather
// than at its end.
std::vector<std::array<uint8_t, KEY>> make_keys(uint32_t count, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::array<uint8_t, KEY>> keys(count);
    for (uint32_t i = 0; i < count; i++) {
        uint64_t a = rng(), b = i; // the low half keeps keys unique
        std::memcpy(keys[i].data(), &a, 8);
        // Stores the index with its high byte first: for i = 258, bytes 14 and 15 of the key
        // become 1 and 2 and bytes 8 to 13 stay 0.
        for (int j = 0; j < 8; j++) keys[i][8 + j] = uint8_t(b >> (56 - 8 * j));
    }
    return keys;
}

// ---- Hosts -----------------------------------------------------------------

void *h_alloc(uint64_t size) {
    return std::malloc(size);
}
void h_free(void *p, uint64_t) {
    std::free(p);
}

// Stands in for the tree file. The callbacks get its address as their context, so it has to
// outlive the tree made over it.
struct MemoryHost {
    std::vector<uint8_t> bytes;
};

// All or nothing: a range that runs past the end copies no byte and answers -1, never a short
// count. The data pointer is fetched anew on each call because mem_grow may move the vector's
// storage.
int64_t mem_read(uint64_t offset, void *buffer, uint64_t length, void *context) {
    auto *h = static_cast<MemoryHost *>(context);
    if (offset + length > h->bytes.size()) return -1;
    std::memcpy(buffer, h->bytes.data() + offset, length);
    return int64_t(length);
}
int64_t mem_write(uint64_t offset, const void *buffer, uint64_t length, void *context) {
    auto *h = static_cast<MemoryHost *>(context);
    if (offset + length > h->bytes.size()) return -1;
    std::memcpy(h->bytes.data() + offset, buffer, length);
    return int64_t(length);
}
// `nodes` is the total wanted on entry and the total granted on return, not an increment. With 100
// nodes held and 101 asked for, max(101, 125) grants 125. An empty host, or one of fewer than four
// nodes, gets just what was asked, as the integer quarter is 0.
int mem_grow(uint32_t *nodes, uint32_t nodeSize, void *context) {
    auto *h = static_cast<MemoryHost *>(context);
    // Grow in large steps, as a volume grows a B-tree file by its clump.
    uint32_t granted = std::max(*nodes, uint32_t(h->bytes.size() / nodeSize) * 5 / 4);
    // Existing nodes keep their contents and the added ones read as zeros.
    h->bytes.resize(uint64_t(granted) * nodeSize, 0);
    *nodes = granted;
    return 0;
}
// The entries are matched by position: read, write and grow come first, the allocator pair is
// eighth and ninth, and the other callbacks are left null.
const bt_callbacks memory_callbacks = {mem_read, mem_write, mem_grow, nullptr, nullptr, nullptr,
                                       nullptr,  h_alloc,   h_free,   nullptr, nullptr, nullptr};

// A file reached through the storage library (btree_file_host.h): a chunk
// cache over a descriptor, sized to hold the whole tree and written back
// when the tree is flushed.
cache_ref open_file_cache(const std::string &path) {
    return btree_file_host::open_cache(path);
}
const bt_callbacks &file_callbacks = btree_file_host::callbacks;

// ---- Trees built once ---------------------------------------------------

const std::vector<std::array<uint8_t, KEY>> &keys() {
    // Built on the first call and then shared, so both engines insert the same keys in the same
    // order and a lookup can pick a key by its index.
    static auto k = make_keys(RECORDS, 1);
    return k;
}

void fill(bt_tree *tree) {
    uint8_t data[DATA] = {};
    for (const auto &k : keys())
        if (bt_insert_record_unsafe(tree, k.data(), KEY, data, DATA) < 0)
            std::abort(); // the figures need every record
}

// Built once, since the library may call a benchmark function several times while it settles on an
// iteration count. The tree is never closed, and the host is static because the tree goes on using
// it.
bt_tree *memory_tree() {
    static MemoryHost host;
    static bt_tree *tree = [] {
        bt_tree *t = bt_create(&memory_callbacks, &host, compare16, NODE_SIZE, KEY, 0x6, 1);
        fill(t);
        if (bt_flush(t) < 0) std::abort(); // a memory host does not fail
        return t;
    }();
    return tree;
}

std::string file_path() {
    return "/tmp/korvane-btree-bench.tree";
}

// Fills the file through a tree of its own, closes that tree and keeps only the cache. Each file
// benchmark then opens its own tree over these same chunks, so none of them may alter the records.
cache_ref file_cache() {
    static cache_ref c = [] {
        cache_ref cache = open_file_cache(file_path());
        bt_tree *t = bt_create(&file_callbacks, cache, compare16, NODE_SIZE, KEY, 0x6, 1);
        fill(t);
        if (bt_close(t) < 0) std::abort();        // the file must hold the whole tree
        if (cache_flush(cache) < 0) std::abort(); // the file holds the tree; the chunks stay, clean
        return cache;
    }();
    return c;
}

// Seed 7 is the one sqlite_lookups uses, so both engines are asked for the same sequence of keys.
// Each key drawn was inserted by fill, so a miss is an error and not a case to be timed. One
// iterator serves the whole loop, which keeps its setup out of the figure.
void lookups(benchmark::State &state, bt_tree *tree) {
    std::mt19937 rng(7);
    bt_iterator it;
    bti_stack_init(&it, tree);
    for (auto _ : state) {
        const auto &k = keys()[rng() % RECORDS];
        if (bti_find_key(&it, k.data(), KEY, nullptr) < 0) state.SkipWithError("lookup failed");
        uint32_t length;
        benchmark::DoNotOptimize(bti_data(&it, &length));
    }
    bti_stack_cleanup_abc(&it);
    state.SetItemsProcessed(state.iterations());
}

void BM_BTreeLookupMemory(benchmark::State &state) {
    lookups(state, memory_tree());
}
BENCHMARK(BM_BTreeLookupMemory);

void BM_BTreeLookupFile(benchmark::State &state) {
    int error;
    // Opened before the timed loop, so the figure covers lookups alone, and whatever nodes the
    // tree keeps buffered carry over from one lookup to the next.
    bt_tree *tree = bt_open(&file_callbacks, file_cache(), compare16, &error);
    lookups(state, tree);
    (void)bt_close(tree); // only read: closing writes nothing
}
BENCHMARK(BM_BTreeLookupFile);

// Each iteration times the creation of an empty tree and a million insertions into it. The close
// stands outside the timing but has to come before `host` leaves scope.
void BM_BTreeInsert(benchmark::State &state) {
    for (auto _ : state) {
        MemoryHost host;
        bt_tree *t = bt_create(&memory_callbacks, &host, compare16, NODE_SIZE, KEY, 0x6, 1);
        fill(t);
        state.PauseTiming();
        if (bt_close(t) < 0) std::abort(); // a memory host does not fail
        state.ResumeTiming();
    }
    // One iteration is a whole fill, so two iterations count as 2,000,000 items and the rate reads
    // as records per second.
    state.SetItemsProcessed(state.iterations() * RECORDS);
}
BENCHMARK(BM_BTreeInsert)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_BTreeDelete(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        MemoryHost host;
        bt_tree *t = bt_create(&memory_callbacks, &host, compare16, NODE_SIZE, KEY, 0x6, 1);
        fill(t);
        // A copy, because the shuffle must not touch the shared keys. Seed 3 is also used in
        // sqlite_deletes, so both engines delete in the same order, which differs from the order
        // of insertion.
        auto order = keys();
        std::shuffle(order.begin(), order.end(), std::mt19937(3));
        state.ResumeTiming();
        for (const auto &k : order)
            if (bt_delete_record_unsafe(t, k.data(), KEY) < 0)
                std::abort(); // the figures need every deletion
        state.PauseTiming();
        if (bt_close(t) < 0) std::abort(); // a memory host does not fail
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * RECORDS);
}
BENCHMARK(BM_BTreeDelete)->Unit(benchmark::kMillisecond)->Iterations(2);

// ---- Scans ----------------------------------------------------------------

int count_record(bt_iterator *, void *context) {
    // Answering 0 lets the scan go on to the next record; the total is checked against RECORDS
    // afterwards.
    ++*static_cast<uint64_t *>(context);
    return 0;
}

void BM_FastScanFile(benchmark::State &state) {
    cache_ref c = file_cache();
    // The size of the whole file, not just of the records. The three scans all divide by it, so
    // their byte rates compare directly.
    uint64_t bytes = cache_size(c);
    for (auto _ : state) {
        int error;
        // A new tree for each pass, so no node buffers are left from the pass before; opening and
        // closing are part of the time.
        bt_tree *tree = bt_open(&file_callbacks, c, compare16, &error);
        uint64_t count = 0;
        // A scan that stopped early would look fast, so the count has to match as well as the
        // result.
        if (bt_read_fast(tree, count_record, &count, nullptr, false) < 0 || count != RECORDS)
            state.SkipWithError("scan failed");
        (void)bt_close(tree); // only read: closing writes nothing
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
BENCHMARK(BM_FastScanFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LeafChainFile(benchmark::State &state) {
    cache_ref c = file_cache();
    uint64_t bytes = cache_size(c);
    for (auto _ : state) {
        int error;
        bt_tree *tree = bt_open(&file_callbacks, c, compare16, &error);
        bt_iterator it;
        bti_stack_init(&it, tree);
        uint64_t count = 0;
        // The first record is counted before the first step, and a tree without records leaves the
        // count at 0. Any nonzero answer ends the walk, be it the end or an error, and the count
        // check below tells the two apart.
        if (bti_goto_first_record_unsafe(&it) == 0) do
                count++;
            while (bti_next_unsafe(&it) == 0);
        if (count != RECORDS) state.SkipWithError("walk failed");
        // The iterator works on the tree, so it is cleaned up before the tree is closed.
        bti_stack_cleanup_abc(&it);
        (void)bt_close(tree); // only read: closing writes nothing
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
BENCHMARK(BM_LeafChainFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads through the same chunk cache as the two tree scans, so the gap between them is the cost of
// the B-tree work and not of a different path to the file.
void BM_RawSequentialReadFile(benchmark::State &state) {
    cache_ref c = file_cache();
    uint64_t bytes = cache_size(c);
    std::vector<uint8_t> buffer(16u << 20);
    for (auto _ : state) {
        for (uint64_t at = 0; at < bytes; at += buffer.size()) {
            // The last read is cut to what is left: a 40 MiB file is read as 16, 16 and 8 MiB.
            uint64_t n = std::min<uint64_t>(buffer.size(), bytes - at);
            if (cache_read(c, at, buffer.data(), n) < 0) std::abort(); // the bench cannot go on
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
BENCHMARK(BM_RawSequentialReadFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- SQLite -----------------------------------------------------------------

struct Sqlite {
    void *lib = nullptr;
    // These pointers have no initial value and are set only as the library and its symbols are
    // found, so callers test `ok` before using any of them. SQLite's own handle types are plain
    // void pointers here, as its header is not included.
    int (*open)(const char *, void **);
    int (*close)(void *);
    int (*exec)(void *, const char *, void *, void *, char **);
    int (*prepare)(void *, const char *, int, void **, const char **);
    int (*bind_blob)(void *, int, const void *, int, void (*)(void *));
    int (*step)(void *);
    int (*reset)(void *);
    int (*finalize)(void *);
    const void *(*column_blob)(void *, int);
    bool ok = false;

    Sqlite() {
        lib = dlopen("libsqlite3.so.0", RTLD_NOW);
        if (!lib) return;
        auto get = [&](auto &fn, const char *name) {
            // `fn` is a reference, and the cast needs the pointer type beneath it.
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
            return fn != nullptr;
        };
        // The chain stops at the first missing symbol and leaves `ok` false, so a partly loaded
        // library counts as none.
        ok = get(open, "sqlite3_open") && get(close, "sqlite3_close") &&
             get(exec, "sqlite3_exec") && get(prepare, "sqlite3_prepare_v2") &&
             get(bind_blob, "sqlite3_bind_blob") && get(step, "sqlite3_step") &&
             get(reset, "sqlite3_reset") && get(finalize, "sqlite3_finalize") &&
             get(column_blob, "sqlite3_column_blob");
    }
};

Sqlite &sqlite() {
    static Sqlite s;
    return s;
}

// A fresh database with the WITHOUT ROWID table: in memory (every page
// stays in SQLite's cache, no copy), or in a file (in the OS page cache)
// with a cache of 256 pages, the number of released node buffers a B-tree
// keeps, so that SQLite too reads most leaves again through a copy.
void *sqlite_db(bool file = false) {
    void *db = nullptr;
    if (file) {
        std::string path = "/tmp/korvane-btree-bench.sqlite";
        // CREATE TABLE would fail on a file left from an earlier run. A connection still open on
        // the old file, such as the one BM_SQLiteLookupFile keeps, goes on using it, since
        // unlinking removes only the name.
        unlink(path.c_str());
        sqlite().open(path.c_str(), &db);
    } else {
        sqlite().open(":memory:", &db);
    }
    if (file)
        sqlite().exec(db, "PRAGMA cache_size=256; PRAGMA mmap_size=0;", nullptr, nullptr, nullptr);
    sqlite().exec(db,
                  "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA page_size=8192;"
                  "CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID;",
                  nullptr, nullptr, nullptr);
    return db;
}

void sqlite_fill(void *db) {
    Sqlite &s = sqlite();
    void *stmt;
    uint8_t data[DATA] = {};
    // One transaction around all the rows; without it each INSERT would be a transaction of its
    // own and the commits would weigh on the figure.
    s.exec(db, "BEGIN", nullptr, nullptr, nullptr);
    s.prepare(db, "INSERT INTO t VALUES(?, ?)", -1, &stmt, nullptr);
    for (const auto &k : keys()) {
        // A null destructor means SQLite takes no copy, so the bytes must stay in place while the
        // statement uses them. The keys are static and `data` lives until after the finalize.
        s.bind_blob(stmt, 1, k.data(), KEY, nullptr);
        s.bind_blob(stmt, 2, data, DATA, nullptr);
        s.step(stmt);
        s.reset(stmt);
    }
    s.finalize(stmt);
    s.exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

void sqlite_lookups(benchmark::State &state, void *db) {
    Sqlite &s = sqlite();
    void *stmt;
    s.prepare(db, "SELECT v FROM t WHERE k = ?", -1, &stmt, nullptr);
    std::mt19937 rng(7);
    for (auto _ : state) {
        const auto &k = keys()[rng() % RECORDS];
        s.bind_blob(stmt, 1, k.data(), KEY, nullptr);
        if (s.step(stmt) != 100) state.SkipWithError("lookup failed"); // SQLITE_ROW
        // Read before the reset, which ends the life of the blob pointer.
        benchmark::DoNotOptimize(s.column_blob(stmt, 0));
        s.reset(stmt);
    }
    s.finalize(stmt);
    state.SetItemsProcessed(state.iterations());
}

void BM_SQLiteLookup(benchmark::State &state) {
    // Has to come before the static database below, whose setup calls through the loaded pointers.
    if (!sqlite().ok) {
        state.SkipWithError("libsqlite3.so.0 not found");
        return;
    }
    static void *db = [] {
        void *d = sqlite_db();
        sqlite_fill(d);
        return d;
    }();
    sqlite_lookups(state, db);
}
BENCHMARK(BM_SQLiteLookup);

void BM_SQLiteLookupFile(benchmark::State &state) {
    if (!sqlite().ok) {
        state.SkipWithError("libsqlite3.so.0 not found");
        return;
    }
    static void *db = [] {
        void *d = sqlite_db(true);
        sqlite_fill(d);
        return d;
    }();
    sqlite_lookups(state, db);
}
BENCHMARK(BM_SQLiteLookupFile);

void sqlite_inserts(benchmark::State &state, bool file) {
    if (!sqlite().ok) {
        state.SkipWithError("libsqlite3.so.0 not found");
        return;
    }
    for (auto _ : state) {
        // Creating the database and its table is timed along with the fill, as bt_create is in
        // BM_BTreeInsert, and only the close is left out.
        void *db = sqlite_db(file);
        sqlite_fill(db);
        state.PauseTiming();
        sqlite().close(db);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * RECORDS);
}

void BM_SQLiteInsert(benchmark::State &state) {
    sqlite_inserts(state, false);
}
BENCHMARK(BM_SQLiteInsert)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_SQLiteInsertFile(benchmark::State &state) {
    sqlite_inserts(state, true);
}
BENCHMARK(BM_SQLiteInsertFile)->Unit(benchmark::kMillisecond)->Iterations(2);

void sqlite_deletes(benchmark::State &state, bool file) {
    Sqlite &s = sqlite();
    if (!s.ok) {
        state.SkipWithError("libsqlite3.so.0 not found");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        void *db = sqlite_db(file);
        sqlite_fill(db);
        auto order = keys();
        std::shuffle(order.begin(), order.end(), std::mt19937(3));
        void *stmt;
        s.prepare(db, "DELETE FROM t WHERE k = ?", -1, &stmt, nullptr);
        state.ResumeTiming();
        // The transaction's start and commit are timed with the deletions, while the fill, the
        // shuffle and the preparing of the statement are not.
        s.exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (const auto &k : order) {
            s.bind_blob(stmt, 1, k.data(), KEY, nullptr);
            s.step(stmt);
            s.reset(stmt);
        }
        s.exec(db, "COMMIT", nullptr, nullptr, nullptr);
        state.PauseTiming();
        // sqlite3_close refuses to close a connection that still has a prepared statement, so the
        // statement goes first.
        s.finalize(stmt);
        s.close(db);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * RECORDS);
}

void BM_SQLiteDelete(benchmark::State &state) {
    sqlite_deletes(state, false);
}
BENCHMARK(BM_SQLiteDelete)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_SQLiteDeleteFile(benchmark::State &state) {
    sqlite_deletes(state, true);
}
BENCHMARK(BM_SQLiteDeleteFile)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

BENCHMARK_MAIN();
