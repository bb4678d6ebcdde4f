/*
 * Keeps a B-tree in a byte vector and serves it to the engine through callback tables, so that
 * tests can count its I/O and make reads, writes, growth or allocations fail on demand. The
 * callbacks that take a context get their MemHost from it, while the allocation counters are
 * global because the allocation callbacks have none. build_tree lets the engine create and close
 * an empty tree, then writes nodes, header and map bits straight into the host's bytes, so the
 * result must be opened before use. check_tree and records_of work on an open tree and turn its
 * state into values a test can compare.
 */
#include "btree/tests/bt_test_host.h"

#include "libfsutils/btree/bt_check.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace bttest {

// Signed, and shared by all hosts: a test can compare the value before and after a tree's life to
// find memory not given back.
std::atomic<int64_t> g_allocated{0};
std::atomic<uint64_t> g_fail_alloc_from{0};

namespace {

MemHost *host_of(void *context) {
    return static_cast<MemHost *>(context);
}

// The range is half open and a negative position matches nothing, which turns the fault off. A
// read of 512 bytes at 512 covers position 1000 but not 1024.
bool covers(int64_t at, uint64_t offset, uint64_t length) {
    return at >= 0 && uint64_t(at) >= offset && uint64_t(at) < offset + length;
}

int64_t mem_read(uint64_t offset, void *buffer, uint64_t length, void *context) {
    MemHost *h = host_of(context);
    // The delay comes before the statistics lock is taken, so slow reads on several threads can
    // overlap.
    if (int ms = h->readDelayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    {
        std::lock_guard<std::mutex> g(h->statsMutex);
        h->readCalls.push_back({offset, length});
        // Linux limits thread names to 16 bytes with the terminator, and a smaller buffer makes
        // the call fail.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        h->readThreads.emplace_back(name);
        // A read across several nodes is recorded under its first node only; readCalls keeps the
        // full extent. A node size of 0 means it is not known yet and would divide by zero.
        if (h->nodeSize) h->readNodes.push_back(uint32_t(offset / h->nodeSize));
    }
    // The injected fault reports half the length and leaves the buffer untouched, with an error
    // code for mem_last_error to return.
    if (covers(h->failReadOffset, offset, length)) {
        h->lastError = 5;
        return int64_t(length / 2);
    }
    if (offset >= h->bytes.size()) return 0;
    // A read across the end is cut short: with 8192 bytes stored, 1024 bytes asked at 7680 return
    // 512.
    uint64_t n = std::min<uint64_t>(length, h->bytes.size() - offset);
    std::memcpy(buffer, h->bytes.data() + offset, n);
    return int64_t(n);
}

int64_t mem_write(uint64_t offset, const void *buffer, uint64_t length, void *context) {
    MemHost *h = host_of(context);
    {
        std::lock_guard<std::mutex> g(h->statsMutex);
        // Recorded before the fault and range checks, so writes that fail are counted too.
        if (h->nodeSize) h->writeNodes.push_back(uint32_t(offset / h->nodeSize));
    }
    if (covers(h->failWriteOffset, offset, length)) return 0;
    if (offset + length > h->bytes.size()) { // writes never extend the tree
        h->refusedWrites++;
        return 0;
    }
    std::memcpy(h->bytes.data() + offset, buffer, length);
    return int64_t(length);
}

// The node count is both input and output: the engine's wish comes in, the granted total goes out.
// growCalls keeps the wish, and a refused call changes neither the count nor the storage.
int mem_grow(uint32_t *nodes, uint32_t nodeSize, void *context) {
    MemHost *h = host_of(context);
    h->growCalls.push_back(*nodes);
    if (h->growFails) return -1;
    h->nodeSize = nodeSize;
    *nodes = *nodes + h->growExtra - h->growShort;
    // Multiplied in 64 bits so that large trees do not wrap. Asking for 10 nodes of 512 bytes with
    // growExtra 6 grants 16 nodes, or 8192 bytes. New bytes are zero, and the storage never
    // shrinks.
    uint64_t want = uint64_t(*nodes) * nodeSize;
    if (h->bytes.size() < want) h->bytes.resize(want, 0);
    return 0;
}

// The mutex is recursive, so a thread that already holds it may lock again, with one unlock for
// each lock.
void mem_lock(void *context) {
    host_of(context)->lock.lock();
}
bool mem_trylock(void *context) {
    return host_of(context)->lock.try_lock();
}
void mem_unlock(void *context) {
    host_of(context)->lock.unlock();
}
uint64_t mem_last_error(void *context) {
    return host_of(context)->lastError;
}

void *mem_alloc(uint64_t size) {
    uint64_t from = g_fail_alloc_from.load();
    // Only requests of at least the threshold fail, so a test can refuse large buffers while small
    // ones still succeed.
    if (from && size >= from) return nullptr;
    void *p = std::malloc(size);
    if (p) g_allocated += int64_t(size);
    return p;
}

void mem_free(void *pointer, uint64_t size) {
    // Relies on the caller passing the size it allocated; another value would leave the total
    // wrong.
    g_allocated -= int64_t(size);
    std::free(pointer);
}

int mem_close(void *context) {
    MemHost *h = host_of(context);
    h->closeCalls++;
    return h->closeResult;
}

// The variable arguments start after caller, so that is the name va_start needs. Messages longer
// than 1023 characters are cut.
void mem_log(void *context, const char *format, const char *, uint32_t, void *caller, ...) {
    MemHost *h = host_of(context);
    char text[1024];
    va_list args;
    va_start(args, caller);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> g(h->statsMutex);
    h->logs.emplace_back(text);
}

} // namespace

// The entries are matched by position, so they must follow the member order of bt_callbacks.
const bt_callbacks MemHost::callbacks = {mem_read,    mem_write,  mem_grow,       mem_lock,
                                         mem_trylock, mem_unlock, mem_last_error, mem_alloc,
                                         mem_free,    mem_close,  mem_log,        nullptr};
// The three lock entries are null; cb() hands out this table when lockable is false.
const bt_callbacks MemHost::callbacksNoLock = {mem_read, mem_write, mem_grow,       nullptr,
                                               nullptr,  nullptr,   mem_last_error, mem_alloc,
                                               mem_free, mem_close, mem_log,        nullptr};

int MemHost::reads(uint32_t node) {
    std::lock_guard<std::mutex> g(statsMutex);
    return int(std::count(readNodes.begin(), readNodes.end(), node));
}

int MemHost::writes(uint32_t node) {
    std::lock_guard<std::mutex> g(statsMutex);
    return int(std::count(writeNodes.begin(), writeNodes.end(), node));
}

// Clears only the lists guarded by statsMutex. growCalls, closeCalls and refusedWrites keep adding
// up.
void MemHost::clearStats() {
    std::lock_guard<std::mutex> g(statsMutex);
    readNodes.clear();
    writeNodes.clear();
    readCalls.clear();
    readThreads.clear();
    logs.clear();
}

// Compares whole messages; a part of one does not match.
bool MemHost::logged(const std::string &text) {
    std::lock_guard<std::mutex> g(statsMutex);
    return std::find(logs.begin(), logs.end(), text) != logs.end();
}

int compare_bytes(const void *k1, uint32_t l1, const void *k2, uint32_t l2, void *) {
    int c = std::memcmp(k1, k2, std::min(l1, l2));
    if (c) return c;
    return l1 < l2 ? -1 : l1 > l2 ? 1 : 0;
}

// The value sits at the end behind leading zeros: 0x0102 with length 6 gives 0 0 0 0 1 2. A length
// below 4 keeps only the low bytes.
std::vector<uint8_t> key32(uint32_t value, uint32_t length) {
    std::vector<uint8_t> k(length, 0);
    for (uint32_t i = 0; i < 4 && i < length; i++) k[length - 1 - i] = uint8_t(value >> (8 * i));
    return k;
}

static void put16(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
static void put32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

std::vector<uint8_t> make_node(uint32_t nodeSize, int8_t kind, uint8_t height, uint32_t fLink,
                               uint32_t bLink, const std::vector<std::vector<uint8_t>> &records) {
    std::vector<uint8_t> n(nodeSize, 0);
    put32(&n[0], fLink);
    put32(&n[4], bLink);
    n[8] = uint8_t(kind);
    n[9] = height;
    put16(&n[10], uint32_t(records.size()));
    uint32_t at = 14;
    // Descriptor, one 2-byte offset per record plus one for the free space, then the records. Two
    // 12-byte records need 14 + 6 + 24 = 44 bytes.
    size_t total = 14 + 2 * (records.size() + 1);
    for (const auto &r : records) total += r.size();
    if (total > nodeSize) std::abort(); // the test's own layout does not fit
    for (size_t i = 0; i < records.size(); i++) {
        // Offsets grow backwards from the node's end. In a 512-byte node with two 12-byte records,
        // 14 is stored at 510 and 26 at 508.
        put16(&n[nodeSize - 2 * (i + 1)], at);
        std::memcpy(&n[at], records[i].data(), records[i].size());
        at += uint32_t(records[i].size());
    }
    // The extra entry marks where free space begins, which also gives the end of the last record;
    // in that example it is 38, stored at 506.
    put16(&n[nodeSize - 2 * (records.size() + 1)], at);
    return n;
}

std::vector<uint8_t> big_key_record(const std::vector<uint8_t> &key,
                                    const std::vector<uint8_t> &data) {
    std::vector<uint8_t> r;
    r.reserve(key.size() + data.size() + 4);
    // The stored length counts the key alone, without the pad. A 3-byte key takes 2 + 3 bytes and
    // one pad, so its data starts at 6.
    r.push_back(uint8_t(key.size() >> 8));
    r.push_back(uint8_t(key.size()));
    for (uint8_t b : key) r.push_back(b);
    if (r.size() & 1) r.push_back(0);
    for (uint8_t b : data) r.push_back(b);
    if (data.size() & 1) r.push_back(0);
    return r;
}

// The header record follows the 14-byte descriptor of node 0, so the host must already hold that
// node.
BTHeaderRec read_header(const MemHost &host) {
    BTHeaderRec h;
    bt_decode_header(host.bytes.data() + 14, &h);
    return h;
}

void write_header(MemHost &host, const BTHeaderRec &header) {
    bt_encode_header(header, host.bytes.data() + 14);
}

// The keys must be in ascending order, since they are laid out as given. perLeaf must not be 0,
// and perIndex must be at least 2 or the levels would never shrink to a single root.
BuiltTree build_tree(MemHost &host, uint32_t nodeSize, const std::vector<uint32_t> &keys,
                     uint32_t perLeaf, uint32_t perIndex, uint32_t totalNodes, uint32_t gapAt,
                     uint32_t gapLength) {
    BuiltTree t;
    // Rounds up: 10 keys at 4 to a leaf make 3 leaves, the last with 2 records.
    uint32_t leafCount = uint32_t((keys.size() + perLeaf - 1) / perLeaf);
    // Counts the header node, the leaves, as many again plus 8 for index nodes, and the skipped
    // numbers. A smaller totalNodes is raised to this.
    uint32_t needed = 1 + leafCount * 2 + 8 + gapLength;
    if (totalNodes < needed) totalNodes = needed;
    bt_tree *tree = bt_create(&MemHost::callbacks, &host, compare_bytes, nodeSize, 16,
                              kBTBigKeysMask | kBTVariableIndexKeysMask, totalNodes);
    // Closing comes before the bytes are edited, so that no open tree can write over the nodes
    // laid out below.
    if (bt_close(tree) < 0) std::abort(); // a memory host does not fail

    uint32_t next = 1;
    // Jumps once, on reaching gapAt: with gapAt 3 and gapLength 5 the numbers run 1, 2, 8, 9.
    // Numbering starts at 1 because node 0 is the header.
    auto number = [&] {
        if (gapLength && next == gapAt) next += gapLength;
        return next++;
    };
    struct Child {
        uint32_t node;
        std::vector<uint8_t> firstKey;
    };
    // Writes one level's nodes with their sibling links.
    auto write_level = [&](const std::vector<uint32_t> &numbers,
                           const std::vector<std::vector<std::vector<uint8_t>>> &records,
                           int8_t kind, uint8_t height) {
        for (size_t i = 0; i < numbers.size(); i++) {
            uint32_t fLink = i + 1 < numbers.size() ? numbers[i + 1] : 0;
            uint32_t bLink = i ? numbers[i - 1] : 0;
            auto n = make_node(nodeSize, kind, height, fLink, bLink, records[i]);
            std::memcpy(host.bytes.data() + size_t(numbers[i]) * nodeSize, n.data(), nodeSize);
        }
    };
    std::vector<Child> level;
    std::vector<uint32_t> numbers;
    std::vector<std::vector<std::vector<uint8_t>>> records;
    for (uint32_t l = 0; l < leafCount; l++) {
        records.emplace_back();
        for (uint32_t i = l * perLeaf; i < keys.size() && i < (l + 1) * perLeaf; i++)
            records.back().push_back(big_key_record(key32(keys[i]), key32(keys[i] + 1)));
        numbers.push_back(number());
        level.push_back({numbers.back(), key32(keys[l * perLeaf])});
    }
    write_level(numbers, records, kBTLeafNode, 1);
    t.leaves = numbers;
    // An empty entry at 0 makes the index equal to the height, with leaves at 1.
    t.levels.push_back({});
    t.levels.push_back(numbers);
    uint32_t height = 1;
    uint32_t used = uint32_t(numbers.size());
    // Each round groups perIndex children under one parent until a single node, the root, is left.
    // Nine leaves with perIndex 3 give 3 index nodes, then 1, at height 3. A single leaf is its
    // own root.
    while (level.size() > 1) {
        height++;
        std::vector<Child> up;
        numbers.clear();
        records.clear();
        for (size_t g = 0; g < level.size(); g += perIndex) {
            records.emplace_back();
            for (size_t i = g; i < level.size() && i < g + perIndex; i++)
                records.back().push_back(big_key_record(level[i].firstKey, key32(level[i].node)));
            numbers.push_back(number());
            // A parent is known by the first key of its first child, which is the key the next
            // level up stores for it.
            up.push_back({numbers.back(), level[g].firstKey});
        }
        write_level(numbers, records, kBTIndexNode, uint8_t(height));
        t.levels.push_back(numbers);
        used += uint32_t(numbers.size());
        level = up;
    }
    BTHeaderRec h = read_header(host);
    h.treeDepth = uint16_t(leafCount ? height : 0);
    h.rootNode = leafCount ? level[0].node : 0;
    h.leafRecords = uint32_t(keys.size());
    h.firstLeafNode = leafCount ? t.leaves.front() : 0;
    h.lastLeafNode = leafCount ? t.leaves.back() : 0;
    // Only nodes really written are taken off; the skipped numbers stay free here and in the map.
    h.freeNodes -= used;
    write_header(host, h);
    uint8_t *map = host.bytes.data() + 248;
    for (size_t l = 1; l < t.levels.size(); l++)
        for (uint32_t n : t.levels[l]) map[n / 8] |= uint8_t(0x80 >> (n % 8));
    t.depth = h.treeDepth;
    t.root = h.rootNode;
    return t;
}

namespace {

// check_log ignores its context and collects here, so parallel checks do not mix. Only messages
// logged on the thread that called check_tree are seen.
thread_local std::string t_check_messages;

void check_log(void *, const char *format, const char *, uint32_t, void *caller, ...) {
    va_list args;
    va_start(args, caller);
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (!t_check_messages.empty()) t_check_messages += "; ";
    t_check_messages += text;
}

} // namespace

std::string check_tree(bt_tree *tree) {
    const bt_callbacks *saved = bt_host_callbacks(tree);
    bt_callbacks capturing = *saved;
    capturing.log = check_log;
    t_check_messages.clear();
    bt_set_host_callbacks(tree, &capturing);
    int result = bt_check_strict(tree);
    // Must run before returning, because the tree points at a local callback table until then.
    bt_set_host_callbacks(tree, saved);
    if (result == BT_CHECK_OK) return "";
    // A failed check never returns an empty string, which callers read as success.
    return t_check_messages.empty() ? "inconsistent without a message" : t_check_messages;
}

Records records_of(bt_tree *tree) {
    Records out;
    bt_iterator it;
    bti_stack_init(&it, tree);
    if (bti_goto_first_record_unsafe(&it) == 0) {
        do {
            uint32_t kl = 0, dl = 0;
            auto *k = static_cast<const uint8_t *>(bti_key(&it, &kl));
            auto *d = static_cast<const uint8_t *>(bti_data(&it, &dl));
            // A missing key or data pointer ends the walk, so the result holds just the records
            // read up to there.
            if (!k || !d) break;
            out.push_back({{k, k + kl}, {d, d + dl}});
        } while (bti_next_unsafe(&it) == 0);
    }
    bti_stack_cleanup_abc(&it);
    return out;
}

} // namespace bttest
