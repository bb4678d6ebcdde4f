// Reading every file and stream back byte for byte: the checked-in image
// made by ntfs-3g (sparse, named streams in extension records, a deep root
// index), volumes filled by ntfscp at several geometries, and compressed
// files that ntfscat and icat read too.
#include "libntfs/ntfs.h"
#include "ntfs_test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>

using namespace ntfs_testing;

namespace {

const std::string data_dir = std::string(KORVANE_SOURCE_DIR) + "/libntfs/tests/data";

// Owns a cache and the volume opened over it, and releases them in reverse order. The destructor
// frees the volume without closing it, so a test that calls ntfs_close itself must set v to null
// afterwards.
struct opened {
    cache_ref cache = nullptr;
    ntfs_volume *v = nullptr;
    // The cache is writable only for modes that begin with w. When ntfs_open fails, v is kept so
    // that the caller can still ask for its last error.
    bool open(const std::string &path, uint64_t size, const char *mode = "r") {
        cache = open_image_cache(path, mode[0] == 'w');
        if (!cache) return false;
        v = ntfs_volume_alloc();
        return ntfs_open(v, cache, 0, size, mode) == 0;
    }
    ~opened() {
        if (v) ntfs_free(v);
        if (cache) cache_release(cache);
    }
};

// The whole stream, or an error code in *error.
std::vector<uint8_t> read_stream(ntfs_volume *v, uint64_t record, const char *name,
                                 uint32_t *error = nullptr) {
    std::vector<uint8_t> out;
    ntfs_stream *s = ntfs_open_stream(v, record, NTFS_AT_DATA, name);
    if (!s) {
        if (error) *error = ntfs_last_error(v);
        return out;
    }
    out.resize(ntfs_stream_size(s));
    int64_t got = ntfs_read_stream(s, 0, out.data(), out.size());
    // A short count is treated like a failed read and the bytes are dropped. *error is not touched
    // on success, so callers set it to 0 first; without it an empty stream and a failure look the
    // same.
    if (got != int64_t(out.size())) {
        if (error) *error = ntfs_last_error(v);
        out.clear();
    }
    ntfs_close_stream(s);
    return out;
}

// Drops the leading slash and looks in the root directory only. A found reference loses its
// sequence number, leaving the bare record number; the not-found value goes through unmasked, so
// callers can compare with UINT64_MAX.
uint64_t lookup(ntfs_volume *v, const std::string &path) {
    uint64_t ref = ntfs_lookup_name(v, NTFS_FILE_ROOT, path.c_str() + 1);
    return ref == UINT64_MAX ? ref : (ref & NTFS_RECORD_NUMBER_MASK);
}

struct manifest_line {
    std::string path, stream;
    uint64_t size;
    std::string sha;
};

// Splits each line at tabs into path, stream, size and hash; an empty stream field means the
// unnamed stream. std::stoull throws when the size is not a number, so a blank line stops the
// test.
std::vector<manifest_line> read_manifest(const std::string &file) {
    std::vector<manifest_line> lines;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        manifest_line m;
        std::string size;
        std::getline(fields, m.path, '\t');
        std::getline(fields, m.stream, '\t');
        std::getline(fields, size, '\t');
        std::getline(fields, m.sha, '\t');
        m.size = std::stoull(size);
        lines.push_back(m);
    }
    return lines;
}

class NtfsReadImage : public ::testing::Test {
  protected:
    scratch_dir dir;
    std::string path;
    uint64_t size = 0;
    void SetUp() override {
        if (!have_tool("zstd")) GTEST_SKIP() << "zstd missing";
        path = dir.file("reading.img");
        // Each test unpacks its own copy into the scratch directory, leaving the checked-in file
        // alone. The volume size is then taken from the unpacked image.
        tool_result r = run_tool("zstd -q -d -f " + quote(data_dir + "/reading.img.zst") + " -o " +
                                 quote(path));
        ASSERT_EQ(r.status, 0) << r.out;
        size = read_file(path).size();
    }
};

