// Index insertion and file creation: new names land in order where ntfs-3g
// lists and reads them; duplicates, a full block and malformed nodes fail with
// 9 and leave the node as it was.
#include "libntfs/ntfs.h"
#include "ntfs_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

using namespace ntfs_testing;

namespace {

// Each test starts on a fresh 16 MiB volume with 512-byte sectors and 4096-byte clusters, opened
// for writing over a cache. A test calls close() when outside tools must read the image by its
// path, and may call open() again to look at what was stored.
class NtfsInsert : public ::testing::Test {
  protected:
    scratch_dir dir;
    std::string path;
    uint64_t size = 16ull << 20;
    cache_ref cache = nullptr;
    ntfs_volume *v = nullptr;
    void SetUp() override {
        // A skip leaves SetUp before open(), but gtest still runs TearDown, so close() has to cope
        // with null members.
        if (!have_tool("ntfsls")) GTEST_SKIP() << "ntfs-3g missing";
        path = dir.file("v.img");
        ASSERT_TRUE(make_volume(path, size, 512, 4096, "Insert"));
        open();
    }
    void TearDown() override { close(); }
    void open() {
        cache = open_image_cache(path, true);
        v = ntfs_volume_alloc();
        ASSERT_EQ(ntfs_open(v, cache, 0, size, "w"), 0) << ntfs_last_error(v);
    }
    // The volume goes first because it was opened over the cache. Nulling both pointers turns a
    // second call into a no-op, so TearDown may follow a test that has already closed.
    void close() {
        if (v) {
            EXPECT_EQ(ntfs_close(v), 0);
        }
        v = nullptr;
        if (cache) cache_release(cache);
        cache = nullptr;
    }
    // Returns the first 4096 bytes of the root's index allocation, so a test can compare the block
    // before and after an insert that must fail.
    std::vector<uint8_t> root_block() {
        ntfs_stream *s = ntfs_open_stream(v, NTFS_FILE_ROOT, NTFS_AT_INDEX_ALLOCATION, "$I30");
        std::vector<uint8_t> b(4096);
        EXPECT_EQ(ntfs_read_stream(s, 0, b.data(), b.size()), 4096);
        ntfs_close_stream(s);
        return b;
    }
};

std::string upper(std::string s) {
    // std::toupper is undefined for negative values other than EOF, and plain char may be signed,
    // hence the cast.
    for (char &c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST_F(NtfsInsert, CreatedFilesAreListedInOrderAndRead) {
    // The list mixes letter case and shared prefixes. Expected order is a, ab, Alpha, B2, beta,
    // m.txt, Mid, x_1, zeta; sorting by raw bytes would put the capitals first.
    std::vector<std::string> names = {"zeta", "Alpha", "beta", "a",  "ab",
                                      "B2",   "m.txt", "Mid",  "x_1"};
    for (const std::string &n : names) {
        uint64_t ref = ntfs_create_file(v, NTFS_FILE_ROOT, n.c_str());
        ASSERT_NE(ref, UINT64_MAX) << n << " " << ntfs_last_error(v);
        EXPECT_EQ(ntfs_lookup_name(v, NTFS_FILE_ROOT, n.c_str()), ref);
        EXPECT_EQ(ntfs_lookup_name(v, NTFS_FILE_ROOT, upper(n).c_str()), ref);
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ntfs_check(v, false), 0);
    EXPECT_EQ(ntfs_check_index(v, NTFS_FILE_ROOT, false), 0);
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    close();

    // With -n ntfsfix changes nothing, so ntfsls and the reopen below still see what the library
    // wrote.
    tool_result fix = run_tool("ntfsfix -n " + quote(path));
    EXPECT_NE(fix.out.find("was processed successfully"), std::string::npos) << fix.out;
    tool_result ls = run_tool("ntfsls " + quote(path));
    ASSERT_EQ(ls.status, 0) << ls.out;
    std::vector<std::string> listed;
    // Splits the output into lines. When the last line has no newline, find gives npos, substr
    // takes the rest and the offset jumps to the end, which stops the loop.
    for (size_t at = 0; at < ls.out.size();) {
        size_t nl = ls.out.find('\n', at);
        std::string line = ls.out.substr(at, nl - at);
        // Other lines, such as system files, are dropped while the listing order is kept, so the
        // comparison below catches a missing, repeated or misplaced name.
        if (std::find(names.begin(), names.end(), line) != names.end()) listed.push_back(line);
        at = nl == std::string::npos ? ls.out.size() : nl + 1;
    }
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end(),
              [](const std::string &a, const std::string &b) { return upper(a) < upper(b); });
    EXPECT_EQ(listed, sorted) << ls.out;
    for (const std::string &n : names) {
        // Starting with one byte proves that ntfs_cat replaced the contents: an untouched vector
        // would not be empty.
        std::vector<uint8_t> bytes{1};
        EXPECT_TRUE(ntfs_cat(path, "/" + n, &bytes)) << n;
        EXPECT_TRUE(bytes.empty()) << n;
    }
    // The second check runs on a new cache, so it judges the image as stored and not what the
    // first open held in memory.
    open();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ntfs_check(v, false), 0);
    out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
}

TEST_F(NtfsInsert, DuplicatesAndAFullBlockFailWithNineAndChangeNothing) {
    ASSERT_NE(ntfs_create_file(v, NTFS_FILE_ROOT, "same"), UINT64_MAX);
    std::vector<uint8_t> before = root_block();
    // Names that differ only in letter case count as duplicates.
    EXPECT_EQ(ntfs_create_file(v, NTFS_FILE_ROOT, "SAME"), UINT64_MAX);
    EXPECT_EQ(ntfs_last_error(v), uint32_t(NTFS_ERR_MALFORMED));
    // Straight into the block too, past the lookup.
    std::vector<uint8_t> key(NTFS_FILE_NAME_HEADER_SIZE + 8, 0);
    // The length counts UTF-16 units: four units take the 8 bytes added to the header, and the
    // zero fill supplies their high bytes.
    key[NTFS_FN_NAME_LENGTH] = 4;
    const char *same = "same";
    for (int i = 0; i < 4; ++i) key[NTFS_FN_NAME + 2 * i] = uint8_t(same[i]);
    // The reference 99 need not name a file, because the key must be refused before an entry is
    // made.
    EXPECT_EQ(ntfs_index_insert(v, NTFS_FILE_ROOT, "$I30", key.data(), 99, false), -1);
    EXPECT_EQ(ntfs_last_error(v), uint32_t(NTFS_ERR_MALFORMED));
    EXPECT_EQ(root_block(), before);

    // Long names until the single block is full: the failing one changes nothing.
    std::string base(200, 'n');
    int made = 0;
    for (;; ++made) {
        // Taken afresh each round, so when the loop breaks it holds the block as it stood just
        // before the failing create.
        before = root_block();
        std::string name = base + std::to_string(made);
        if (ntfs_create_file(v, NTFS_FILE_ROOT, name.c_str()) == UINT64_MAX) break;
        // Bounds the loop. A 201-character name needs 16 + 66 + 402 = 484 bytes, 488 when rounded
        // to 8, so at most eight such entries fit in 4096 bytes.
        ASSERT_LT(made, 20);
    }
    // Some long names must go in first, or the failure would not show a block filling up.
    EXPECT_GE(made, 2);
    EXPECT_EQ(ntfs_last_error(v), uint32_t(NTFS_ERR_MALFORMED));
    EXPECT_EQ(root_block(), before);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ntfs_check(v, false), 0); // the record it took was given back
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    close();
    tool_result fix = run_tool("ntfsfix -n " + quote(path));
    EXPECT_NE(fix.out.find("was processed successfully"), std::string::npos) << fix.out;
}

