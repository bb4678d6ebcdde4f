// "online_defrag" and "ohkc_is_in_use" over a socket pair, on a volume of
// the simulated mount table (an image file in a temporary state folder):
// the relocated file keeps its bytes and its record, and our check and the
// outside readers agree; every refusal leaves the image as it was.
#include "ServerHarness.h"

#include "image_builder.h"
#include "volume_checks.h"

#include "JTApp/helper/helper.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/simple_cache.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_catalog_edit.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_paths.h"
#include "libhfs/hfs_volume.h"
#include "online_defrag.h"
#include "platform/diskarb/mount_table.h"
#include "platform/iokit/online_helper.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

using hfs_test::ImageBuilder;

constexpr uint32_t kBlock = 4096;

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The image opened on its file for the checks; closed on destruction.
struct OpenImage {
    cache_ref cache = nullptr;
    HFSVolume *v = nullptr;
    // Only a mode beginning with "w" opens the file for writing. The cache keeps the descriptor in
    // use after the release of d here. Tests close one OpenImage before a request and open another
    // after it, so that blocks cached earlier do not hide what the request wrote.
    OpenImage(const std::string &path, const char *mode) {
        const int fd = open(path.c_str(), mode[0] == 'w' ? O_RDWR : O_RDONLY);
        cache_ref d = jt_fd_create_with_fd(fd);
        cache = simple_cache_create(d, 64);
        cache_release(d);
        v = hfs_open(cache, 0, 0, cache_size(cache), mode);
    }
    ~OpenImage() {
        EXPECT_EQ(hfs_fs_close(v), 0);
        cache_release(cache);
    }
};

// The catalog record of a path with its forks' extents blanked: what must
// not change.
std::string identity(HFSVolume *v, const char *path) {
    hfs_catalog_record r;
    const uint32_t cnid = hfs_cnid_for_path(v, path);
    uint8_t raw[HFS_CATALOG_RECORD_MAX];
    bt_iterator *it = hfs_catalog_lookup_cnid(v, cnid, raw, true);
    if (!it || !hfs_catalog_record_to_host(raw, sizeof raw, &r)) return "<none>";
    bti_release(it);
    for (auto *fd : {&r.file.dataFork, &r.file.resourceFork})
        std::memset(fd->extents, 0, sizeof fd->extents);
    return std::string(reinterpret_cast<const char *>(&r.file), sizeof r.file);
}

// The CNID of the file a path names, through a hard link to its inode.
uint32_t inodeOf(HFSVolume *v, const char *path) {
    // Returns 0 when the path does not open, so a test that compares two results must also rule
    // out 0.
    HFSFile *f = hfs_open_with_path(v, path, "r&");
    const uint32_t cnid = f ? hfs_file_cnid(f) : 0;
    if (f) hfs_close(f);
    return cnid;
}