TEST_F(NtfsReadImage, EveryManifestStreamMatches) {
    std::vector<manifest_line> manifest = read_manifest(data_dir + "/reading.manifest");
    // An unreadable manifest gives an empty list, and the loop would then pass without checking a
    // thing. The bound also covers the fixed index 6 used below.
    ASSERT_GE(manifest.size(), 20u);
    opened o;
    ASSERT_TRUE(o.open(path, size)) << ntfs_last_error(o.v);
    for (const manifest_line &m : manifest) {
        SCOPED_TRACE(m.path + ":" + m.stream);
        uint64_t record = lookup(o.v, m.path);
        ASSERT_NE(record, UINT64_MAX);
        uint32_t error = 0;
        std::vector<uint8_t> bytes =
            read_stream(o.v, record, m.stream.empty() ? nullptr : m.stream.c_str(), &error);
        EXPECT_EQ(error, 0u);
        EXPECT_EQ(bytes.size(), m.size);
        EXPECT_EQ(sha256_hex(bytes), m.sha);
        // The same stream is read through ntfs-3g, so a wrong hash in the manifest is not mistaken
        // for a fault in the library.
        std::vector<uint8_t> theirs;
        ASSERT_TRUE(ntfs_cat(path, m.path, &theirs, m.stream));
        EXPECT_EQ(sha256_hex(theirs), m.sha);
    }
    if (have_tool("icat")) {
        tool_result icat = run_tool("icat " + quote(path) + " " +
                                    std::to_string(lookup(o.v, "/sparse.bin")) + " | sha256sum");
        // sha256sum prints 64 hex digits before the file name. Index 6 ties this line to the
        // manifest's order: that entry must stay the unnamed stream of /sparse.bin.
        EXPECT_EQ(icat.out.substr(0, 64), manifest[6].sha);
    }
    // Reading the whole manifest must not let the count grow past 64.
    EXPECT_EQ(ntfs_file_entry_count(o.v) <= 64, true);
}

// Guards the fixture: if the image were rebuilt without a hole, extension records or a resident
// file, the other tests could pass without reaching those paths.
TEST_F(NtfsReadImage, StructuresAreTheOnesUnderTest) {
    opened o;
    ASSERT_TRUE(o.open(path, size));
    // The sparse file has a hole after its data.
    ntfs_stream *s = ntfs_open_stream(o.v, lookup(o.v, "/sparse.bin"), NTFS_AT_DATA, nullptr);
    ASSERT_TRUE(s);
    ntfs_run_iterator *it = ntfs_runs_of_stream(s, 0);
    bool hole = false;
    // Walks the runs until the iterator gives null and remembers whether one of them had the
    // sparse marker in place of a cluster.
    for (const ntfs_run *r; (r = ntfs_next_run(it));) hole |= r->offset == NTFS_SPARSE_LCN;
    EXPECT_TRUE(hole);
    ntfs_free_run_iterator(it);
    ntfs_close_stream(s);
    // The named streams went to extension records through an attribute list.
    ntfs_file_record *base = ntfs_file(o.v, lookup(o.v, "/streams.bin"));
    ASSERT_TRUE(base);
    EXPECT_TRUE(ntfs_find_attr(base, NTFS_AT_ATTRIBUTE_LIST, nullptr, -1, -1, 0, nullptr));
    ntfs_file_record *holder = nullptr;
    uint16_t s24[] = {'s', '2', '4'};
    // The name is passed as UTF-16 units with a length of 3. The record that holds the attribute
    // comes back in holder and needs its own release, apart from base.
    ASSERT_TRUE(ntfs_find_attr(base, NTFS_AT_DATA, s24, 3, -1, 0, &holder));
    EXPECT_NE(holder, base);
    ntfs_release_file(holder);
    ntfs_release_file(base);
    // Resident value: 10 bytes at 5 of a 12-byte value give 7.
    s = ntfs_open_stream(o.v, lookup(o.v, "/twelve"), NTFS_AT_DATA, nullptr);
    ASSERT_TRUE(s);
    char buffer[10];
    EXPECT_EQ(ntfs_read_stream(s, 5, buffer, 10), 7);
    EXPECT_EQ(std::string(buffer, 7), ", world");
    // Reading exactly at the end gives 0, not an error.
    EXPECT_EQ(ntfs_read_stream(s, 12, buffer, 10), 0);
    ntfs_close_stream(s);
}

