// The B-tree structure check on trees built by the engine in memory and
// then damaged: each damage gives its message and result, a rebuilt map
// passes, and going on past a problem reports the next one too.
#include "libfsutils/btree/bt_check.h"

#include "btree/btree_internal.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

struct Host {
    std::vector<uint8_t> bytes;
    std::vector<std::string> logs;
};

int64_t h_read(uint64_t offset, void *buffer, uint64_t length, void *context) {
    auto *h = static_cast<Host *>(context);
    if (offset > h->bytes.size() || length > h->bytes.size() - offset) return -1;
    std::memcpy(buffer, h->bytes.data() + offset, length);
    return int64_t(length);
}
int64_t h_write(uint64_t offset, const void *buffer, uint64_t length, void *context) {
    auto *h = static_cast<Host *>(context);
    if (offset + length > h->bytes.size()) h->bytes.resize(offset + length);
    std::memcpy(h->bytes.data() + offset, buffer, length);
    return int64_t(length);
}
int h_grow(uint32_t *nodes, uint32_t nodeSize, void *context) {
    auto *h = static_cast<Host *>(context);
    h->bytes.resize(uint64_t(*nodes) * nodeSize);
    return 0;
}
void h_lock(void *) {}
bool h_trylock(void *) {
    return true;
}
uint64_t h_last_error(void *) {
    return 0;
}
void *h_alloc(uint64_t size) {
    return std::calloc(1, size);
}
void h_free(void *p, uint64_t) {
    std::free(p);
}
int h_close(void *) {
    return 0;
}
void h_log(void *context, const char *format, const char *, uint32_t, void *caller, ...) {
    va_list args;
    va_start(args, caller);
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    static_cast<Host *>(context)->logs.push_back(line);
}

const bt_callbacks kCallbacks = {h_read,       h_write, h_grow, h_lock,  h_trylock, h_lock,
                                 h_last_error, h_alloc, h_free, h_close, h_log,     nullptr};

int compare(const void *a, uint32_t la, const void *b, uint32_t lb, void *) {
    int c = std::memcmp(a, b, std::min(la, lb));
    if (c) return c;
    return la < lb ? -1 : la > lb ? 1 : 0;
}

constexpr uint32_t kNodeSize = 512;