class OnlineDefrag : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        state = folder.path + "/run";
        mountPoint = folder.path + "/volumes/Builder";
        setenv("KORVANE_STATE_DIR", state.c_str(), 1);
        ohkc_reset();
        // With the service already published, the client can connect without an extension being
        // installed and loaded first.
        iokit_service_publish(kOnlineHelperClass);
    }
    void TearDown() override {
        // The hooks and the script refer to local variables of the test body, so they are detached
        // before anything else is taken down. The state folder's variable stays set until the base
        // class is done.
        online_defrag_set_chunk_hook(nullptr);
        ohkc_use_script(nullptr);
        iokit_service_withdraw(kOnlineHelperClass);
        ServerTest::TearDown();
        unsetenv("KORVANE_STATE_DIR");
    }

    // A volume with a fragmented file (big: of three chunks of copy and a
    // resource fork of two), an empty file, a compressed one and a folder,
    // mounted.
    void makeVolume(bool big = true) {
        // The fragment lists must add up to the forks' blocks. The big data fork has 17825915
        // bytes, which is 4353 blocks of 4096: eleven runs of 363 and one of 360. Its resource
        // fork has 9437189 bytes, 2305 blocks, as 1200 and 1105. The small file has twelve runs of
        // one block. A catalog record holds eight extents per fork, so in both sizes the last four
        // data extents lie in the overflow file.
        hfs_test::BuilderOptions o;
        o.size = big ? 72 << 20 : 8 << 20;
        ImageBuilder b(o);
        const uint32_t d = b.add_folder(ImageBuilder::kRoot, "d");
        data = hfs_test::pattern(big ? (17 << 20) + 123 : 12 * 4096, 7);
        rsrc = hfs_test::pattern(big ? (9 << 20) + 5 : 4096, 8);
        std::vector<uint32_t> chunks(12, big ? 363 : 1);
        if (big) chunks.back() = 360;
        frag = b.add_file(d, "frag", data, chunks);
        b.set_resource_fork(frag, rsrc,
                            big ? std::vector<uint32_t>{1200, 1105} : std::vector<uint32_t>{});
        b.add_file(ImageBuilder::kRoot, "empty", "");
        if (!big) {
            b.add_compressed_file(ImageBuilder::kRoot, "packed", hfs_test::pattern(300000, 9),
                                  true);
            b.add_hard_linked_file(hfs_test::pattern(5 * kBlock + 11, 10),
                                   {{ImageBuilder::kRoot, "h1"}, {d, "h2"}});
        }
        image = folder.path + "/volume.img";
        std::string error;
        ASSERT_TRUE(b.write(image, &error)) << error;
        // Nothing is really mounted: this entry alone ties paths below the mount point to the
        // image file.
        ASSERT_EQ(diskarb::mt_add(state, {image, mountPoint, "hfs", 0}), 0);
    }

    // Sends one request and collects its progress lines and reply status.
    int request(const std::string &words, std::vector<std::string> *progress = nullptr) {
        send("1 online_defrag " + words + "\n");
        // Progress lines come before the reply, so the loop reads on until the reply ends it. Any
        // other line fails the test and returns -1000, which matches no errno, instead of waiting
        // for a reply that may not come.
        for (;;) {
            const std::string l = line();
            if (l.rfind("1 PROGRESS ", 0) == 0) {
                if (progress) progress->push_back(l.substr(11));
                continue;
            }
            if (l.rfind("1 REPLY ", 0) == 0) return std::stoi(l.substr(8));
            ADD_FAILURE() << "unexpected line " << l;
            return -1000;
        }
    }

    std::string state, mountPoint, image, data, rsrc;
    uint32_t frag = 0;
};

TEST_F(OnlineDefrag, RelocatesAFragmentedFileKeepingItsBytesAndRecord) {
    makeVolume();
    std::string before;
    uint32_t freeBefore;
    {
        OpenImage m(image, "r");
        ASSERT_TRUE(m.v);
        before = identity(m.v, "/d/frag");
        freeBefore = hfs_free_blocks(m.v);
        HFSFile *f = hfs_open_with_path(m.v, "/d/frag", "r");
        ASSERT_EQ(hfs_test::extents_of(f, HFSDataFork).size(), 12u);
        hfs_close(f);
    }
    std::vector<std::string> progress;
    ASSERT_EQ(request(mountPoint + "/d/frag 0 1", &progress), 0);
    const unsigned long long d = data.size(), r = rsrc.size();
    // Each line gives the bytes done and the total for the data fork, then the same for the
    // resource fork. A chunk is 8 MiB (8388608 bytes), so 17825915 bytes take three steps and
    // 9437189 take two; the data fork is finished before the resource fork begins.
    const std::vector<std::string> expected = {
        "8388608 " + std::to_string(d) + " 0 " + std::to_string(r),
        "16777216 " + std::to_string(d) + " 0 " + std::to_string(r),
        std::to_string(d) + " " + std::to_string(d) + " 0 " + std::to_string(r),
        std::to_string(d) + " " + std::to_string(d) + " 8388608 " + std::to_string(r),
        std::to_string(d) + " " + std::to_string(d) + " " + std::to_string(r) + " " +
            std::to_string(r)};
    EXPECT_EQ(progress, expected);

    OpenImage m(image, "r");
    ASSERT_TRUE(m.v);
    EXPECT_EQ(hfs_check_volume(m.v, 0, 0), 0);
    EXPECT_EQ(hfs_test::check_allocation(m.v), "");
    EXPECT_EQ(identity(m.v, "/d/frag"), before);
    // The new runs are as long as the old ones together, so an equal count shows that the old
    // blocks were given back.
    EXPECT_EQ(hfs_free_blocks(m.v), freeBefore);
    HFSFile *f = hfs_open_with_path(m.v, "/d/frag", "r");
    ASSERT_TRUE(f);
    EXPECT_EQ(hfs_test::extents_of(f, HFSDataFork).size(), 1u);
    EXPECT_EQ(hfs_test::extents_of(f, HFSRsrcFork).size(), 1u);
    std::string got(data.size(), '\0'), gotRsrc(rsrc.size(), '\0');
    EXPECT_EQ(hfs_read(f, HFSDataFork, 0, got.data(), got.size()), int64_t(got.size()));
    EXPECT_EQ(hfs_read(f, HFSRsrcFork, 0, gotRsrc.data(), gotRsrc.size()), int64_t(gotRsrc.size()));
    hfs_close(f);
    // Comparing inside EXPECT_TRUE keeps megabytes of binary data out of the output when it fails.
    EXPECT_TRUE(got == data);
    EXPECT_TRUE(gotRsrc == rsrc);
    EXPECT_EQ(hfs_test::check_with_tools(image, m.v), "");
}