// Looks up 2500 names in three spellings each. A wrong turn in the tree would lose a name, and a
// comparison that ignored case in one place but not in another would fail for some spellings only.
TEST_F(NtfsReadImage, EveryLongNameIsFoundInAnyLetterCase) {
    opened o;
    ASSERT_TRUE(o.open(path, size));
    uint64_t previous = 0;
    for (int i = 1; i <= 2500; ++i) {
        char name[96];
        std::snprintf(name, sizeof name, "Name_%05d_with_a_rather_long_tail_for_index_depth.txt",
                      i);
        std::string lower = name, upper = name;
        for (char &c : lower) c = char(std::tolower(c));
        for (char &c : upper) c = char(std::toupper(c));
        uint64_t ref = ntfs_lookup_name(o.v, NTFS_FILE_ROOT, name);
        ASSERT_NE(ref, UINT64_MAX) << name;
        EXPECT_EQ(ntfs_lookup_name(o.v, NTFS_FILE_ROOT, lower.c_str()), ref);
        EXPECT_EQ(ntfs_lookup_name(o.v, NTFS_FILE_ROOT, upper.c_str()), ref);
        // Neighbouring names differ in their digits alone, so equal references would mean that the
        // comparison stopped too early.
        EXPECT_NE(ref, previous);
        previous = ref;
    }
    EXPECT_EQ(ntfs_lookup_name(o.v, NTFS_FILE_ROOT, "Name_02501_missing"), UINT64_MAX);
    // A bare prefix of existing names must not count as a match.
    EXPECT_EQ(ntfs_lookup_name(o.v, NTFS_FILE_ROOT, "Name_0"), UINT64_MAX);
    // The root index spans INDX blocks, not only the root node.
    ntfs_stream *alloc = ntfs_open_stream(o.v, NTFS_FILE_ROOT, NTFS_AT_INDEX_ALLOCATION, "$I30");
    ASSERT_TRUE(alloc);
    EXPECT_GE(ntfs_stream_size(alloc), 16u * 4096);
    // Some INDX block points further down: the tree has at least three levels.
    bool inner_block = false;
    std::vector<uint8_t> block(4096);
    for (uint64_t at = 0; at < ntfs_stream_size(alloc) && !inner_block; at += 4096) {
        // Blocks that do not read back as INDX are passed over, as an allocation may contain
        // unused ones.
        if (ntfs_read_multisector(alloc, at, block.data(), 4096, "INDX") != 4096) continue;
        // The flags stand 12 bytes into the node header, and bit 0 marks a node with children. A
        // block with that bit lies below the root and above the leaves.
        uint32_t flags = ntfs_le32(block.data() + NTFS_INDX_NODE + 12);
        inner_block = flags & 1; // node has children
    }
    EXPECT_TRUE(inner_block);
    ntfs_close_stream(alloc);
}

struct fill_case {
    uint32_t sector, cluster;
};

class NtfsReadFilled : public ::testing::TestWithParam<fill_case> {};

TEST_P(NtfsReadFilled, NtfscpFilesReadBack) {
    if (!have_tool("ntfscp")) GTEST_SKIP() << "ntfs-3g missing";
    fill_case c = GetParam();
    scratch_dir dir;
    std::string path = dir.file("v.img");
    uint64_t size = 32ull << 20;
    ASSERT_TRUE(make_volume(path, size, c.sector, c.cluster, "Fill"));
    // The sizes run from an empty file to many clusters. 4097 is one byte past a 4 KiB cluster,
    // and 70000 needs two clusters even at 64 KiB.
    std::vector<uint64_t> sizes = {0, 1, 700, 4097, 70000, 300001};
    for (size_t i = 0; i < sizes.size(); ++i)
        ASSERT_TRUE(ntfs_put(dir, path, "/f" + std::to_string(i), pattern_bytes(sizes[i], i)));
    // Adds a named stream to a file that already has 300001 bytes of unnamed data; both are
    // compared below, so mixing them up would show.
    ASSERT_TRUE(ntfs_put(dir, path, "/f5", pattern_bytes(999, 77), "side"));
    opened o;
    ASSERT_TRUE(o.open(path, size));
    for (size_t i = 0; i < sizes.size(); ++i) {
        uint64_t record = lookup(o.v, "/f" + std::to_string(i));
        ASSERT_NE(record, UINT64_MAX);
        EXPECT_EQ(read_stream(o.v, record, nullptr), pattern_bytes(sizes[i], i)) << i;
    }
    EXPECT_EQ(read_stream(o.v, lookup(o.v, "/f5"), "side"), pattern_bytes(999, 77));
    // Unaligned slices cross run and cluster edges.
    ntfs_stream *s = ntfs_open_stream(o.v, lookup(o.v, "/f5"), NTFS_AT_DATA, nullptr);
    ASSERT_TRUE(s);
    std::vector<uint8_t> want = pattern_bytes(300001, 5), slice(10007);
    // Eleven reads start at 3, 29992 and so on up to 299893. The last has only 108 bytes left,
    // which checks that a read is cut at the end of the stream.
    for (uint64_t at = 3; at < 300001; at += 29989) {
        int64_t got = ntfs_read_stream(s, at, slice.data(), slice.size());
        uint64_t expect = std::min<uint64_t>(slice.size(), 300001 - at);
        ASSERT_EQ(got, int64_t(expect));
        EXPECT_TRUE(std::equal(slice.begin(), slice.begin() + got, want.begin() + at));
    }
    ntfs_close_stream(s);
}

