// Property tests of insertion and deletion: random keys in every record
// layout and three node sizes, checked after each phase against a std::map,
// the strict checker (bt_check_strict), the fast scan and a close and reopen.
#include "btree/tests/bt_test_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

using namespace bttest;

namespace {

// The later phases take their sizes from this count: 50000 records are deleted, 25000 come back,
// and the last 75000 are then removed.
constexpr uint32_t KEY_COUNT = 100000;

// make_key builds at most 1 + 4 + 15 = 20 bytes, so each key fits with room to spare.
constexpr uint32_t MAX_KEY = 24;

// Keys describe their own length in their first byte, so that index keys
// padded with zeros compare equal to the keys they copy.
int compare_described(const void *k1, uint32_t l1, const void *k2, uint32_t l2, void *) {
    auto *a = static_cast<const uint8_t *>(k1);
    auto *b = static_cast<const uint8_t *>(k2);
    // The length byte is capped by the length passed in, so the comparison stays inside the
    // buffer. A 7-byte key padded to 24 bytes still compares as 7 bytes, which is how an index key
    // can equal its leaf key.
    uint32_t la = std::min<uint32_t>(a[0], l1), lb = std::min<uint32_t>(b[0], l2);
    return compare_bytes(a + 1, la ? la - 1 : 0, b + 1, lb ? lb - 1 : 0, nullptr);
}

// Key of id: length byte, id big-endian, then id % 16 filler bytes.
std::vector<uint8_t> make_key(uint32_t id) {
    // The first byte is a placeholder, set once the final size is known. For id 18 the key is 7,
    // then 0 0 0 18, then the two fillers 126 and 127.
    std::vector<uint8_t> k = {0};
    // With the high byte first, byte order equals numeric id order, so the tree sorts its records
    // as the model's map does. Different ids already differ here, so fillers never decide the
    // order.
    for (int s = 24; s >= 0; s -= 8) k.push_back(uint8_t(id >> s));
    for (uint32_t i = 0; i < id % 16; i++) k.push_back(uint8_t(id * 7 + i));
    k[0] = uint8_t(k.size());
    return k;
}

// Reverses make_key: skips the length byte and ignores the fillers, which follow from the id.
uint32_t key_id(const uint8_t *k) {
    return uint32_t(k[1]) << 24 | k[2] << 16 | k[3] << 8 | k[4];
}

// Lengths are even and run from 0 to 18. The version shifts each byte by 31, so a reinserted
// record can be told from its first form, except for ids divisible by ten, whose data is empty in
// both.
std::vector<uint8_t> make_data(uint32_t id, uint32_t version) {
    std::vector<uint8_t> d(2 * (id % 10));
    for (size_t i = 0; i < d.size(); i++) d[i] = uint8_t(id + version * 31 + i);
    return d;
}

struct Model {
    std::map<uint32_t, std::vector<uint8_t>> records;
};

// Walks the tree's iterator and the sorted map in step, so wrong order, a missing record and
// changed data all show up. Returns an empty string on a full match, otherwise the first
// difference.
std::string compare_with_model(bt_tree *tree, const Model &model) {
    bt_iterator it;
    bti_stack_init(&it, tree);
    auto expected = model.records.begin();
    std::string fault;
    // A failure to reach the first record skips the loop. That is right for an empty model; with
    // any other, the check after the loop reports missing records.
    if (bti_goto_first_record_unsafe(&it) == 0) {
        do {
            uint32_t kl, dl;
            auto *k = static_cast<const uint8_t *>(bti_key(&it, &kl));
            auto *d = static_cast<const uint8_t *>(bti_data(&it, &dl));
            // Must come before the comparison, because the end iterator cannot be dereferenced.
            if (expected == model.records.end()) {
                fault = "more records than the model";
                break;
            }
            if (key_id(k) != expected->first ||
                std::vector<uint8_t>(d, d + dl) != expected->second) {
                fault = "record differs at id " + std::to_string(expected->first);
                break;
            }
            ++expected;
        } while (bti_next_unsafe(&it) == 0);
    }
    // The end of the walk and an iterator error look alike here, so a walk that stops early counts
    // as missing records. An earlier fault keeps its own message.
    if (fault.empty() && expected != model.records.end()) fault = "fewer records than the model";
    bti_stack_cleanup_abc(&it);
    return fault;
}

std::string scan_matches(bt_tree *tree, const Model &model) {
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> seen;
    // Captures nothing so that it converts to a plain function pointer; the result vector travels
    // through the context argument instead.
    auto collect = [](bt_iterator *it, void *context) {
        auto *out = static_cast<std::vector<std::pair<uint32_t, std::vector<uint8_t>>> *>(context);
        uint32_t kl, dl;
        auto *k = static_cast<const uint8_t *>(bti_key(it, &kl));
        auto *d = static_cast<const uint8_t *>(bti_data(it, &dl));
        out->push_back({key_id(k), std::vector<uint8_t>(d, d + dl)});
        return 0;
    };
    uint64_t readerError = 0;
    if (bt_read_fast(tree, collect, &seen, &readerError, false) < 0)
        return "scan failed with tree error " + std::to_string(bt_error(tree));
    // Sorting makes the comparison independent of the order in which the scan delivers nodes.
    // Duplicates are kept, so a record delivered twice makes the vectors differ.
    std::sort(seen.begin(), seen.end());
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> want(model.records.begin(),
                                                                model.records.end());
    return seen == want ? "" : "scan saw other records";
}

struct Layout {
    const char *name;
    uint32_t attributes;
};

class BTreeProperty : public testing::TestWithParam<std::tuple<Layout, uint32_t>> {};

TEST_P(BTreeProperty, RandomInsertDeleteReinsert) {
    const Layout layout = std::get<0>(GetParam());
    const uint32_t nodeSize = std::get<1>(GetParam());
    MemHost host;
    bt_tree *tree = bt_create(&MemHost::callbacks, &host, compare_described, nodeSize, MAX_KEY,
                              layout.attributes, 1);
    ASSERT_NE(tree, nullptr);
    // The seed depends only on the parameters, so each combination has its own sequence and a
    // failure can be repeated.
    std::mt19937 rng(nodeSize * 31 + layout.attributes);
    Model model;
    // Gives the insert call a valid pointer for zero-length data, since an empty vector may return
    // null from data().
    const uint8_t dummy = 0;
    uint32_t maxDepth = 0;
    bool sawCollapse = false;

    // A failed ASSERT leaves only this lambda, not the test, which is why each caller looks at
    // HasFatalFailure afterwards. The model changes only once the tree has accepted the record.
    auto insert = [&](uint32_t id, uint32_t version) {
        auto k = make_key(id);
        auto d = make_data(id, version);
        ASSERT_EQ(bt_insert_record_unsafe(tree, k.data(), uint32_t(k.size()),
                                          d.empty() ? &dummy : d.data(), uint32_t(d.size())),
                  0)
            << "id " << id << " error " << std::hex << bt_error(tree);
        model.records[id] = d;
        maxDepth = std::max<uint32_t>(maxDepth, bt_header(tree)->treeDepth);
    };
    auto remove = [&](uint32_t id) {
        auto k = make_key(id);
        uint32_t before = bt_header(tree)->treeDepth;
        ASSERT_EQ(bt_delete_record_unsafe(tree, k.data(), uint32_t(k.size())), 0)
            << "id " << id << " error " << std::hex << bt_error(tree);
        model.records.erase(id);
        uint32_t after = bt_header(tree)->treeDepth;
        // Deleting the last record takes the depth to 0 and is not counted; only a root replaced
        // by a lower level is.
        if (after && after < before) sawCollapse = true;
    };
    // Replaces the captured tree handle: the old one is closed and the test goes on with the one
    // reopened from the host's bytes. Each phase therefore starts from what was really written.
    auto check = [&](const char *phase) {
        SCOPED_TRACE(phase);
        ASSERT_EQ(check_tree(tree), "");
        ASSERT_EQ(compare_with_model(tree, model), "");
        ASSERT_EQ(scan_matches(tree, model), "");
        ASSERT_EQ(bt_header(tree)->leafRecords, model.records.size());
        // Closing writes everything; the reopened tree is the same tree.
        ASSERT_EQ(bt_close(tree), 0);
        int error = 0;
        tree = bt_open(&MemHost::callbacks, &host, compare_described, &error);
        ASSERT_NE(tree, nullptr);
        ASSERT_EQ(check_tree(tree), "");
        ASSERT_EQ(compare_with_model(tree, model), "");
    };

    std::vector<uint32_t> ids(KEY_COUNT);
    // The product wraps at 32 bits before the remainder is taken: i = 1 gives 2654435761 -
    // 2147483647 = 506952114. The ids have to be distinct, as the insert lambda treats a refused
    // duplicate as a failure.
    for (uint32_t i = 0; i < KEY_COUNT; i++) ids[i] = i * 2654435761u % 0x7fffffffu;
    std::shuffle(ids.begin(), ids.end(), rng);
    for (uint32_t id : ids) {
        insert(id, 0);
        if (HasFatalFailure()) return;
    }
    check("inserted");
    if (HasFatalFailure()) return;
    EXPECT_GE(maxDepth, 2u) << "no split made a new root";
    // A third level needs the index root to split, after many leaf splits.
    EXPECT_GE(maxDepth, 3u) << "no index node split";
    // The header's map covers 2048 nodes of 512 bytes.
    if (nodeSize == 512) {
        EXPECT_GT(bt_header(tree)->totalNodes, 2048u) << "growth never reached a map node";
    }
    EXPECT_GT(bt_header(tree)->totalNodes - bt_header(tree)->freeNodes, 3u);

    // A duplicate changes nothing.
    {
        auto k = make_key(ids[0]);
        EXPECT_EQ(bt_insert_record_unsafe(tree, k.data(), uint32_t(k.size()), &dummy, 0), -1);
        EXPECT_EQ(bt_error(tree), 0x100au);
    }
    std::shuffle(ids.begin(), ids.end(), rng);
    for (uint32_t i = 0; i < KEY_COUNT / 2; i++) {
        remove(ids[i]);
        if (HasFatalFailure()) return;
    }
    check("half deleted");
    if (HasFatalFailure()) return;
    // These ids are the first half of those just deleted, so none is in the tree. Version 1 data
    // would expose old bytes left behind.
    for (uint32_t i = 0; i < KEY_COUNT / 4; i++) {
        insert(ids[i], 1);
        if (HasFatalFailure()) return;
    }
    check("some reinserted");
    if (HasFatalFailure()) return;
    // The ids are copied first because remove erases from the map that is being walked.
    std::vector<uint32_t> all;
    for (auto &[id, data] : model.records) all.push_back(id);
    std::shuffle(all.begin(), all.end(), rng);
    for (uint32_t id : all) {
        remove(id);
        if (HasFatalFailure()) return;
    }
    check("all deleted");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(sawCollapse) << "no root collapse";
    BTHeaderRec *h = bt_header(tree);
    EXPECT_EQ(h->rootNode, 0u);
    EXPECT_EQ(h->treeDepth, 0u);
    EXPECT_EQ(bt_close(tree), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, BTreeProperty,
    testing::Combine(testing::Values(Layout{"u8", 0}, Layout{"u16", kBTBigKeysMask},
                                     Layout{"fixed", kBTFixedKeysMask},
                                     // The catalog's: index records as long as their keys.
                                     Layout{"u16_variable_index",
                                            kBTBigKeysMask | kBTVariableIndexKeysMask}),
                     testing::Values(512u, 4096u, 8192u)),
    [](const testing::TestParamInfo<BTreeProperty::ParamType> &info) {
        // Test names may hold only letters, digits and underscores, so the parts are joined as in
        // u16_4096.
        return std::string(std::get<0>(info.param).name) + "_" +
               std::to_string(std::get<1>(info.param));
    });

} // namespace