TEST_F(OnlineDefrag, EmptyCompressedAndHardLinkedFilesKeepWhatTheyHold) {
    makeVolume(false);
    std::string packed, packedBytes;
    std::vector<uint32_t> linkedBlocks;
    {
        OpenImage m(image, "r");
        linkedBlocks = hfs_test::data_blocks(m.v, inodeOf(m.v, "/h1"));
        packed = identity(m.v, "/packed");
        HFSFile *f = hfs_open_with_path(m.v, "/packed", "r");
        packedBytes.resize(hfs_file_fork(f, HFSRsrcFork)->logicalSize);
        EXPECT_EQ(hfs_read(f, HFSRsrcFork, 0, packedBytes.data(), packedBytes.size()),
                  int64_t(packedBytes.size()));
        hfs_close(f);
    }
    std::vector<std::string> progress;
    EXPECT_EQ(request(mountPoint + "/empty 0 1", &progress), 0);
    EXPECT_TRUE(progress.empty());
    EXPECT_EQ(request(mountPoint + "/packed 0 1", &progress), 0);
    // The same vector served the empty file, which added nothing, so this one line belongs to the
    // compressed file's single chunk.
    EXPECT_EQ(progress.size(), 1u);
    // A hard link moves the inode's blocks: both names follow.
    EXPECT_EQ(request(mountPoint + "/d/h2 0 1"), 0);
    OpenImage m(image, "r");
    const uint32_t inode = inodeOf(m.v, "/h1");
    EXPECT_EQ(inodeOf(m.v, "/d/h2"), inode);
    ASSERT_NE(inode, 0u);
    // Without this check a request that moved nothing would pass, as the bytes and the shared
    // inode would be right anyway.
    EXPECT_NE(hfs_test::data_blocks(m.v, inode), linkedBlocks);
    EXPECT_EQ(hfs_test::read_data(m.v, inode), hfs_test::pattern(5 * kBlock + 11, 10));
    EXPECT_EQ(hfs_test::sleuthkit_data_blocks(image, inode), hfs_test::data_blocks(m.v, inode));
    EXPECT_EQ(identity(m.v, "/packed"), packed);
    EXPECT_EQ(hfs_check_volume(m.v, 0, 0), 0);
    EXPECT_EQ(hfs_test::check_allocation(m.v), "");
    // The compressed bytes live in the resource fork, the header in the
    // attribute: both as they were. (7-Zip already reads this builder's
    // resource-fork compression differently before any change, so the
    // outside judge here is sleuthkit's.)
    HFSFile *f = hfs_open_with_path(m.v, "/packed", "r");
    ASSERT_TRUE(f);
    EXPECT_EQ(hfs_test::extents_of(f, HFSRsrcFork).size(), 1u);
    std::string now(packedBytes.size(), '\0');
    EXPECT_EQ(hfs_read(f, HFSRsrcFork, 0, now.data(), now.size()), int64_t(now.size()));
    EXPECT_TRUE(now == packedBytes);
    hfs_close(f);
    EXPECT_EQ(hfs_test::sleuthkit_data_blocks(image, hfs_cnid_for_path(m.v, "/packed")).size(), 0u);
}

// Every refusal replies its errno and leaves the image's bytes as they were.
TEST_F(OnlineDefrag, RefusalsChangeNothing) {
    makeVolume(false);
    const std::string bytes = slurp(image);
    // The cases cover a folder, flags with stray characters, a path with "..", a missing file with
    // the check flag off and on, and two paths on no volume of the table. The path with ".." would
    // lead to a real file and is refused all the same.
    struct Case {
        std::string words;
        int status;
    } cases[] = {
        {mountPoint + "/d 0 1", EOPNOTSUPP},          {mountPoint + "/d/frag x 1", EINVAL},
        {mountPoint + "/d/frag 0 1y", EINVAL},        {mountPoint + "/d/../d/frag 0 1", EINVAL},
        {mountPoint + "/d/missing 0 1", ENOENT},      {mountPoint + "/d/missing 1 1", ENOENT},
        {folder.path + "/elsewhere 0 1", EOPNOTSUPP}, {"/proc/self/status 0 1", EOPNOTSUPP},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(request(c.words), c.status) << c.words;
        // The whole image is compared, headers included, after each case, so a stray write is
        // reported with the request that made it.
        EXPECT_TRUE(slurp(image) == bytes) << c.words;
    }
}

