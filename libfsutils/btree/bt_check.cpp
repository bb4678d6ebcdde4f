#include "libfsutils/btree/bt_check.h"
#include "btree/btree_internal.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Per level of the walk: the node met last there and its forward link, so
// that each node's links can be held against its neighbours at its level.
struct LevelLinks {
    uint32_t last = 0;
    uint32_t lastForward = 0;
};

struct CheckContext {
    bt_tree *tree;
    BTHeaderRec *header;
    bool rebuild;
    bool keep_going;
    bt_check_progress progress;
    uint32_t visited;
    uint32_t total;
    bool strict = false;    // also the structure rules below (bt_check_strict)
    bool structure = false; // neither the map nor the counts (bt_check_structure)
    std::vector<LevelLinks> levels{};
    std::vector<uint8_t> lastLeafKey{}; // the greatest leaf key met so far
    bool haveLeafKey = false;
    uint64_t leafRecords = 0;
};

// The log callback takes the format first and the file, line and caller
// before the arguments.
#define LOG0(ctx, fmt)                                                                             \
    (ctx)->tree->callbacks->log((ctx)->tree->context, fmt, __FILE__, __LINE__,                     \
                                __builtin_return_address(0))
#define LOGF(ctx, fmt, ...)                                                                        \
    (ctx)->tree->callbacks->log((ctx)->tree->context, fmt, __FILE__, __LINE__,                     \
                                __builtin_return_address(0), __VA_ARGS__)

// 1 allocated, 0 not, -1 unknown. A node past the map's reach is not
// allocated.
int node_allocated(CheckContext *c, uint32_t node) {
    if (node >= bt_map_coverage(c->header->nodeSize, c->header->totalNodes)) return 0;
    return bt_node_is_allocated(c->tree, node);
}

// Reads a 4-byte child pointer from the record under the iterator.
bool child_pointer(bt_iterator *it, uint32_t *length, uint32_t *out) {
    uint32_t dl = 0;
    const auto *d = static_cast<const uint8_t *>(bti_data(it, &dl));
    *length = dl;
    if (!d) return false;
    if (dl == 4) *out = uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
    return true;
}

int check_node(CheckContext *c, bt_iterator *it, bool leftmost, bool rightmost, uint32_t height);

// The sibling of an index node must start with the pointer that follows
// this node's last child.
int check_sibling(CheckContext *c, uint32_t sibling, uint32_t expected) {
    bt_iterator *s = bti_create(c->tree);
    if (!s) {
        LOG0(c, "unable to get b-tree iterator for sibling");
        return BT_CHECK_UNABLE;
    }
    int result = BT_CHECK_OK;
    uint32_t length = 0, found = 0;
    if (bti_goto_record(s, sibling, 0) < 0) {
        LOGF(c, "unable to locate b-tree sibling node %u (error %u)", sibling, bti_error(s));
        result = BT_CHECK_UNABLE;
    } else if (!child_pointer(s, &length, &found)) {
        LOGF(c, "unable to read first record in b-tree sibling node %u", sibling);
        result = BT_CHECK_INCONSISTENT;
    } else if (length != 4) {
        LOGF(c, "invalid child pointer length %u in b-tree sibling node %u", length, sibling);
        result = BT_CHECK_INCONSISTENT;
    } else if (found != expected) {
        LOGF(c,
             "child pointer %u in b-tree sibling node %u should point to node %u, but it "
             "points instead to node %u",
             0u, sibling, expected, found);
        result = BT_CHECK_INCONSISTENT;
    }
    bti_release(s);
    return result;
}

