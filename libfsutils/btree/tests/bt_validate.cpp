/*
 * Walks a B-tree depth first from its root, then holds what it saw against the header, the sibling
 * links and the allocation map. The walk fills three records that the later checks read: the nodes
 * of each height from left to right, the nodes reached and the leaf record count. The order
 * therefore matters: links are compared only after a whole walk, and the map only when no fault
 * has been found. The first fault's text is kept and returned, and an empty text means that no
 * check failed.
 */
#include "libfsutils/btree/tests/bt_validate.h"

#include <cstring>
#include <sstream>
#include <vector>

namespace bttest {

namespace {

struct Validator {
    bt_tree *tree;
    BTHeaderRec h;
    // Indexed by height, with leaves at 1 and the root at treeDepth; entry 0 stays empty.
    std::vector<std::vector<uint32_t>> levels; // nodes per height, left to right
    std::vector<uint8_t> reached;
    uint64_t leafRecords = 0;
    std::vector<uint8_t> lastKey;
    bool haveLastKey = false;
    std::ostringstream fault;

    // Keeps only the first text, since later faults are often consequences of it. Returning false
    // lets a check report and leave in one statement.
    bool fail(const std::string &text) {
        if (fault.str().empty()) fault << text;
        return false;
    }

    // Both tests come before any use of the node: the first keeps the index inside reached, the
    // second stops a walk through a cycle or a shared child from going on for ever.
    bool mark(uint32_t node) {
        if (node >= h.totalNodes) return fail("node " + std::to_string(node) + " beyond the tree");
        if (reached[node]) return fail("node " + std::to_string(node) + " reached twice");
        reached[node] = 1;
        return true;
    }

    // Copies the bytes, so that a key can still be compared after the iterator has moved to
    // another record. A null key becomes an empty vector.
    std::vector<uint8_t> key_at(bt_iterator *it) {
        uint32_t length;
        auto *k = static_cast<const uint8_t *>(bti_key(it, &length));
        return k ? std::vector<uint8_t>(k, k + length) : std::vector<uint8_t>();
    }

    int compare(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
        return bt_compare_keys(tree, a.data(), uint32_t(a.size()), b.data(), uint32_t(b.size()));
    }

    // Visits a subtree; low is the key its parent names (all keys at least it),
    // high the next parent key (all keys below it) when hasHigh.
    bool visit(uint32_t node, uint32_t height, const std::vector<uint8_t> &low, bool hasLow,
               const std::vector<uint8_t> &high, bool hasHigh) {
        if (!mark(node)) return false;
        levels[height].push_back(node);
        bt_iterator it;
        bti_stack_init(&it, tree);
        // Ends the iterator on every way out of visit, including the many early returns.
        struct Cleanup {
            bt_iterator *it;
            ~Cleanup() { bti_stack_cleanup_abc(it); }
        } cleanup{&it};
        std::string where = "node " + std::to_string(node) + ": ";
        if (bti_goto_record(&it, node, 0) < 0) return fail(where + "unreadable");
        if (bti_node_height(&it) != height)
            return fail(where + "height " + std::to_string(bti_node_height(&it)) + " at level " +
                        std::to_string(height));
        // Height 1 alone is the leaf level, so the root of a one-level tree must be a leaf.
        int8_t want = height == 1 ? kBTLeafNode : kBTIndexNode;
        if (bti_node_type(&it) != want) return fail(where + "wrong kind");
        uint32_t count = bti_num_records(&it);
        if (count == 0) return fail(where + "empty");
        std::vector<std::vector<uint8_t>> keys;
        for (uint32_t r = 0; r < count; r++) {
            bti_goto_record_in_node(&it, r);
            keys.push_back(key_at(&it));
            if (r && compare(keys[r - 1], keys[r]) >= 0) return fail(where + "keys out of order");
        }
        // Stricter than a lower bound: the parent must name exactly the child's first key. The
        // root has no parent, hence hasLow.
        if (hasLow && compare(keys.front(), low) != 0)
            return fail(where + "parent key differs from the first key");
        if (hasHigh && compare(keys.back(), high) >= 0)
            return fail(where + "key above the next parent key");
        if (height == 1) {
            leafRecords += count;
            for (auto &k : keys) {
                // Leaves are visited from left to right, so comparing with the last key of the
                // leaf before is enough to order the whole level.
                if (haveLastKey && compare(lastKey, k) >= 0)
                    return fail(where + "leaf keys out of order across leaves");
                lastKey = k;
                haveLastKey = true;
            }
            return true;
        }
        // Each visit has its own iterator, so the recursion below leaves this one on the parent
        // node.
        for (uint32_t r = 0; r < count; r++) {
            bti_goto_record_in_node(&it, r);
            uint32_t length;
            auto *data = static_cast<const uint8_t *>(bti_data(&it, &length));
            if (!data || length < 4) return fail(where + "index record without a child");
            // The child number is stored big-endian: bytes 00 00 01 02 give node 258.
            uint32_t child = uint32_t(data[0]) << 24 | data[1] << 16 | data[2] << 8 | data[3];
            bool last = r + 1 == count;
            // A child's range ends at the next key here, or at the inherited bound for the last
            // child. With keys C and M under high T, the first child gets C up to M and the second
            // M up to T.
            if (!visit(child, height - 1, keys[r], true, last ? high : keys[r + 1],
                       last ? hasHigh : true))
                return false;
        }
        return true;
    }

