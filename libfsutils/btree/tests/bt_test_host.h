// Test hosts of the B-tree engine: an in-memory host with counters and fault
// switches, a tree builder that lays nodes out by hand, and key helpers.
#pragma once

#include "libfsutils/btree/btree.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace bttest {

// Bytes still allocated through the hosts' alloc callback (all trees).
extern std::atomic<int64_t> g_allocated;
// Makes the next alloc calls of at least this size fail (0: none fail).
extern std::atomic<uint64_t> g_fail_alloc_from;

// A tree stored in a byte vector.
struct MemHost {
    std::vector<uint8_t> bytes;
    uint32_t nodeSize = 0; // for counting reads and writes per node
    std::recursive_mutex lock;
    bool lockable = true;

    std::mutex statsMutex;
    std::vector<uint32_t> readNodes;                      // node numbers read, in order
    std::vector<uint32_t> writeNodes;                     // node numbers written, in order
    std::vector<std::pair<uint64_t, uint64_t>> readCalls; // (offset, length)
    std::vector<std::string> readThreads;                 // name of each reading thread
    std::vector<std::string> logs;

    std::atomic<int> readDelayMs{0};
    int64_t failReadOffset = -1;  // a read covering this offset is short
    int64_t failWriteOffset = -1; // a write covering this offset is short
    bool growFails = false;
    uint32_t growExtra = 0; // nodes granted beyond what is asked
    uint32_t growShort = 0; // nodes granted short of what is asked
    std::vector<uint32_t> growCalls;
    uint64_t lastError = 0;
    int closeResult = 0;
    int closeCalls = 0;
    int refusedWrites = 0; // writes outside the stored tree

    static const bt_callbacks callbacks;
    static const bt_callbacks callbacksNoLock;
    const bt_callbacks *cb() const { return lockable ? &callbacks : &callbacksNoLock; }

    int reads(uint32_t node);
    int writes(uint32_t node);
    void clearStats();
    bool logged(const std::string &text);
};

// Byte-wise comparison, shorter first on a common prefix.
int compare_bytes(const void *k1, uint32_t l1, const void *k2, uint32_t l2, void *context);

// Keys as big-endian numbers so that byte order is numeric order.
std::vector<uint8_t> key32(uint32_t value, uint32_t length = 4);

// One record of a hand-made node.
struct RawRecord {
    std::vector<uint8_t> bytes;
};

// Lays out one node: descriptor, records from 14, offsets from the end.
std::vector<uint8_t> make_node(uint32_t nodeSize, int8_t kind, uint8_t height, uint32_t fLink,
                               uint32_t bLink, const std::vector<std::vector<uint8_t>> &records);

// Record bytes for the u16-key layout (kBTBigKeysMask), padded as written.
std::vector<uint8_t> big_key_record(const std::vector<uint8_t> &key,
                                    const std::vector<uint8_t> &data);

// Builds a tree with u16 key lengths and variable index keys by hand, without
// the engine's insertion: the leaves hold `keys` (4-byte keys, 4-byte data
// = key value + 1), perLeaf records to a leaf and perIndex to an index node.
// Nodes are numbered from 1 in leaf order and then level by level, skipping
// gapLength numbers from gapAt.
struct BuiltTree {
    uint32_t depth = 0;
    uint32_t root = 0;
    std::vector<uint32_t> leaves;
    std::vector<std::vector<uint32_t>> levels; // node numbers per height (1 = leaves)
};
BuiltTree build_tree(MemHost &host, uint32_t nodeSize, const std::vector<uint32_t> &keys,
                     uint32_t perLeaf, uint32_t perIndex, uint32_t totalNodes = 0,
                     uint32_t gapAt = 0, uint32_t gapLength = 0);

// Runs the engine's strict checker on a whole tree: "" when it is sound, else the
// messages it logged (the host's own log callback is bypassed meanwhile).
std::string check_tree(bt_tree *tree);

// Header record of a stored tree, read and written in host memory.
BTHeaderRec read_header(const MemHost &host);
void write_header(MemHost &host, const BTHeaderRec &header);

// Every record of a tree in key order, as (key, data) byte strings.
using Records = std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>>;
Records records_of(bt_tree *tree);

} // namespace bttest