int check_index(CheckContext *c, bt_iterator *it, uint32_t node, bool leftmost, bool rightmost,
                uint32_t height) {
    bt_iterator *child = bti_create(c->tree);
    if (!child) {
        LOG0(c, "couldn't get b-tree iterator");
        return BT_CHECK_UNABLE;
    }
    int result = BT_CHECK_OK;
    uint32_t length = 0, expected = 0;
    const uint32_t records = bti_num_records(it);
    bti_goto_record_in_node(it, 0);
    if (!child_pointer(it, &length, &expected)) {
        LOGF(c, "unable to read first record in b-tree index node %u", node);
        bti_release(child);
        return BT_CHECK_INCONSISTENT;
    }
    if (length != 4) {
        LOGF(c, "invalid child pointer length %u in b-tree index node %u", length, node);
        bti_release(child);
        return BT_CHECK_INCONSISTENT;
    }
    if (bti_goto_record(child, expected, 0) < 0) {
        LOGF(c, "unable to read child node %u (error %u)", expected, bti_error(child));
        bti_release(child);
        return BT_CHECK_UNABLE;
    }
    for (uint32_t r = 0; r < records; r++) {
        const uint32_t child_node = expected;
        bti_goto_record_in_node(it, r);
        bti_goto_record_in_node(child, 0);
        uint32_t ckl = 0, pkl = 0;
        const void *ck = bti_key(child, &ckl);
        if (!ck) {
            LOGF(c, "unable to read record %u in b-tree child node %u (error %u)", 0u, child_node,
                 bti_error(child));
            result = BT_CHECK_INCONSISTENT;
            break;
        }
        const void *pk = bti_key(it, &pkl);
        if (!pk) {
            LOGF(c, "unable to read record %u in b-tree parent node %u (error %u)", r, node,
                 bti_error(it));
            result = BT_CHECK_INCONSISTENT;
            break;
        }
        if (bt_compare_keys(c->tree, pk, pkl, ck, ckl) != 0) {
            LOGF(c, "key mismatch for b-tree parent record %u:%u and child record %u:%u", node, r,
                 child_node, 0u);
            result = BT_CHECK_INCONSISTENT;
            if (!c->keep_going) break;
        }
        uint32_t pointer = 0;
        if (!child_pointer(it, &length, &pointer)) {
            LOGF(c, "unable to read record %u in b-tree index node %u", r, node);
            result = BT_CHECK_INCONSISTENT;
            break;
        }
        if (length != 4) {
            LOGF(c, "invalid child pointer length %u in b-tree index node %u", length, node);
            result = BT_CHECK_INCONSISTENT;
            break;
        }
        if (pointer != child_node) {
            LOGF(c,
                 "child pointer %u in b-tree index node %u should point to node %u, but it "
                 "points instead to node %u",
                 r, node, child_node, pointer);
            result = BT_CHECK_INCONSISTENT;
            if (!c->keep_going) break;
        }
        const bt_node_descriptor d = bt_read_descriptor(bti_buffer(child));
        int sub =
            check_node(c, child, leftmost && d.bLink == 0, rightmost && d.fLink == 0, height - 1);
        if (sub != BT_CHECK_OK) {
            result = sub;
            if (!c->keep_going || sub == BT_CHECK_UNABLE) break;
        }
        expected = d.fLink;
        if (r + 1 < records) {
            if (expected == 0) {
                LOGF(c,
                     "more records in b-tree index node %u than there are children (last "
                     "child is %u)",
                     node, child_node);
                result = BT_CHECK_INCONSISTENT;
                break;
            }
            if (bti_goto_record(child, expected, 0) < 0) {
                LOGF(c, "unable to locate b-tree child node %u (error %u)", expected,
                     bti_error(child));
                result = BT_CHECK_UNABLE;
                break;
            }
        } else {
            const bt_node_descriptor pd = bt_read_descriptor(bti_buffer(it));
            if (pd.fLink == 0) {
                if (expected != 0) {
                    LOGF(c,
                         "fewer records in b-tree index node %u than there are children (last "
                         "child in node is %u, next child is %u)",
                         node, child_node, expected);
                    result = BT_CHECK_INCONSISTENT;
                }
            } else {
                int s = check_sibling(c, pd.fLink, expected);
                if (s != BT_CHECK_OK) result = s;
            }
        }
    }
    bti_release(child);
    return result;
}

