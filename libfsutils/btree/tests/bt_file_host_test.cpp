// The engine on a real file through a cache: the same bytes as in memory,
// and iteration and search over a hand-built tree.
#include "btree/tests/bt_file_host.h"
#include "btree/tests/bt_test_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <unistd.h>

using namespace bttest;

namespace {

// mkstemp creates the file to reserve a unique name. Its descriptor is closed at once because
// open_file_cache opens the path again; the caller unlinks it.
std::string temp_path() {
    char name[] = "/tmp/btree-file-host-XXXXXX";
    int fd = mkstemp(name);
    close(fd);
    return name;
}

// The length is capped at the cache's size, so the default of ~0 reads the whole file.
std::vector<uint8_t> file_bytes(FileHost &host, uint64_t length = ~0ull) {
    std::vector<uint8_t> bytes(std::min(cache_size(host.cache), length));
    EXPECT_EQ(cache_read(host.cache, 0, bytes.data(), bytes.size()), 0);
    return bytes;
}

TEST(BTreeFileHost, CreateWritesTheSameBytesAsInMemory) {
    std::string path = temp_path();
    FileHost file(open_file_cache(path));
    ASSERT_NE(file.cache, nullptr);
    // With 4096-byte nodes the header's own map covers 4096 * 8 - 2048 = 30720 nodes, so 40000
    // nodes need one map node as well.
    bt_tree *tree = bt_create(&FileHost::callbacks, &file, compare_bytes, 4096, 40, 0x2, 40000);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(bt_close(tree), 0);
    MemHost mem;
    EXPECT_EQ(bt_close(bt_create(&MemHost::callbacks, &mem, compare_bytes, 4096, 40, 0x2, 40000)),
              0);
    EXPECT_EQ(cache_size(file.cache), mem.bytes.size());
    // Only these nodes are compared, which spares reading back all 40000 * 4096 bytes.
    const uint64_t written = 3 * 4096; // node 0, map node 1 and a zero node
    EXPECT_EQ(file_bytes(file, written),
              std::vector<uint8_t>(mem.bytes.begin(), mem.bytes.begin() + written));
    unlink(path.c_str());
}

TEST(BTreeFileHost, IteratesAndSearchesAHandBuiltTree) {
    MemHost mem;
    std::vector<uint32_t> keys;
    for (uint32_t i = 1; i <= 300; i++) keys.push_back(10 * i);
    build_tree(mem, 512, keys, 5, 4);
    std::string path = temp_path();
    FileHost file(open_file_cache(path));
    ASSERT_EQ(cache_set_size(file.cache, mem.bytes.size()), 0);
    ASSERT_EQ(cache_write(file.cache, 0, mem.bytes.data(), mem.bytes.size()), 0);

    int error = 0;
    bt_tree *tree = bt_open(&FileHost::callbacks, &file, compare_bytes, &error);
    ASSERT_NE(tree, nullptr) << error;
    bt_iterator it;
    bti_stack_init(&it, tree);
    ASSERT_EQ(bti_goto_first_record_unsafe(&it), 0);
    // Starts at 1 because the iterator already stands on the first record; the loop counts the 299
    // after it.
    uint32_t count = 1, length;
    while (bti_next_key(&it, &length)) count++;
    EXPECT_EQ(count, 300u);
    ASSERT_EQ(bti_goto_last_record_unsafe(&it), 0);
    // Starts at 0, unlike the forward count: the iterator stands past the last record, so the
    // first step back yields that record.
    count = 0;
    while (bti_prev_key(&it, &length)) count++;
    EXPECT_EQ(count, 300u);
    for (uint32_t k : {5u, 10u, 1505u, 3000u}) {
        auto key = key32(k);
        ASSERT_EQ(bti_find_key_or_next(&it, key.data(), 4), 0);
        const uint8_t *found = static_cast<const uint8_t *>(bti_key(&it, &length));
        // Rounds up to the next multiple of ten, the keys in the tree: 5 gives 10, 1505 gives
        // 1510, and 3000 stays.
        EXPECT_EQ(std::vector<uint8_t>(found, found + length), key32((k + 9) / 10 * 10));
    }
    // The key before: the greatest key not above the one searched.
    for (uint32_t k : {10u, 1505u, 3000u, 3005u}) {
        auto key = key32(k);
        ASSERT_EQ(bti_find_key_or_prev(&it, key.data(), 4), 0);
        const uint8_t *found = static_cast<const uint8_t *>(bti_key(&it, &length));
        // Rounds down instead: 1505 gives 1500, and 3005, above every key, gives the last one,
        // 3000.
        EXPECT_EQ(std::vector<uint8_t>(found, found + length), key32(k / 10 * 10));
    }
    // The smallest key is 10, so nothing lies at or before 5.
    auto below = key32(5);
    EXPECT_EQ(bti_find_key_or_prev(&it, below.data(), 4), -1);
    EXPECT_EQ(bti_error(&it), uint32_t(BTI_ERR_BEGIN));
    // A change written back through the cache.
    ASSERT_EQ(bti_goto_first_record_unsafe(&it), 0);
    bt_header(tree)->clumpSize = 77;
    // Carries the changed field into node 0; the close below then writes it out.
    bt_store_header(tree);
    bti_stack_cleanup_abc(&it);
    EXPECT_EQ(bt_close(tree), 0);
    BTHeaderRec h;
    // The header record follows the 14-byte node descriptor. The temporary vector lives until the
    // end of this statement, long enough for the decode.
    bt_decode_header(file_bytes(file).data() + 14, &h);
    EXPECT_EQ(h.clumpSize, 77u);
    // A file cut short fails the open with EIO.
    ASSERT_EQ(cache_set_size(file.cache, 100), 0);
    EXPECT_EQ(bt_open(&FileHost::callbacks, &file, compare_bytes, &error), nullptr);
    EXPECT_EQ(error, 5);
    unlink(path.c_str());
}

} // namespace