TEST_F(OnlineDefrag, NoRunLongEnoughIsNoSpaceAndNothingChanges) {
    hfs_test::BuilderOptions o;
    // 4 MiB is 1024 blocks. The file takes 600 of them, which leaves at most 424 free, so no
    // single run can hold a copy.
    o.size = 4 << 20;
    ImageBuilder b(o);
    b.add_file(ImageBuilder::kRoot, "big", hfs_test::pattern(600 * kBlock, 3), {300, 300});
    image = folder.path + "/volume.img";
    std::string error;
    ASSERT_TRUE(b.write(image, &error)) << error;
    ASSERT_EQ(diskarb::mt_add(state, {image, mountPoint, "hfs", 0}), 0);
    const std::string bytes = slurp(image);
    EXPECT_EQ(request(mountPoint + "/big 0 1"), ENOSPC);
    EXPECT_EQ(request(mountPoint + "/big 0 0"), ENOSPC);
    // Closing a writable open stamps both headers; nothing else may differ.
    OpenImage m(image, "r");
    EXPECT_EQ(hfs_check_volume(m.v, 0, 0), 0);
    EXPECT_EQ(hfs_test::read_data(m.v, hfs_cnid_for_path(m.v, "/big")),
              hfs_test::pattern(600 * kBlock, 3));
    const std::string now = slurp(image);
    ASSERT_EQ(now.size(), bytes.size());
    // Leaves out the first and the last 2048 bytes, where the volume header (at 1024) and its
    // alternate (1024 before the end) lie. For this image the range compared is 2048 up to
    // 4192256.
    EXPECT_TRUE(now.compare(2048, now.size() - 4096, bytes, 2048, bytes.size() - 4096) == 0);
}

// Changes made between two chunks of the copy, as another writer would.
TEST_F(OnlineDefrag, AChangedFileIsBusyAndAReplacedOneIsLeftAlone) {
    makeVolume();
    uint32_t freeBefore;
    {
        OpenImage m(image, "r");
        freeBefore = hfs_free_blocks(m.v);
    }
    struct Case {
        const char *name;
        std::function<void(HFSVolume *)> change;
        int status;
    } cases[] = {
        {"grown",
         [](HFSVolume *v) {
             HFSFile *f = hfs_open_with_path(v, "/d/frag", "+");
             ASSERT_TRUE(f);
             const uint64_t end = hfs_file_fork(f, HFSDataFork)->logicalSize;
             // Adds one byte at the end: 17825916 bytes still fit the 4353 blocks, so the fork
             // takes no new block and the free count below can be compared exactly.
             EXPECT_EQ(hfs_write(f, HFSDataFork, int64_t(end), "x", 1), 1);
             hfs_close(f);
         },
         EBUSY},
        {"touched",
         [](HFSVolume *v) {
             uint8_t raw[HFS_CATALOG_RECORD_MAX];
             bt_iterator *it =
                 hfs_catalog_lookup_cnid(v, hfs_cnid_for_path(v, "/d/frag"), raw, true);
             ASSERT_TRUE(it);
             uint32_t length = 0;
             auto *p = static_cast<uint8_t *>(const_cast<void *>(bti_data(it, &length)));
             // The record is big-endian and the date fills bytes 16 to 19, so this moves it by one
             // second. The edit is made in place in the node, hence the dirty mark that follows.
             p[19] ^= 1; // contentModDate's lowest byte
             bti_mark_dirty(it);
             bti_release(it);
         },
         EBUSY},
        {"replaced",
         [](HFSVolume *v) {
             const uint32_t d = hfs_cnid_for_path(v, "/d");
             // The path now names a new, empty file, while the fragmented one lives on as
             // frag.old. The request succeeds, yet the old file must keep its twelve runs.
             EXPECT_EQ(hfs_rename(v, d, "frag", d, "frag.old"), 0);
             EXPECT_EQ(hfs_create_file(v, d, "frag", 0, 0, 0, nullptr), 0);
         },
         0},
    };
    const std::string pristine = slurp(image);
    // Each case changes the image, so each starts from the same bytes. The braces close the
    // stream, and so flush it, before the request opens the image.
    for (const auto &c : cases) {
        { std::ofstream(image, std::ios::binary | std::ios::trunc) << pristine; }
        int calls = 0;
        online_defrag_set_chunk_hook([&](HFSVolume *v) {
            // The hook runs at every chunk, but the change is made once, after the first, while
            // copying is still to be done.
            if (++calls == 1) c.change(v);
        });
        std::vector<std::string> progress;
        EXPECT_EQ(request(mountPoint + "/d/frag 0 1", &progress), c.status) << c.name;
        online_defrag_set_chunk_hook(nullptr);
        OpenImage m(image, "r");
        ASSERT_TRUE(m.v);
        EXPECT_EQ(hfs_check_volume(m.v, 0, 0), 0) << c.name;
        EXPECT_EQ(hfs_test::check_allocation(m.v), "") << c.name;
        const char *old = std::string(c.name) == "replaced" ? "/d/frag.old" : "/d/frag";
        HFSFile *f = hfs_open_with_path(m.v, old, "r");
        ASSERT_TRUE(f) << c.name;
        EXPECT_EQ(hfs_test::extents_of(f, HFSDataFork).size(), 12u) << c.name;
        std::string got(data.size(), '\0');
        EXPECT_EQ(hfs_read(f, HFSDataFork, 0, got.data(), got.size()), int64_t(got.size()));
        EXPECT_TRUE(got == data) << c.name;
        hfs_close(f);
        // The copy's runs are free again (one byte more fits the last block).
        EXPECT_EQ(hfs_free_blocks(m.v), freeBefore) << c.name;
    }
}