// Sibling links both ways along the node's level (strict and structure:
// a wrong link sends a walk of the level to another node), keys in
// ascending order within the node and, for leaves, across leaves; counts
// the leaf records. With each index key equal to its child's first key,
// ascending keys on every level are what lets a search from the root find
// every leaf record: a cut while records move between siblings can leave a
// leaf whose records sort below the key that leads to it.
int check_links_and_keys(CheckContext *c, bt_iterator *it, uint32_t node,
                         const bt_node_descriptor &d, uint32_t height) {
    if (c->strict || c->structure) {
        LevelLinks &level = c->levels[height];
        if (d.bLink != level.last || (level.last && level.lastForward != node)) {
            LOGF(c,
                 "sibling links of node %u do not match its level (back link %u, previous node "
                 "%u)",
                 node, d.bLink, level.last);
            return BT_CHECK_INCONSISTENT;
        }
        level.last = node;
        level.lastForward = d.fLink;
    }
    const uint8_t *previous = nullptr;
    uint32_t previousLength = 0;
    for (uint32_t r = 0; r < d.numRecords; r++) {
        bti_goto_record_in_node(it, r);
        uint32_t length = 0;
        const auto *key = static_cast<const uint8_t *>(bti_key(it, &length));
        if (!key) {
            LOGF(c, "unable to read the key of record %u in node %u", r, node);
            return BT_CHECK_INCONSISTENT;
        }
        if (previous && bt_compare_keys(c->tree, previous, previousLength, key, length) >= 0) {
            LOGF(c, "keys out of order in node %u at record %u", node, r);
            return BT_CHECK_INCONSISTENT;
        }
        if (height == 1 && c->haveLeafKey && r == 0 &&
            bt_compare_keys(c->tree, c->lastLeafKey.data(), uint32_t(c->lastLeafKey.size()), key,
                            length) >= 0) {
            LOGF(c,
                 "leaf keys out of order across leaves at node %u: its first key is not above "
                 "the last key of the leaf before it",
                 node);
            return BT_CHECK_INCONSISTENT;
        }
        previous = key;
        previousLength = length;
    }
    if (height == 1) {
        // Logged by the caller; the volume check lets an empty leaf pass.
        if (d.numRecords == 0) return c->strict ? BT_CHECK_INCONSISTENT : BT_CHECK_OK;
        c->lastLeafKey.assign(previous, previous + previousLength);
        c->haveLeafKey = true;
        c->leafRecords += d.numRecords;
    }
    return BT_CHECK_OK;
}

// After a sound walk: each level ends without a forward link, the header
// counts the leaf records met, and the map has a bit set for exactly the
// nodes met (header, map and tree nodes), with freeNodes counting the rest.
int check_level_ends(CheckContext *c) {
    for (uint32_t height = 1; height < c->levels.size(); height++) {
        const LevelLinks &level = c->levels[height];
        if (level.last && level.lastForward != 0) {
            LOGF(c, "sibling links of node %u: the last node of level %u links on to node %u",
                 level.last, height, level.lastForward);
            return BT_CHECK_INCONSISTENT;
        }
    }
    return BT_CHECK_OK;
}

int check_totals(CheckContext *c, bt_iterator *it) {
    const BTHeaderRec *h = c->header;
    if (int r = check_level_ends(c); r != BT_CHECK_OK) return r;
    if (c->leafRecords != h->leafRecords) {
        LOGF(c, "leafRecords in the b-tree header is %u, the leaves hold %llu", h->leafRecords,
             static_cast<unsigned long long>(c->leafRecords));
        return BT_CHECK_INCONSISTENT;
    }
    if (c->rebuild) return BT_CHECK_OK;
    uint64_t set = 0, bit = 0;
    if (bti_goto_map_record(it) < 0) {
        LOGF(c, "unable to find first b-tree map record (error %u)", bti_error(it));
        return BT_CHECK_UNABLE;
    }
    for (uint32_t steps = 0;; steps++) {
        uint32_t length = 0;
        const auto *bits = static_cast<const uint8_t *>(bti_record(it, &length));
        if (!bits) {
            LOGF(c, "unable to read b-tree map record (error %u)", bti_error(it));
            return BT_CHECK_UNABLE;
        }
        for (uint32_t i = 0; i < length; i++, bit += 8) {
            const uint8_t byte = bits[i];
            if (!byte) continue;
            for (uint32_t b = 0; b < 8; b++) {
                if (!(byte & (0x80 >> b))) continue;
                if (bit + b >= h->totalNodes) {
                    LOGF(c, "map bit set beyond the b-tree for node %llu",
                         static_cast<unsigned long long>(bit + b));
                    return BT_CHECK_INCONSISTENT;
                }
                set++;
            }
        }
        const uint32_t next = bt_read_descriptor(bti_buffer(it)).fLink;
        if (next == 0 || steps > h->totalNodes) break;
        if (bti_goto_record(it, next, 0) < 0) {
            LOGF(c, "unable to read b-tree map node %u (error %u)", next, bti_error(it));
            return BT_CHECK_UNABLE;
        }
    }
    if (set != c->visited) {
        LOGF(c, "map bits set for %llu nodes, the b-tree uses %u",
             static_cast<unsigned long long>(set), c->visited);
        return BT_CHECK_INCONSISTENT;
    }
    if (uint64_t(h->freeNodes) + set != h->totalNodes) {
        LOGF(c, "freeNodes in the b-tree header is %u, the map leaves %llu nodes clear",
             h->freeNodes, static_cast<unsigned long long>(h->totalNodes - set));
        return BT_CHECK_INCONSISTENT;
    }
    return BT_CHECK_OK;
}