INSTANTIATE_TEST_SUITE_P(Geometries, NtfsReadFilled,
                         ::testing::Values(fill_case{512, 512}, fill_case{4096, 4096},
                                           fill_case{512, 65536}, fill_case{2048, 16384}),
                         [](const ::testing::TestParamInfo<fill_case> &info) {
                             // Gives names such as s512_c65536; gtest accepts only letters, digits
                             // and underscores here.
                             return "s" + std::to_string(info.param.sector) + "_c" +
                                    std::to_string(info.param.cluster);
                         });

// With 64 KiB clusters an index block (4 KiB) is smaller than a cluster and
// its VCN counts 512-byte units.
TEST(NtfsReadIndex, BlocksSmallerThanAClusterAreFound) {
    if (!have_tool("ntfscp")) GTEST_SKIP() << "ntfs-3g missing";
    scratch_dir dir;
    std::string path = dir.file("v.img");
    uint64_t size = 24ull << 20;
    ASSERT_TRUE(make_volume(path, size, 512, 65536, ""));
    std::string host = dir.file("x");
    ASSERT_TRUE(write_file(host, {'x'}));
    std::string names;
    // Each name has 103 characters, so an entry takes 16 + 66 + 206 = 288 bytes. Forty of them
    // need 11520 bytes, more than two 4 KiB blocks hold.
    for (int i = 0; i < 40; ++i) {
        char name[160];
        std::snprintf(name, sizeof name, "/entry_%02d_%s.dat", i, std::string(90, 'n').c_str());
        names += " " + quote(name);
    }
    // One shell loop copies the same host file under all the names and stops at the first failure,
    // so the exit status speaks for the whole batch.
    tool_result r = run_tool("for n in" + names + "; do ntfscp -f -q " + quote(path) + " " +
                             quote(host) + " \"$n\" || exit 1; done");
    ASSERT_EQ(r.status, 0) << r.out;
    opened o;
    ASSERT_TRUE(o.open(path, size));
    ntfs_stream *alloc = ntfs_open_stream(o.v, NTFS_FILE_ROOT, NTFS_AT_INDEX_ALLOCATION, "$I30");
    // The stream exists only once the index has outgrown the root node, without which the lookups
    // would not reach an index block.
    ASSERT_TRUE(alloc);
    ntfs_close_stream(alloc);
    for (int i = 0; i < 40; ++i) {
        char name[160];
        // Upper-case spellings make the search rely on case-blind order and not on equal bytes.
        std::snprintf(name, sizeof name, "ENTRY_%02d_%s.DAT", i, std::string(90, 'N').c_str());
        EXPECT_NE(ntfs_lookup_name(o.v, NTFS_FILE_ROOT, name), UINT64_MAX) << i;
    }
}