TEST_F(NtfsInsert, MalformedNodesFailWithNine) {
    std::vector<uint8_t> key(NTFS_FILE_NAME_HEADER_SIZE + 2, 0);
    key[NTFS_FN_NAME_LENGTH] = 1;
    key[NTFS_FN_NAME] = 'q';
    struct node_case {
        const char *name;
        uint32_t entries_offset, index_length, entry_length;
    };
    // Each row breaks one rule: a length of 0x20001, entries starting at 64 when only 32 bytes are
    // used, an entry that would never advance a walk, and one running from 16 to 64, past 32.
    const node_case cases[] = {
        {"index length over the limit", 16, 0x20001, 16},
        {"entries past the length", 64, 32, 16},
        {"entry of length 0", 16, 32, 0},
        {"entry past the node", 16, 32, 48},
    };
    for (const node_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> node(512, 0);
        // The node header fills bytes 0 to 15, and the single end entry starts at 16 with its
        // length at +8 and its flags at +12. 496 is the 512-byte buffer less the 16-byte header.
        ntfs_put32(&node[0], c.entries_offset);
        ntfs_put32(&node[4], c.index_length);
        ntfs_put32(&node[8], 496);
        ntfs_put16(&node[16 + 8], uint16_t(c.entry_length));
        ntfs_put16(&node[16 + 12], NTFS_INDEX_ENTRY_LAST);
        std::vector<uint8_t> copy = node;
        EXPECT_EQ(ntfs_index_node_insert(v, node.data(), node.data() + node.size(), 5, key.data()),
                  -1);
        EXPECT_EQ(ntfs_last_error(v), uint32_t(NTFS_ERR_MALFORMED));
        EXPECT_EQ(node, copy);
    }
    // A sound node takes it.
    std::vector<uint8_t> node(512, 0);
    ntfs_put32(&node[0], 16);
    ntfs_put32(&node[4], 32);
    ntfs_put32(&node[8], 496);
    ntfs_put16(&node[16 + 8], 16);
    ntfs_put16(&node[16 + 12], NTFS_INDEX_ENTRY_LAST);
    EXPECT_EQ(ntfs_index_node_insert(v, node.data(), node.data() + node.size(), 5, key.data()), 0);
    // The new entry takes a 16-byte entry header, the 66-byte name header and one 2-byte
    // character: 84, rounded up to 88. The used length goes from 32 to 120.
    EXPECT_EQ(ntfs_le32(&node[4]), 32u + 88u);
    // Reference 5 now sits where the end entry was, so the new entry went in front of it.
    EXPECT_EQ(ntfs_le64(&node[16]), 5u);
}

} // namespace