int check_node(CheckContext *c, bt_iterator *it, bool leftmost, bool rightmost, uint32_t height) {
    const uint32_t node = bti_node(it);
    const uint32_t entry_record = bti_record_index(it);
    if (c->rebuild) {
        if (bt_mark_node_allocated(c->tree, node) < 0) {
            LOGF(c, "unable to mark node %u as allocated in b-tree map", node);
            return BT_CHECK_UNABLE;
        }
    } else if (!c->structure) {
        int a = node_allocated(c, node);
        if (a < 0) {
            LOGF(c, "unable to determine allocation status of node %u (error %u)", node,
                 bt_error(c->tree));
            return BT_CHECK_UNABLE;
        }
        if (a == 0) {
            LOGF(c, "node %u is not market allocated in b-tree map", node);
            return BT_CHECK_INCONSISTENT;
        }
    }
    const bt_node_descriptor d = bt_read_descriptor(bti_buffer(it));
    if (d.height != height) {
        LOGF(c, "node %u contains incorrect node height (%u, should be %u)", node,
             unsigned(d.height), height);
        return BT_CHECK_INCONSISTENT;
    }
    if (height == 1 && d.kind != kBTLeafNode) {
        LOGF(c, "node %u at depth 1 is not a leaf node", node);
        return BT_CHECK_INCONSISTENT;
    }
    if (d.numRecords == 0) LOGF(c, "not enough records in node %u (found %u)", node, 0u);
    if (d.kind != kBTLeafNode && d.kind != kBTIndexNode) {
        LOGF(c, "node %u is neither a leaf node nor an index node (kind %u)", node,
             unsigned(uint8_t(d.kind)));
        return BT_CHECK_INCONSISTENT;
    }
    if (int r = check_links_and_keys(c, it, node, d, height); r != BT_CHECK_OK) return r;
    if (height == 1) {
        if (leftmost && c->header->firstLeafNode != node) {
            LOGF(c, "%s leaf node %u does not match b-tree header (which says node %u)", "leftmost",
                 node, c->header->firstLeafNode);
            return BT_CHECK_INCONSISTENT;
        }
        if (rightmost && c->header->lastLeafNode != node) {
            LOGF(c, "%s leaf node %u does not match b-tree header (which says node %u)",
                 "rightmost", node, c->header->lastLeafNode);
            return BT_CHECK_INCONSISTENT;
        }
    }
    // A sound tree is walked node by node once; sibling links that lead
    // back would otherwise have a damaged tree walked without end.
    if (++c->visited > c->header->totalNodes) {
        LOGF(c, "node %u visited more often than the b-tree has nodes", node);
        c->keep_going = false;
        return BT_CHECK_INCONSISTENT;
    }
    if (c->progress) c->progress(c->visited, c->total);
    if (d.kind == kBTLeafNode) return BT_CHECK_OK;
    if (d.numRecords == 0) return BT_CHECK_INCONSISTENT;
    int result = check_index(c, it, node, leftmost, rightmost, height);
    // The caller goes on from this node: one that cannot be read again
    // ends the check.
    if (bti_goto_record(it, node, entry_record) < 0) {
        LOGF(c, "unable to read b-tree node %u again (error %u)", node, bti_error(it));
        return BT_CHECK_UNABLE;
    }
    return result;
}