// One $DATA in two extents: clusters 0-4 in the base record, 5-9 in an
// extension record named by an $ATTRIBUTE_LIST. Built with the library's own
// record calls, then read by it, ntfscat and icat; resizing it is refused.
TEST(NtfsExtents, AttributeSplitAcrossRecordsReads) {
    if (!have_tool("ntfscp")) GTEST_SKIP() << "ntfs-3g missing";
    scratch_dir dir;
    std::string path = dir.file("v.img");
    uint64_t size = 16ull << 20;
    ASSERT_TRUE(make_volume(path, size, 512, 4096, ""));
    // 40000 bytes take ten 4096-byte clusters, the last one partly filled, which gives two extents
    // of five.
    std::vector<uint8_t> data = pattern_bytes(40000, 21);
    ASSERT_TRUE(ntfs_put(dir, path, "/multi", data));
    // Its contents do not matter: the file is there to supply a record in use that can be turned
    // into the extension record.
    ASSERT_TRUE(ntfs_put(dir, path, "/spare", pattern_bytes(10, 22)));
    {
        // The scope ends this open before ntfscat and the second open look at the image.
        opened o;
        ASSERT_TRUE(o.open(path, size, "w"));
        ntfs_volume *v = o.v;
        // Relies on the first two files of a fresh volume landing in records 64 and 65, in the
        // order they were put.
        ntfs_file_record *base = ntfs_file(v, 64);
        ntfs_file_record *ext = ntfs_file(v, 65);
        ASSERT_TRUE(base && ext);
        uint64_t base_ref = ntfs_file_reference(base), ext_ref = ntfs_file_reference(ext);
        ntfs_attr_record *data_attr =
            ntfs_find_attr(base, NTFS_AT_DATA, nullptr, 0, -1, 0, nullptr);
        ASSERT_TRUE(data_attr);
        ntfs_run_iterator *it = ntfs_runs_of_attr(data_attr);
        const ntfs_run *r = ntfs_next_run(it);
        ASSERT_TRUE(r);
        // The split takes lcn + 5 as the start of the second half, which holds only if the ten
        // clusters form one run.
        ASSERT_EQ(r->count, 10u);
        // Copied out now, as r points to a run handed out by the iterator that is freed next.
        uint64_t lcn = r->offset;
        ntfs_free_run_iterator(it);
        // The extension record: emptied, tied to the base, holding VCNs 5-9.
        uint8_t *e = reinterpret_cast<uint8_t *>(ext);
        ntfs_record_header eh;
        ntfs_decode_record_header(e, &eh);
        // Clears the old attributes, then puts an end marker where the first one stood. The used
        // size becomes the header part plus 8: four bytes of marker and four of padding.
        std::memset(e + eh.first_attribute, 0, eh.real_size - eh.first_attribute);
        ntfs_put32(e + eh.first_attribute, NTFS_AT_END);
        eh.real_size = eh.first_attribute + 8;
        eh.base_reference = base_ref;
        eh.flags = NTFS_RECORD_IN_USE;
        ntfs_encode_record_header(&eh, e);
        ntfs_run second{lcn + 5, 5};
        // The clusters already hold the second half of the file, so the attribute is only mapped
        // onto them and no data is written.
        ASSERT_EQ(ntfs_add_non_resident_attribute(ext, NTFS_AT_DATA, nullptr, &second, 5 * 4096,
                                                  ntfs_data_leave_unwritten),
                  0);
        ntfs_attr_record *tail = ntfs_find_attr(ext, NTFS_AT_DATA, nullptr, 0, -1, 0, nullptr);
        ASSERT_TRUE(tail);
        ntfs_attr_header th;
        ntfs_attr_get_header(tail, &th);
        // The attribute was added as a stream of its own starting at VCN 0, so its range is moved
        // to 5-9. Its sizes become 0 because they are kept in the extent that starts at VCN 0.
        th.start_vcn = 5;
        th.last_vcn = 9;
        th.allocated_size = th.data_size = th.initialized_size = 0;
        ntfs_attr_set_header(tail, &th);
        // The base keeps VCNs 0-4.
        ntfs_run_builder *builder = ntfs_run_builder_new(v);
        ntfs_run first{lcn, 5};
        // Encodes the run list of the base attribute again with the first five clusters. The data
        // stays in place; only the mapping gets shorter.
        ASSERT_EQ(ntfs_run_builder_add(builder, &first), 0);
        ASSERT_EQ(ntfs_run_builder_finish(builder, base, data_attr), 0);
        ntfs_run_builder_free(builder);
        ntfs_attr_header bh;
        // Read after the builder has finished, so that writing the header back does not undo what
        // it changed. The sizes are left alone and still describe the whole 40000 bytes.
        ntfs_attr_get_header(data_attr, &bh);
        bh.last_vcn = 4;
        ntfs_attr_set_header(data_attr, &bh);
        // The list names every attribute of the file, in type order.
        std::vector<uint8_t> list;
        // Makes one unnamed list entry: the fixed part is 26 bytes, rounded up to 32, and the name
        // offset points to its end.
        auto entry = [&](uint32_t type, uint64_t vcn, uint64_t ref, uint16_t instance) {
            std::vector<uint8_t> en(32, 0);
            ntfs_attr_list_entry le{type, 32, 0, 26, vcn, ref, instance};
            ntfs_encode_attr_list_entry(&le, en.data());
            list.insert(list.end(), en.begin(), en.end());
        };
        bool at_end = false;
        // The list attribute is added after this walk, so it gets no entry for itself.
        for (ntfs_attr_record *a = ntfs_first_attr(base, &at_end); a;
             a = ntfs_next_attr(base, a, &at_end)) {
            ntfs_attr_header h;
            ntfs_attr_get_header(a, &h);
            // The entries are built without names, so a named attribute here would be listed
            // wrongly.
            ASSERT_EQ(h.name_length, 0);
            entry(h.type, 0, base_ref, h.instance);
        }
        // Comes after the entry for VCN 0 of the same type, because extents of one attribute are
        // listed by rising VCN.
        entry(NTFS_AT_DATA, 5, ext_ref, th.instance);
        // Adding an attribute can move others inside the record, so data_attr is not used from
        // here on.
        ASSERT_EQ(ntfs_add_resident_attribute(base, NTFS_AT_ATTRIBUTE_LIST, nullptr,
                                              uint32_t(list.size()), list.data(), 0),
                  0);
        // The extension goes out first, so the stored base never points to a record that has not
        // been written.
        ASSERT_EQ(ntfs_write_file_entry(ext), 0);
        ASSERT_EQ(ntfs_write_file_entry(base), 0);
        ntfs_release_file(ext);
        ntfs_release_file(base);
    }
    std::vector<uint8_t> theirs;
    ASSERT_TRUE(ntfs_cat(path, "/multi", &theirs));
    EXPECT_EQ(theirs, data);
    if (have_tool("icat")) {
        tool_result icat = run_tool("icat " + quote(path) + " 64 | sha256sum");
        EXPECT_EQ(icat.out.substr(0, 64), sha256_hex(data));
    }
    opened o;
    ASSERT_TRUE(o.open(path, size, "w"));
    EXPECT_EQ(read_stream(o.v, 64, nullptr), data);
    ntfs_stream *s = ntfs_open_stream(o.v, 64, NTFS_AT_DATA, nullptr);
    ASSERT_TRUE(s);
    std::vector<uint8_t> slice(8000);
    // The extents meet at byte 5 * 4096 = 20480, which lies inside the slice from 18000 to 26000.
    ASSERT_EQ(ntfs_read_stream(s, 18000, slice.data(), slice.size()), 8000);
    EXPECT_TRUE(std::equal(slice.begin(), slice.end(), data.begin() + 18000));
    testing::internal::CaptureStderr();
    EXPECT_EQ(ntfs_truncate_stream(s, 100000), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ntfs: truncating extended attribute is not supported\n");
    EXPECT_EQ(ntfs_last_error(o.v), 14u);
    // Writes into either extent land where readers look.
    ASSERT_EQ(ntfs_write_non_resident(s, 20478, "ABCD", 4), 4);
    ntfs_close_stream(s);
    ASSERT_EQ(ntfs_close(o.v), 0);
    // ntfs_close has already disposed of the volume; without the null the destructor would free it
    // again.
    o.v = nullptr;
    std::memcpy(data.data() + 20478, "ABCD", 4);
    ASSERT_TRUE(ntfs_cat(path, "/multi", &theirs));
    EXPECT_EQ(theirs, data);
}

// Makes text whose lines repeat except for a number: 0, 919, 838 and so on. It packs well without
// being one constant pattern, and is cut to the exact size.
std::vector<uint8_t> compressible(size_t size) {
    std::vector<uint8_t> text;
    for (int i = 0; text.size() < size; ++i) {
        std::string line = "record " + std::to_string(i * 7919 % 1000) + ": compressible text\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    text.resize(size);
    return text;
}

// Leaves a volume with an ordinary file of the right length, 3 * 65536 + 10000 = 206608 bytes,
// together with its record number. The tests then swap its contents for the compressed form of
// data.
class NtfsCompressed : public ::testing::Test {
  protected:
    scratch_dir dir;
    std::string path;
    uint64_t size = 16ull << 20;
    uint64_t record = 0;
    std::vector<uint8_t> data;
    void SetUp() override {
        if (!have_tool("ntfscp")) GTEST_SKIP() << "ntfs-3g missing";
        path = dir.file("v.img");
        ASSERT_TRUE(make_volume(path, size, 512, 4096, "Packed"));
        // Unit 0 random (stored raw), 1 text, 2 zeros, 3 a short text tail.
        data = pattern_bytes(65536, 9);
        std::vector<uint8_t> text = compressible(65536);
        data.insert(data.end(), text.begin(), text.end());
        data.insert(data.end(), 65536, 0);
        std::vector<uint8_t> tail = compressible(10000);
        data.insert(data.end(), tail.begin(), tail.end());
        // The pattern differs from data, so a test whose rewrite had no effect could not pass by
        // reading the old bytes.
        ASSERT_TRUE(ntfs_put(dir, path, "/packed.bin", pattern_bytes(data.size(), 3)));
        opened o;
        ASSERT_TRUE(o.open(path, size));
        record = lookup(o.v, "/packed.bin");
        ASSERT_NE(record, UINT64_MAX);
    }
};

TEST_F(NtfsCompressed, UnitsStoredRawAndCompressedReadAsNtfscatAndIcatSee) {
    ASSERT_EQ(rewrite_compressed(path, record, data), 3);
    std::vector<uint8_t> theirs;
    ASSERT_TRUE(ntfs_cat(path, "/packed.bin", &theirs));
    EXPECT_EQ(sha256_hex(theirs), sha256_hex(data));
    if (have_tool("icat")) {
        tool_result icat =
            run_tool("icat " + quote(path) + " " + std::to_string(record) + " | sha256sum");
        EXPECT_EQ(icat.out.substr(0, 64), sha256_hex(data));
    }
    opened o;
    ASSERT_TRUE(o.open(path, size));
    EXPECT_EQ(read_stream(o.v, record, nullptr), data);
    // Slices that start inside chunks and cross unit edges.
    ntfs_stream *s = ntfs_open_stream(o.v, record, NTFS_AT_DATA, nullptr);
    ASSERT_TRUE(s);
    std::vector<uint8_t> slice(9000);
    // 65000 and 131000 run over the unit edges at 65536 and 131072, 70000 stays within unit 1, and
    // 200000 has only 6608 of the 9000 bytes left.
    for (uint64_t at :
         {uint64_t(1), uint64_t(65000), uint64_t(70000), uint64_t(131000), uint64_t(200000)}) {
        int64_t got = ntfs_read_stream(s, at, slice.data(), slice.size());
        ASSERT_EQ(got, int64_t(std::min<uint64_t>(9000, data.size() - at)));
        EXPECT_TRUE(std::equal(slice.begin(), slice.begin() + got, data.begin() + at)) << at;
    }
    // Compressed streams are not written in place.
    EXPECT_EQ(ntfs_write_non_resident(s, 0, slice.data(), 10), -1);
    EXPECT_EQ(ntfs_last_error(o.v), 14u);
    ntfs_close_stream(s);
}

TEST_F(NtfsCompressed, MalformedUnitGivesCompressedDataError) {
    ASSERT_EQ(rewrite_compressed(path, record, data), 3);
    // Unit 1 starts right after unit 0's 16 raw clusters: spoil its first chunk header.
    opened probe;
    ASSERT_TRUE(probe.open(path, size));
    ntfs_stream *s = ntfs_open_stream(probe.v, record, NTFS_AT_DATA, nullptr);
    // The iterator starts at VCN 16, the first cluster of unit 1, since a unit covers 16 clusters
    // of 4 KiB. The run's offset times 4096 is then its place in the image.
    ntfs_run_iterator *it = ntfs_runs_of_stream(s, 16);
    const ntfs_run *r = ntfs_next_run(it);
    ASSERT_TRUE(r);
    uint64_t at = r->offset * 4096;
    ntfs_free_run_iterator(it);
    ntfs_close_stream(s);
    ASSERT_TRUE(patch_bytes(path, at, {0x10, 0xB0, 0xFF, 0x01, 0x00}));
    // Opened after the patch with its own cache, as probe may still hold clusters read before it.
    opened o;
    ASSERT_TRUE(o.open(path, size));
    uint32_t error = 0;
    // Unit 0 is intact, yet the result is empty: one bad unit fails the whole read, and
    // read_stream drops partial data.
    EXPECT_TRUE(read_stream(o.v, record, nullptr, &error).empty());
    EXPECT_EQ(error, 16u);
}

// Damages two files in different ways. The bad run must give an error, while the shortened
// initialized size is valid and must change only what is read.
TEST(NtfsReadFaults, RunsPastTheVolumeAndPastInitializedSize) {
    if (!have_tool("ntfscp")) GTEST_SKIP() << "ntfs-3g missing";
    scratch_dir dir;
    std::string path = dir.file("v.img");
    uint64_t size = 8ull << 20;
    ASSERT_TRUE(make_volume(path, size, 512, 4096, ""));
    ASSERT_TRUE(ntfs_put(dir, path, "/far", pattern_bytes(20000, 1)));
    ASSERT_TRUE(ntfs_put(dir, path, "/init", pattern_bytes(20000, 2)));
    uint64_t far, init;
    {
        // Only the record numbers are needed, so the volume is released before its records are
        // patched on disk.
        opened o;
        ASSERT_TRUE(o.open(path, size));
        far = lookup(o.v, "/far");
        init = lookup(o.v, "/init");
    }
    // A run that would reach past the volume's clusters.
    ASSERT_TRUE(patch_record(path, 0, far, [](std::vector<uint8_t> &r) {
        uint32_t a = find_attribute(r, 0x80);
        // The 16-bit field at 0x20 of a non-resident attribute gives the offset of its run list.
        uint8_t *pairs = r.data() + a + ntfs_le16(r.data() + a + 0x20);
        // The low half of the first byte counts the length bytes and the high half the LCN bytes.
        // The patch needs exactly two LCN bytes, which follow the length bytes.
        ASSERT_EQ(pairs[0] & 0xF0, 0x20); // a two-byte LCN
        pairs[1 + (pairs[0] & 0xF)] = 0xF0;
        // The LCN becomes 0x7FF0, or 32752, while the volume has 8 MiB / 4096 = 2048 clusters. The
        // top bit stays clear because the number is signed.
        pairs[2 + (pairs[0] & 0xF)] = 0x7F;
    }));
    // Initialized size cut to 5000: the rest reads as zeros, as ntfscat shows.
    ASSERT_TRUE(patch_record(path, 0, init, [](std::vector<uint8_t> &r) {
        uint32_t a = find_attribute(r, 0x80);
        // The initialized size is the 64-bit field at 0x38. The data size stays at 20000, so the
        // stream keeps its length.
        ntfs_put64(r.data() + a + 0x38, 5000);
    }));
    std::vector<uint8_t> theirs;
    ASSERT_TRUE(ntfs_cat(path, "/init", &theirs));
    std::vector<uint8_t> expect = pattern_bytes(20000, 2);
    std::fill(expect.begin() + 5000, expect.end(), 0);
    EXPECT_EQ(theirs, expect);
    opened o;
    ASSERT_TRUE(o.open(path, size));
    uint32_t error = 0;
    EXPECT_TRUE(read_stream(o.v, far, nullptr, &error).empty());
    EXPECT_EQ(error, 12u);
    // The same open still reads the other file after the failed one, so the error does not carry
    // over to later streams.
    EXPECT_EQ(read_stream(o.v, init, nullptr), expect);
}

} // namespace