// A tree of `records` 4-byte keys with 40-byte data: several levels.
struct Tree {
    Host host;
    bt_tree *tree = nullptr;
    explicit Tree(uint32_t records) {
        tree = bt_create(&kCallbacks, &host, compare, kNodeSize, 16,
                         kBTBigKeysMask | kBTVariableIndexKeysMask, 64);
        for (uint32_t i = 0; tree && i < records; i++) {
            uint8_t key[4], data[40] = {};
            bt_put32(key, i * 2);
            if (bt_insert_record_unsafe(tree, key, 4, data, sizeof data) < 0) break;
        }
        if (tree) {
            EXPECT_EQ(bt_flush(tree), 0);
        }
    }
    ~Tree() {
        if (tree) {
            EXPECT_EQ(bt_close(tree), 0);
        }
    }
    // Writes node bytes behind the engine's back and drops its buffers.
    uint8_t *node(uint32_t n) { return host.bytes.data() + uint64_t(n) * kNodeSize; }
    void reload() {
        ASSERT_EQ(bt_flush(tree), 0);
        bt_invalidate_buffers(tree);
    }
    bool logged(const std::string &text) const {
        for (const auto &l : host.logs)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // Offset of record r's data end (for index records: the child pointer
    // is the last 4 bytes before the next record).
    uint16_t record_offset(uint32_t n, uint32_t r) {
        return bt_get16(node(n) + kNodeSize - 2 * (r + 1));
    }
    uint32_t root() { return bt_header(tree)->rootNode; }
    // The child named by record r of index node n.
    uint32_t child(uint32_t n, uint32_t r) {
        return bt_get32(node(n) + record_offset(n, r + 1) - 4);
    }
    // A node inside the tree that no reader accepts: four zeroed nodes are
    // added to the tree as free ones (a zero node's first record offset is
    // not 14), and one of them is answered. The header record's counts are
    // changed on disk; reload() makes the engine see them.
    uint32_t unwritten() {
        uint8_t *h = node(0) + 14;
        const uint32_t total = bt_get32(h + 22), free_nodes = bt_get32(h + 26);
        host.bytes.resize(uint64_t(total + 4) * kNodeSize, 0);
        h = node(0) + 14;
        bt_put32(h + 22, total + 4);
        bt_put32(h + 26, free_nodes + 4);
        return total + 2;
    }
    std::string all_logs() const {
        std::string s;
        for (const auto &l : host.logs) s += l + "\n";
        return s;
    }
};

TEST(BtCheck, EmptyAndBuiltTreesPass) {
    Tree empty(0);
    ASSERT_NE(empty.tree, nullptr);
    EXPECT_EQ(bt_check(empty.tree, false, nullptr, false), 0);
    Tree t(2000);
    ASSERT_NE(t.tree, nullptr);
    ASSERT_GE(bt_header(t.tree)->treeDepth, 3);
    static uint32_t last_visited, last_total;
    last_visited = last_total = 0;
    EXPECT_EQ(bt_check(
                  t.tree, false,
                  [](uint32_t v, uint32_t total) {
                      last_visited = v;
                      last_total = total;
                  },
                  false),
              0);
    const BTHeaderRec *h = bt_header(t.tree);
    EXPECT_EQ(last_total, h->totalNodes - h->freeNodes);
    EXPECT_EQ(last_visited, last_total);
    EXPECT_TRUE(t.host.logs.empty());
}

TEST(BtCheck, SparseDeepTreeIsNotRefused) {
    // Nodes are never merged, so a tree may keep its depth with few nodes:
    // only one node per level (and the header) is required.
    Tree t(0);
    BTHeaderRec *h = bt_header(t.tree);
    h->treeDepth = 3;
    h->freeNodes = h->totalNodes - 4;
    EXPECT_EQ(bt_check(t.tree, false, nullptr, false), 0);
    h->freeNodes = h->totalNodes - 3;
    EXPECT_EQ(bt_check(t.tree, false, nullptr, false), 1);
    EXPECT_TRUE(t.logged("wrong number of nodes for b-tree depth"));
}

struct Damage {
    const char *name;
    std::function<void(Tree &)> apply;
    int result;
    const char *message;
    bool keep_going = false;
};

uint32_t root(Tree &t) {
    return bt_header(t.tree)->rootNode;
}
// The first child of the root, and of that child.
uint32_t first_child(Tree &t, uint32_t n) {
    return bt_get32(t.node(n) + t.record_offset(n, 1) - 4);
}

const Damage kDamages[] = {
    {"HeaderSaysFirstLeafIsAnother",
     [](Tree &t) { bt_header(t.tree)->firstLeafNode = bt_header(t.tree)->lastLeafNode; }, 1,
     "leftmost leaf node"},
    {"RootDepthZero",
     [](Tree &t) {
         BTHeaderRec *h = bt_header(t.tree);
         h->treeDepth = 0;
     },
     1, "b-tree has root node, but depth is zero"},
    {"WrongHeightInRoot",
     [](Tree &t) {
         t.node(root(t))[9] = 9;
         t.reload();
     },
     1, "contains incorrect node height (9, should be"},
    {"IndexNodeWhereALeafBelongs",
     [](Tree &t) {
         uint32_t n = root(t);
         for (int level = bt_header(t.tree)->treeDepth; level > 1; level--)
             n = bt_get32(t.node(n) + t.record_offset(n, 1) - 4);
         t.node(n)[8] = 0; // kind: index
         t.reload();
     },
     1, "at depth 1 is not a leaf node"},
    {"MapNodeKindInTheTree",
     [](Tree &t) {
         const uint32_t c = first_child(t, root(t));
         t.node(c)[8] = 2;
         t.reload();
     },
     // The engine refuses to read such a node: a damaged node, so the
     // tree is inconsistent rather than uncheckable.
     1, "unable to read child node"},
    {"ChildPointerPastTheTree",
     [](Tree &t) {
         const uint32_t r = root(t);
         bt_put32(t.node(r) + t.record_offset(r, 1) - 4, 60000);
         t.reload();
     },
     2, "unable to read child node 60000"},
    {"LastChildLosesItsSibling",
     [](Tree &t) {
         // The root's first child claims to have no right sibling.
         const uint32_t c = first_child(t, root(t));
         bt_put32(t.node(c), 0);
         t.reload();
     },
     // Its last leaf is then taken for the rightmost one; going on past
     // that finds the root's surplus record.
     1, "more records in b-tree index node", true},
    {"LastIndexNodeGainsASibling",
     [](Tree &t) {
         // The root's last child claims a right sibling whose first record
         // does not point where the child's last leaf leads.
         const uint32_t r = root(t);
         const uint16_t n = bt_get16(t.node(r) + 10);
         const uint32_t last = bt_get32(t.node(r) + t.record_offset(r, n) - 4);
         bt_put32(t.node(last), first_child(t, r));
         t.reload();
     },
     1, "in b-tree sibling node"},
    {"LastLeafGainsASibling",
     [](Tree &t) {
         // The last leaf leads on, but its parent has no record for that.
         const uint32_t r = root(t);
         const uint16_t n = bt_get16(t.node(r) + 10);
         const uint32_t last = bt_get32(t.node(r) + t.record_offset(r, n) - 4);
         const uint16_t m = bt_get16(t.node(last) + 10);
         const uint32_t leaf = bt_get32(t.node(last) + t.record_offset(last, m) - 4);
         bt_put32(t.node(leaf), bt_header(t.tree)->firstLeafNode);
         t.reload();
     },
     1, "fewer records in b-tree index node"},
    {"RootPastTheTree", [](Tree &t) { bt_header(t.tree)->rootNode = 60000; }, 1,
     "cannot locate first index record in b-tree"},
    {"NodeNotMarkedInMap",
     [](Tree &t) {
         const uint32_t r = root(t);
         t.node(0)[248 + r / 8] &= uint8_t(~(0x80 >> (r % 8)));
         t.reload();
     },
     1, "is not market allocated in b-tree map"},
    {"HeaderNodeNotMarkedInMap",
     [](Tree &t) {
         t.node(0)[248] &= 0x7f;
         t.reload();
     },
     1, "map node 0 is not marked allocated in b-tree map"},
    {"KeysLongerThanNodesAllow", [](Tree &t) { bt_header(t.tree)->maxKeyLength = 300; }, 1,
     "b-tree nodes are too small"},
    {"HeaderPointersPartlyZero", [](Tree &t) { bt_header(t.tree)->lastLeafNode = 0; }, 1,
     "should be all zero or all non-zero"},
    {"TooDeep", [](Tree &t) { bt_header(t.tree)->treeDepth = 32; }, 1,
     "b-tree too deep (32 levels, should be <32)"},
    {"ParentKeyDiffersFromChild",
     [](Tree &t) {
         // The last byte of the root's first key: offset 14, key length 2.
         t.node(root(t))[14 + 2 + 3] ^= 1;
         t.reload();
     },
     1, "key mismatch for b-tree parent record"},
    {"MoreFreeThanTotal",
     [](Tree &t) { bt_header(t.tree)->freeNodes = bt_header(t.tree)->totalNodes; }, 1,
     "more free nodes than total nodes in b-tree"},
};

class BtCheckDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(BtCheckDamage, IsReported) {
    Tree t(2000);
    ASSERT_NE(t.tree, nullptr);
    GetParam().apply(t);
    EXPECT_EQ(bt_check(t.tree, false, nullptr, GetParam().keep_going), GetParam().result);
    std::string logs;
    for (const auto &l : t.host.logs) logs += l + "\n";
    EXPECT_TRUE(t.logged(GetParam().message)) << GetParam().message << "\n" << logs;
}

INSTANTIATE_TEST_SUITE_P(Trees, BtCheckDamage, ::testing::ValuesIn(kDamages),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(BtCheck, RebuildingTheMapRepairsIt) {
    Tree t(400);
    const uint32_t free_before = bt_header(t.tree)->freeNodes;
    // Clear the whole map record of the header node.
    std::memset(t.node(0) + 248, 0, kNodeSize - 248 - 8);
    t.reload();
    EXPECT_EQ(bt_check(t.tree, false, nullptr, false), 1);
    EXPECT_EQ(bt_check(t.tree, true, nullptr, false), 0);
    EXPECT_EQ(bt_header(t.tree)->freeNodes, free_before);
    EXPECT_EQ(bt_check(t.tree, false, nullptr, false), 0);
}

// What a cut between a tree's leaves and its header can leave: a leaf count
// off either way, or a header still naming the sole leaf of a tree that was
// emptied. The check reports each; a map rebuild mends the header, after
// which the strict check passes (an emptied tree is left empty, its old
// leaf freed and erased).
TEST(BtCheck, RebuildingTheMapMendsTheHeaderACutLeaves) {
    struct HeaderCut {
        const char *what;
        uint32_t records;
        std::function<void(Tree &)> apply;
        const char *message;
        uint32_t leaves_hold;
    };
    const HeaderCut cuts[] = {
        {"count ahead", 400, [](Tree &t) { bt_header(t.tree)->leafRecords += 3; },
         "leafRecords in the b-tree header is 403", 400},
        {"count behind", 400, [](Tree &t) { bt_header(t.tree)->leafRecords -= 3; },
         "leafRecords in the b-tree header is 397", 400},
        {"sole leaf emptied", 3,
         [](Tree &t) {
             bt_put16(t.node(t.root()) + 10, 0);
             t.reload();
         },
         "the b-tree's only leaf", 0},
    };
    for (const HeaderCut &cut : cuts) {
        SCOPED_TRACE(cut.what);
        Tree t(cut.records);
        ASSERT_NE(t.tree, nullptr);
        const uint32_t leaf = t.root();
        cut.apply(t);
        EXPECT_EQ(bt_check(t.tree, false, nullptr, true), 1);
        EXPECT_TRUE(t.logged(cut.message)) << t.all_logs();
        EXPECT_EQ(bt_check(t.tree, true, nullptr, false), 0) << t.all_logs();
        t.reload();
        EXPECT_EQ(bt_check_strict(t.tree), 0) << t.all_logs();
        const BTHeaderRec *h = bt_header(t.tree);
        EXPECT_EQ(h->leafRecords, cut.leaves_hold);
        if (cut.leaves_hold == 0) {
            EXPECT_EQ(h->rootNode, 0u);
            EXPECT_EQ(h->treeDepth, 0u);
            EXPECT_EQ(bt_node_is_zero(t.tree, leaf), 1);
        }
    }
}

TEST(BtCheck, GoingOnReportsEveryBadPointer) {
    for (bool keep_going : {false, true}) {
        Tree t(2000);
        const uint32_t r = root(t);
        ASSERT_GE(bt_get16(t.node(r) + 10), 3);
        // Two index records of the root point to the wrong children.
        for (uint32_t rec : {1u, 2u}) {
            uint8_t *p = t.node(r) + t.record_offset(r, rec + 1) - 4;
            bt_put32(p, bt_get32(p) + 100);
        }
        t.reload();
        EXPECT_EQ(bt_check(t.tree, false, nullptr, keep_going), 1);
        int count = 0;
        for (const auto &l : t.host.logs)
            if (l.find("but it points instead to node") != std::string::npos) count++;
        EXPECT_EQ(count, keep_going ? 2 : 1);
    }
}

// Damage that only a broken node chain, a broken record or a node of the
// wrong kind produces.
struct CraftedTree {
    const char *name;
    std::function<void(Tree &)> damage;
    bool rebuild;
    int result;
    const char *message;
};

const CraftedTree kCraftedTrees[] = {
    // The root's first index record keeps a shorter key, so that its data
    // is longer than a child number.
    {"IndexRecordDataIsNotAChildNumber",
     [](Tree &t) {
         uint8_t *record = t.node(t.root()) + t.record_offset(t.root(), 0);
         ASSERT_EQ(bt_get16(record), 4u);
         bt_put16(record, 2);
         t.reload();
     },
     false, 1, "invalid child pointer length 6 in b-tree index node"},
    // The root claims a right sibling: a leaf, whose records hold no child
    // numbers.
    {"RootSiblingIsALeaf",
     [](Tree &t) {
         bt_put32(t.node(t.root()), bt_header(t.tree)->firstLeafNode);
         t.reload();
     },
     false, 1, "invalid child pointer length 40 in b-tree sibling node"},
    // The root claims a right sibling that cannot be read.
    {"RootSiblingUnreadable",
     [](Tree &t) {
         const uint32_t bad = t.unwritten();
         ASSERT_NE(bad, 0u);
         bt_put32(t.node(t.root()), bad);
         t.reload();
     },
     false, 1, "unable to locate b-tree sibling node"},
    // The first leaf leads on to a node that cannot be read, while its
    // parent has more records.
    {"NextChildUnreadable",
     [](Tree &t) {
         const uint32_t bad = t.unwritten();
         ASSERT_NE(bad, 0u);
         bt_put32(t.node(bt_header(t.tree)->firstLeafNode), bad);
         t.reload();
     },
     false, 1, "unable to locate b-tree child node"},
    // The header node leads on to a map node that cannot be read.
    {"MapChainUnreadable",
     [](Tree &t) {
         const uint32_t bad = t.unwritten();
         ASSERT_NE(bad, 0u);
         bt_put32(t.node(0), bad);
         t.reload();
     },
     false, 1, "unable to find first b-tree map record"},
    {"MapChainUnreadableWhileRebuilding",
     [](Tree &t) {
         const uint32_t bad = t.unwritten();
         ASSERT_NE(bad, 0u);
         bt_put32(t.node(0), bad);
         t.reload();
     },
     true, 1, "unable to clear b-tree map for map rebuild"},
    // A root index node without records.
    {"RootWithoutRecords",
     [](Tree &t) {
         bt_put16(t.node(t.root()) + 10, 0);
         t.reload();
     },
     false, 1, "not enough records in node"},
    // A leaf without records under an index record.
    {"ChildWithoutRecords",
     [](Tree &t) {
         bt_put16(t.node(bt_header(t.tree)->firstLeafNode) + 10, 0);
         t.reload();
     },
     false, 1, "unable to read record 0 in b-tree child node"},
    // The root's first child turned into a well-formed map node that still
    // begins with the key its parent names.
    {"MapNodeInsideTheTree",
     [](Tree &t) {
         const uint32_t c = t.child(t.root(), 0);
         ASSERT_GE(t.node(c)[9], 2); // an index node, not a leaf
         t.node(c)[8] = uint8_t(kBTMapNode);
         bt_put16(t.node(c) + 10, 1);
         bt_put16(t.node(c) + kNodeSize - 4, kNodeSize - 6);
         t.reload();
     },
     false, 1, "is neither a leaf node nor an index node (kind 2)"},
};

class CraftedTreeCheck : public ::testing::TestWithParam<CraftedTree> {};

TEST_P(CraftedTreeCheck, GivesItsMessage) {
    Tree t(2000);
    ASSERT_NE(t.tree, nullptr);
    ASSERT_GE(bt_header(t.tree)->treeDepth, 3);
    ASSERT_EQ(bt_check(t.tree, false, nullptr, false), 0) << t.all_logs();
    GetParam().damage(t);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(bt_check(t.tree, GetParam().rebuild, nullptr, false), GetParam().result);
    EXPECT_TRUE(t.logged(GetParam().message)) << GetParam().message << "\n" << t.all_logs();
}

INSTANTIATE_TEST_SUITE_P(Trees, CraftedTreeCheck, ::testing::ValuesIn(kCraftedTrees),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