// The header's leaf count against the leaves met, for the checks that
// leave the rest of the totals alone. Without a journal a cut between a
// leaf's write and the header's leaves the count off with no record lost;
// a map rebuild sets it to the count, as it sets the free nodes.
int check_leaf_count(CheckContext *c) {
    BTHeaderRec *h = c->header;
    if (c->leafRecords == h->leafRecords) return BT_CHECK_OK;
    LOGF(c, "leafRecords in the b-tree header is %u, the leaves hold %llu", h->leafRecords,
         static_cast<unsigned long long>(c->leafRecords));
    if (!c->rebuild || c->leafRecords == 0 || c->leafRecords > UINT32_MAX)
        return BT_CHECK_INCONSISTENT;
    h->leafRecords = static_cast<uint32_t>(c->leafRecords);
    return BT_CHECK_OK;
}

// A node the map leaves free should hold zeros: we erase a freed node once
// nothing names it. One that still holds bytes is not an inconsistency
// (other systems leave freed nodes as they were, and the images our own
// builders and older releases wrote do too): a map rebuild erases it.
int check_free_nodes_erased(CheckContext *c) {
    const BTHeaderRec *h = c->header;
    for (uint32_t node = 1; node < h->totalNodes; node++) {
        const int allocated = node_allocated(c, node);
        if (allocated < 0) return BT_CHECK_UNABLE;
        if (allocated) continue;
        const int zero = bt_node_is_zero(c->tree, node);
        if (zero < 0) {
            LOGF(c, "unable to read free b-tree node %u", node);
            return BT_CHECK_UNABLE;
        }
        if (zero) continue;
        uint8_t *bytes = bt_new_buffer(c->tree, node);
        if (!bytes) return BT_CHECK_UNABLE;
        std::memset(bytes, 0, h->nodeSize);
        bt_mark_buffer_dirty(c->tree, bytes);
        bt_release_buffer(c->tree, bytes);
    }
    return BT_CHECK_OK;
}

// A tree whose only node, its root leaf, holds no records: the tree was
// emptied and a cut left the header that still names the leaf. No record is
// lost; a map rebuild makes the tree empty (its header zeroed, the node
// freed and erased).
bool sole_leaf_emptied(CheckContext *c, bt_iterator *it) {
    const BTHeaderRec *h = c->header;
    const bt_node_descriptor d = bt_read_descriptor(bti_buffer(it));
    if (h->treeDepth != 1 || d.kind != kBTLeafNode || d.height != 1 || d.numRecords != 0 ||
        d.fLink != 0 || d.bLink != 0 || h->firstLeafNode != h->rootNode ||
        h->lastLeafNode != h->rootNode)
        return false;
    LOGF(c, "the b-tree's only leaf, node %u, holds no records; the header counts %u", h->rootNode,
         h->leafRecords);
    return true;
}