TEST_F(OnlineDefrag, AbortDuringTheCopyIsCancelledWithTheRunsFreed) {
    makeVolume();
    uint32_t freeBefore;
    {
        OpenImage m(image, "r");
        freeBefore = hfs_free_blocks(m.v);
    }
    // The hook runs inside the request. It sends the abort and then waits, for about five seconds
    // at most, until the request sees it; without the wait the copy could finish first. Later
    // calls return at once.
    online_defrag_set_chunk_hook([&](HFSVolume *) {
        if (invocation_aborted()) return;
        send("1 ABORT\n");
        for (int i = 0; i < 5000 && !invocation_aborted(); i++) usleep(1000);
    });
    EXPECT_EQ(request(mountPoint + "/d/frag 0 1"), ECANCELED);
    OpenImage m(image, "r");
    EXPECT_EQ(hfs_free_blocks(m.v), freeBefore);
    EXPECT_EQ(hfs_test::check_allocation(m.v), "");
    HFSFile *f = hfs_open_with_path(m.v, "/d/frag", "r");
    EXPECT_EQ(hfs_test::extents_of(f, HFSDataFork).size(), 12u);
    hfs_close(f);
}

// The extension's answers, scripted, and what each makes of the request.
TEST_F(OnlineDefrag, TheCheckFlagFollowsTheExtension) {
    makeVolume(false);
    const std::string path = mountPoint + "/packed";
    ohkc_script script;
    ohkc_use_script(&script);
    // The first three answers are refusals, each with its own errno. One dead port is got over and
    // the relocation goes through, but two in one request end it with EINVAL.
    struct Case {
        uint32_t answer;
        int dead;
        int status;
    } cases[] = {
        {kIOReturnBusy, 0, EBUSY}, {kIOReturnNotFound, 0, ENOENT}, {kIOReturnError, 0, EINVAL},
        {kIOReturnSuccess, 1, 0},  {kIOReturnSuccess, 2, EINVAL},
    };
    for (const auto &c : cases) {
        {
            // The server answers from the same script, so it is changed under its lock, and the
            // lock is let go before the request is sent.
            std::lock_guard<std::mutex> hold(script.mutex);
            script.answers[path] = c.answer;
            script.dead_ports = c.dead;
        }
        EXPECT_EQ(request(path + " 1 1"), c.status) << std::hex << c.answer << " " << c.dead;
    }
    // A cancelled authorisation of the connection.
    ohkc_reset();
    // The reset above comes first so that the next request has to connect again, and with that ask
    // for authorisation.
    const ohkc_environment plain = ohkc_get_environment();
    ohkc_environment cancelled = plain;
    cancelled.authorise = [] { return -60006; };
    ohkc_set_environment(cancelled);
    EXPECT_EQ(request(path + " 1 1"), ECANCELED);
    ohkc_set_environment(plain);
    // The plain environment is back by now, so the connection is authorised again. The script
    // holds no answer for this path.
    send("1 ohkc_is_in_use " + mountPoint + "/nothing\n");
    EXPECT_EQ(line(), "1 REPLY 1");
}

} // namespace