    bool check_links() {
        for (uint32_t height = 1; height < levels.size(); height++) {
            const auto &level = levels[height];
            for (size_t i = 0; i < level.size(); i++) {
                // The descriptor is copied out and the buffer released before the comparison, so a
                // mismatch cannot return with the buffer still held.
                uint8_t *n = bt_get_buffer(tree, level[i]);
                if (!n) return fail("unreadable node in a level");
                bt_node_descriptor d = bt_read_descriptor(n);
                bt_release_buffer(tree, n);
                // 0 ends the chain at both sides of a level: nodes 5, 9, 7 need forward links 9,
                // 7, 0 and backward links 0, 5, 9.
                uint32_t wantNext = i + 1 < level.size() ? level[i + 1] : 0;
                uint32_t wantPrev = i ? level[i - 1] : 0;
                if (d.fLink != wantNext || d.bLink != wantPrev)
                    return fail("sibling links of node " + std::to_string(level[i]));
            }
        }
        return true;
    }

    bool check_map() {
        // Node 0 and the map chain.
        mark(0);
        bt_iterator it;
        bti_stack_init(&it, tree);
        std::vector<uint8_t> bits;
        bool ok = bti_goto_map_record(&it) == 0;
        while (ok) {
            uint32_t length;
            auto *r = static_cast<const uint8_t *>(bti_record(&it, &length));
            bits.insert(bits.end(), r, r + length);
            uint32_t next = bt_read_descriptor(bti_buffer(&it)).fLink;
            if (!next) break;
            // Map nodes are marked as they are met, since their own bits must be set too; a chain
            // that loops back is caught here as a node reached twice.
            if (!mark(next)) break;
            ok = bti_goto_record(&it, next, 0) == 0 && bti_node_type(&it) == kBTMapNode;
            if (!ok) fail("bad map chain");
        }
        bti_stack_cleanup_abc(&it);
        if (!ok) return false;
        if (bits.size() * 8 < h.totalNodes) return fail("map shorter than the tree");
        uint32_t clear = 0;
        for (uint32_t n = 0; n < bits.size() * 8; n++) {
            // The highest bit of a byte stands for its lowest node: node 10 is mask 0x20 of byte
            // 1.
            bool set = bits[n / 8] & (0x80 >> (n % 8));
            if (n >= h.totalNodes) {
                if (set) return fail("map bit set beyond the tree: " + std::to_string(n));
                continue;
            }
            if (set != bool(reached[n]))
                return fail("map bit of node " + std::to_string(n) + (set ? " set" : " clear"));
            if (!set) clear++;
        }
        // Only bits below totalNodes were counted; the spare bits after them are clear as well but
        // are no free nodes.
        if (clear != h.freeNodes)
            return fail("freeNodes " + std::to_string(h.freeNodes) + ", clear bits " +
                        std::to_string(clear));
        return true;
    }

    std::string run() {
        BTHeaderRec *hp = bt_header(tree);
        if (!hp) return "no header";
        h = *hp;
        reached.assign(h.totalNodes, 0);
        levels.assign(h.treeDepth + 1u, {});
        if (h.rootNode == 0) {
            if (h.treeDepth || h.firstLeafNode || h.lastLeafNode || h.leafRecords)
                fail("empty tree with a non-zero header field");
        } else if (h.treeDepth == 0) {
            fail("root without depth");
        } else if (visit(h.rootNode, h.treeDepth, {}, false, {}, false) && check_links()) {
            if (levels[1].front() != h.firstLeafNode) fail("firstLeafNode");
            if (levels[1].back() != h.lastLeafNode) fail("lastLeafNode");
            if (leafRecords != h.leafRecords) fail("leafRecords");
            if (levels[h.treeDepth].size() != 1) fail("more than one node at the root level");
        }
        // After a broken walk reached is incomplete, and the map would seem wrong for nodes that
        // were just not visited.
        if (fault.str().empty()) check_map();
        return fault.str();
    }
};

} // namespace

std::string bt_validate(bt_tree *tree) {
    Validator v{tree, {}, {}, {}, 0, {}, false, {}};
    return v.run();
}

} // namespace bttest