int check_tree(CheckContext *c, bt_iterator *it) {
    BTHeaderRec *h = c->header;
    c->total = h->totalNodes > h->freeNodes ? h->totalNodes - h->freeNodes : h->totalNodes;
    if (!c->rebuild && !c->structure) {
        if (h->freeNodes >= h->totalNodes) {
            LOG0(c, "more free nodes than total nodes in b-tree");
            return BT_CHECK_INCONSISTENT;
        }
        // Nodes are never merged here, so a deep tree may be sparse: one
        // node per level plus the header is all that can be required.
        if (h->treeDepth < 32 && h->totalNodes - h->freeNodes < uint32_t(h->treeDepth) + 1) {
            LOG0(c, "wrong number of nodes for b-tree depth");
            return BT_CHECK_INCONSISTENT;
        }
    }
    const bool any = h->rootNode || h->firstLeafNode || h->lastLeafNode || h->leafRecords;
    const bool all = h->rootNode && h->firstLeafNode && h->lastLeafNode && h->leafRecords;
    if (any && !all) {
        LOGF(c,
             "bad pointers in header node (root = %u, firstLeaf = %u, lastLeaf = %u, "
             "leafRecords = %u); should be all zero or all non-zero",
             h->rootNode, h->firstLeafNode, h->lastLeafNode, h->leafRecords);
        return BT_CHECK_INCONSISTENT;
    }
    if (h->treeDepth >= 32) {
        LOGF(c, "b-tree too deep (%u levels, should be <32)", unsigned(h->treeDepth));
        return BT_CHECK_INCONSISTENT;
    }
    const uint32_t key = (uint32_t(h->maxKeyLength) + 1) & ~1u;
    if (h->nodeSize < 20 || key * 2 > uint32_t(h->nodeSize) - 20) {
        LOGF(c, "b-tree nodes are too small (%u bytes, keys are %u bytes)", unsigned(h->nodeSize),
             unsigned(h->maxKeyLength));
        return BT_CHECK_INCONSISTENT;
    }
    if (h->treeDepth == 0 && h->rootNode != 0) {
        LOG0(c, "b-tree has root node, but depth is zero");
        return BT_CHECK_INCONSISTENT;
    }
    // The map chain: the header node, then map nodes along fLink. A chain
    // longer than the tree is a loop.
    if (c->rebuild) {
        uint32_t node = 0, steps = 0;
        while (true) {
            if (bti_goto_record(it, node, node == 0 ? 2 : 0) < 0) {
                LOG0(c, "unable to clear b-tree map for map rebuild");
                return BT_CHECK_UNABLE;
            }
            uint32_t len = 0;
            auto *rec = const_cast<uint8_t *>(static_cast<const uint8_t *>(bti_record(it, &len)));
            if (!rec) {
                LOG0(c, "unable to clear b-tree map for map rebuild");
                return BT_CHECK_UNABLE;
            }
            std::memset(rec, 0, len);
            bti_mark_dirty(it);
            node = bt_read_descriptor(bti_buffer(it)).fLink;
            if (node == 0) break;
            if (++steps > h->totalNodes) {
                LOG0(c, "unable to clear b-tree map for map rebuild");
                return BT_CHECK_UNABLE;
            }
        }
        h->freeNodes = h->totalNodes;
        bt_store_header(c->tree);
    }
    uint32_t node = 0, steps = 0;
    while (true) {
        if (bti_goto_record(it, node, 0) < 0) {
            LOGF(c, "unable to find first b-tree map record (error %u)", bti_error(it));
            return BT_CHECK_UNABLE;
        }
        if (c->rebuild) {
            if (bt_mark_node_allocated(c->tree, node) < 0) {
                LOGF(c, "unable to mark map node %u as allocated in b-tree map (error %u)", node,
                     bt_error(c->tree));
                return BT_CHECK_UNABLE;
            }
        } else if (!c->structure) {
            int a = node_allocated(c, node);
            if (a < 0) {
                LOGF(c, "unable to determine allocation status for node %u (error %u)", node,
                     bt_error(c->tree));
                return BT_CHECK_UNABLE;
            }
            if (a == 0) {
                LOGF(c, "map node %u is not marked allocated in b-tree map", node);
                return BT_CHECK_INCONSISTENT;
            }
        }
        c->visited++;
        if (c->progress) c->progress(c->visited, c->total);
        node = bt_read_descriptor(bti_buffer(it)).fLink;
        if (node == 0) break;
        if (++steps > h->totalNodes) {
            LOGF(c, "unable to find first b-tree map record (error %u)", 0u);
            return BT_CHECK_UNABLE;
        }
    }
    c->levels.assign(h->treeDepth + 1u, {});
    // An empty tree: its totals, and every node but the header and maps free
    // and erased.
    auto empty = [&] {
        int result = c->strict ? check_totals(c, it) : BT_CHECK_OK;
        if (result == BT_CHECK_OK && c->rebuild) result = check_free_nodes_erased(c);
        return result;
    };
    if (h->rootNode == 0) return empty();
    if (bti_goto_first_index_record_unsafe(it) < 0) {
        if (bti_error(it) == BTI_ERR_EMPTY) return empty();
        LOGF(c, "cannot locate first index record in b-tree (error %u)", bti_error(it));
        return BT_CHECK_INCONSISTENT;
    }
    if (sole_leaf_emptied(c, it)) {
        if (c->structure) return BT_CHECK_OK; // the map rebuild empties the tree
        if (!c->rebuild) return BT_CHECK_INCONSISTENT;
        h->rootNode = h->firstLeafNode = h->lastLeafNode = h->leafRecords = 0;
        h->treeDepth = 0;
        bt_store_header(c->tree);
        return empty();
    }
    int result = check_node(c, it, true, true, h->treeDepth);
    if (result == BT_CHECK_OK && !c->strict && !c->structure) result = check_leaf_count(c);
    if (c->rebuild) bt_store_header(c->tree);
    if (result == BT_CHECK_OK && c->strict) result = check_totals(c, it);
    if (result == BT_CHECK_OK && c->structure) result = check_level_ends(c);
    if (result == BT_CHECK_OK && c->rebuild) result = check_free_nodes_erased(c);
    return result;
}

} // namespace

namespace {

int run_check(bt_tree *tree, bool rebuild_map, bt_check_progress progress, bool keep_going,
              bool strict, bool structure = false) {
    BTHeaderRec *h = bt_header(tree);
    if (!h) return BT_CHECK_UNABLE;
    bt_iterator *it = bti_create(tree);
    if (!it) return BT_CHECK_UNABLE;
    CheckContext c{tree, h, rebuild_map, keep_going, progress, 0, 0};
    c.strict = strict;
    c.structure = structure;
    // The walk reads each node once, mostly in node order. A map rebuild,
    // which changes nodes as it goes, reads them one at a time as before.
    if (!rebuild_map) bt_read_ahead(tree, true);
    int result = check_tree(&c, it);
    if (!rebuild_map) bt_read_ahead(tree, false);
    bti_release(it);
    if (result == BT_CHECK_UNABLE && bt_error(tree) == BT_ERR_BAD_NODE)
        result = BT_CHECK_INCONSISTENT;
    return result;
}

} // namespace

int bt_check(bt_tree *tree, bool rebuild_map, bt_check_progress progress, bool keep_going) {
    return run_check(tree, rebuild_map, progress, keep_going, false);
}

int bt_check_structure(bt_tree *tree) {
    return run_check(tree, false, nullptr, false, false, true);
}

int bt_check_strict(bt_tree *tree) {
    return run_check(tree, false, nullptr, false, true);
}

int bt_erase_free_nodes(bt_tree *tree) {
    // Only a map that marks exactly the nodes in use tells which are free.
    if (int r = bt_check_strict(tree); r != BT_CHECK_OK) return r;
    BTHeaderRec *h = bt_header(tree);
    if (!h) return BT_CHECK_UNABLE;
    CheckContext c{tree, h, false, false, nullptr, 0, 0};
    return check_free_nodes_erased(&c);
}

int bt_unerased_free_nodes(bt_tree *tree) {
    BTHeaderRec *h = bt_header(tree);
    if (!h) return -1;
    CheckContext c{tree, h, false, false, nullptr, 0, 0};
    // Runs of free nodes are read up to 1 MiB at a time: a catalog grown by
    // its clump may hold hundreds of thousands of them.
    const uint32_t batch = std::max<uint32_t>(1, (1u << 20) / std::max<uint32_t>(h->nodeSize, 1));
    std::vector<uint8_t> zero(batch);
    int found = 0;
    for (uint32_t node = 1; node < h->totalNodes;) {
        uint32_t run = 0;
        for (; run < batch && node + run < h->totalNodes; run++) {
            const int allocated = node_allocated(&c, node + run);
            if (allocated < 0) return -1;
            if (allocated) break;
        }
        if (run == 0) {
            node++;
            continue;
        }
        if (bt_nodes_are_zero(tree, node, run, zero.data()) < 0) return -1;
        for (uint32_t i = 0; i < run; i++)
            if (!zero[i] && found++ < 8) LOGF(&c, "unused node %u is not erased", node + i);
        node += run;
    }
    return found;
}
