// Deleting the user's files before an off-line run: the wildcard conversion
// table, and deletions on a builder volume judged by the verifier (our
// check, the allocation check and the independent tools) against the
// volume before, with exactly the expected paths gone.
#include "engine/testing/ServicesTestSupport.h"

#include "bench_volumes.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "volume_checks.h"
#include "volume_manifest.h"
#include "volume_verifier.h"

#include "libfsutils/btree/btree.h"
#include "libhfs/hfs_catalog_edit.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_hotfiles.h"
#include "libhfs/hfs_paths.h"
#include "volume/QVVolumeHolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

namespace {

using hfs_test::ImageBuilder;

// Backslashes are doubled by C++ here: the row "[a\\]b]" is the six-character glob [a\]b]. Both
// sides are decoded from UTF-8, so the two bytes at the end of "caf" compare as one character, and
// a failing row prints its glob.
TEST(GlobPattern, ConversionTable) {
    struct Case {
        const char *glob, *regexp;
    } cases[] = {
        {"", "^$"},
        {"abc", "^abc$"},
        {"*.log", "^.*\\.log$"},
        {"a?c", "^a.c$"},
        {"[a-c]x", "^[a-c]x$"},
        {"[!ab]", "^[!ab]$"},
        {"[a[b]c]", "^[a[b]c]$"},   // nested brackets close together
        {"[a\\]b]", "^[a\\]b]$"},   // an escaped bracket does not close
        {"[abc", "^\\[abc$"},       // unclosed: a literal bracket
        {"[[[[", "^\\[\\[\\[\\[$"}, // hostile, each bracket literal
        {"\\*x", "^\\*x$"},         // an escaped star is literal
        {"ab\\", "^ab\\\\$"},       // a trailing backslash
        {"$()+.]^{|}", "^\\$\\(\\)\\+\\.\\]\\^\\{\\|\\}$"},
        {"caf\xC3\xA9", "^caf\xC3\xA9$"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(QVDiskController::regexpPatternFromGlobPattern(QString::fromUtf8(c.glob)),
                  QString::fromUtf8(c.regexp))
            << c.glob;
}

// Lets a test choose which of the two deletion paths runs, by overriding the question about the
// snapshot device.
class DeletingController : public QVDiskController {
  public:
    bool snapshot = false;
    std::vector<QString> logLines;
    // Stopped here and not left to the base class: once this destructor has finished, a virtual
    // call from the worker would no longer reach the overrides of this class.
    ~DeletingController() override { stopWorker(); }

  protected:
    bool diskIsSnapshotDevice() override { return snapshot; }
};

// Writes each callback as a string into one list, so tests can check the order between messages of
// different kinds and not just their number.
class Messages : public QVDiskControllerDelegate {
  public:
    std::vector<std::string> events;
    bool respondsToDiskControllerDidLogWithLevel() const override { return true; }
    void diskControllerDidLogWithLevel(QVDiskController *, const QString &text, int) override {
        events.push_back("log " + text.toStdString());
    }
    void diskControllerWillDeleteFiles(QVDiskController *) override { events.push_back("Will"); }
    void diskControllerDidDeleteFiles(QVDiskController *) override { events.push_back("Did"); }
    void diskControllerFailedToDeleteFiles(QVDiskController *) override {
        events.push_back("Failed");
    }
    void diskControllerProgress(QVDiskController *, double p) override {
        // The fraction is cut off, so expected strings hold whole numbers: 50.0 becomes "progress
        // 50".
        events.push_back("progress " + std::to_string(int(p)));
    }
};

// An empty hot-files B-tree in memory, so that the volume has a real one.
struct MemoryTree {
    std::vector<uint8_t> bytes;
};
int64_t mtRead(uint64_t offset, void *buffer, uint64_t length, void *context) {
    auto *t = static_cast<MemoryTree *>(context);
    // The second test subtracts instead of adding offset and length, so a huge length cannot wrap
    // around; the first test keeps that subtraction from going below zero. A range that is only
    // partly present is refused, not shortened.
    if (offset > t->bytes.size() || length > t->bytes.size() - offset) return -1;
    std::memcpy(buffer, t->bytes.data() + offset, length);
    return int64_t(length);
}
int64_t mtWrite(uint64_t offset, const void *buffer, uint64_t length, void *context) {
    auto *t = static_cast<MemoryTree *>(context);
    // Writing past the end extends the storage, and resize fills a gap before the offset with
    // zeros.
    if (offset + length > t->bytes.size()) t->bytes.resize(offset + length);
    std::memcpy(t->bytes.data() + offset, buffer, length);
    return int64_t(length);
}
int mtGrow(uint32_t *nodes, uint32_t nodeSize, void *context) {
    // One factor is widened first, so the product is computed in 64 bits. The node count is left
    // as asked, which tells the caller that the whole request was met.
    static_cast<MemoryTree *>(context)->bytes.resize(uint64_t(*nodes) * nodeSize);
    return 0;
}
void mtLock(void *) {}
bool mtTrylock(void *) {
    return true;
}
uint64_t mtLastError(void *) {
    return 0;
}
void *mtAlloc(uint64_t size) {
    // Memory comes zeroed from calloc, so mtFree must pair it with free; the size passed there is
    // not needed.
    return std::calloc(1, size);
}
void mtFree(void *p, uint64_t) {
    std::free(p);
}
int mtClose(void *) {
    return 0;
}
void mtLog(void *, const char *, const char *, uint32_t, void *, ...) {}
// The initialiser goes by position, so the order must follow the fields of bt_callbacks. mtLock
// fills two slots, on either side of mtTrylock, because a function that does nothing serves for
// both.
const bt_callbacks kMemoryTree = {mtRead,      mtWrite, mtGrow, mtLock,  mtTrylock, mtLock,
                                  mtLastError, mtAlloc, mtFree, mtClose, mtLog,     nullptr};

// Creates the tree through the memory callbacks, flushes and closes it, then patches the finished
// bytes directly. The patch has to come after the close, when the tree can no longer write its
// header node over it. Any failure gives an empty string.
std::string emptyHotFilesTree() {
    MemoryTree host;
    bt_tree *tree = bt_create(&kMemoryTree, &host, hfs_hotfile_key_compare, 512,
                              HFS_HOTFILE_KEY_LENGTH, kBTBigKeysMask, 8);
    if (!tree) return "";
    if (bt_flush(tree) < 0) return "";
    if (bt_close(tree) < 0) return "";
    // In an HFS+ header node the 14-byte descriptor and the 106-byte header record come first, so
    // the user data record starts at byte 120. The magic goes there and the version four bytes
    // later, both big-endian.
    hfs_put_be32(host.bytes.data() + 120, HFS_HOTFILES_MAGIC);
    hfs_put_be32(host.bytes.data() + 124, HFS_HOTFILES_VERSION);
    return std::string(host.bytes.begin(), host.bytes.end());
}

// The volume every case starts from.
struct Sample {
    std::string image;
    uint64_t size = 0;
    // Catalog ids of "sleepimage" and of the folder "sub". The snapshot test needs them because
    // the temporary names contain the id of the moved item.
    uint32_t sleepimage = 0, sub = 0;
};

// Builds a small volume in which each item serves some case: fragmented files, nested folders, a
// name with a real star, a hard link with names in two folders, and an occupied temporary name.
Sample makeSample(const std::string &dir) {
    Sample s;
    s.image = dir + "/delete.img";
    hfs_test::BuilderOptions o;
    o.size = 8 << 20;
    o.journal_size = 256 << 10;
    s.size = o.size;
    ImageBuilder b(o);
    const uint32_t library = b.add_folder(ImageBuilder::kRoot, "Library");
    const uint32_t caches = b.add_folder(library, "Caches");
    // With 4096-byte blocks, 9000 bytes need three blocks, and {1, 1, 1} lays them out as three
    // separate runs, so deleting this file has several extents to release.
    b.add_file(caches, "one.cache", hfs_test::pattern(9000, 1), {1, 1, 1});
    const uint32_t sub = s.sub = b.add_folder(caches, "sub");
    const uint32_t deeper = b.add_folder(sub, "deeper");
    b.add_file(deeper, "two.cache", hfs_test::pattern(5000, 2));
    // The inner call adds the file first and passes its id on. The attribute's 12288 bytes fill
    // runs of one and two blocks, so deleting the file must free the attribute's blocks as well as
    // its own.
    b.add_attribute(b.add_file(sub, "three.cache", "three"), "com.example.big",
                    hfs_test::pattern(3 * 4096, 3), true, {1, 2});
    const uint32_t priv = b.add_folder(ImageBuilder::kRoot, "private");
    const uint32_t var = b.add_folder(priv, "var");
    const uint32_t vm = b.add_folder(var, "vm");
    s.sleepimage = b.add_file(vm, "sleepimage", hfs_test::pattern(20000, 4));
    b.add_file(vm, "swapfile0", hfs_test::pattern(100, 5));
    const uint32_t keep = b.add_folder(ImageBuilder::kRoot, "Keep");
    b.add_file(keep, "inside", "kept");
    b.add_file(ImageBuilder::kRoot, "a*b", "a literal star");
    b.add_file(ImageBuilder::kRoot, "axb", "matched by a star, not by \\*");
    b.add_file(ImageBuilder::kRoot, ".hotfiles.btree", emptyHotFilesTree());
    b.add_hard_linked_file("linked", {{ImageBuilder::kRoot, "linkA"}, {keep, "linkB"}});
    const uint32_t tmp = b.add_folder(ImageBuilder::kRoot, "tmp");
    b.add_file(tmp, "already", "in tmp");
    // The first temporary name of the sleep image is taken.
    b.add_file(tmp, "Korvane Temporary File " + std::to_string(s.sleepimage) + "-0", "taken");
    std::string error;
    // EXPECT and not ASSERT, because a fatal gtest assertion can only be used in a function that
    // returns void.
    EXPECT_TRUE(b.write(s.image, &error)) << error;
    return s;
}

// Whether the tools' opinion after a deletion only lost lines: each line
// after names a finding of the same kind about an item of the same name
// before (a moved-aside item keeps its contents' names).
bool toolsOnlyForgot(const std::string &finding) {
    const size_t before = finding.find("before:\n"), after = finding.find("after:\n");
    if (before == std::string::npos || after == std::string::npos) return false;
    // Reduces a text to a set of lines without folder paths, so order, repeats and location do not
    // count. For example, "x: /tmp/T/two.cache" becomes "x: two.cache", the same as for that file
    // in its old folder.
    auto lines = [](const std::string &text) {
        std::set<std::string> out;
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            // The last line may lack a newline; it then runs to the end of the text.
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(at, end - at);
            const size_t slash = line.rfind('/'), path = line.find(" /");
            if (slash != std::string::npos && path != std::string::npos)
                line = line.substr(0, path) + " " + line.substr(slash + 1);
            if (!line.empty()) out.insert(line);
            at = end + 1;
        }
        return out;
    };
    // The 8 and the 7 below skip the markers themselves, "before:" and "after:" each with its
    // newline. The first part ends where the second marker starts.
    const std::set<std::string> was = lines(finding.substr(before + 8, after - before - 8));
    for (const std::string &line : lines(finding.substr(after + 7)))
        if (!was.count(line)) return false;
    return true;
}

// Fixture that keeps an untouched copy of the sample beside the working image. A test calls run()
// to delete from a fresh copy, then findings() to compare the result with the baseline, so several
// runs in one test do not affect each other.
class DeleteFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        services_test::useMemoryBackend();
        sample = makeSample(dir.path());
        ASSERT_TRUE(engine_bench::copy_image(sample.image, pristine()));
        // Taken once, before any deletion. It stays valid for later runs because run() restores
        // the same bytes from the pristine copy.
        baseline = engine_bench::take_baseline(sample.image);
        ASSERT_TRUE(baseline.error.empty()) << baseline.error;
        controller.setDelegate(&messages);
    }
    std::string pristine() const { return dir.path() + "/pristine.img"; }

    // Runs the deletion on a fresh copy of the sample; answers its result.
    bool run(const std::vector<std::pair<QString, bool>> &entries, bool snapshot = false,
             const char *mode = "r+") {
        EXPECT_TRUE(engine_bench::copy_image(pristine(), sample.image));
        // Messages and the failure error of an earlier run are dropped, so a loop over cases sees
        // only what its own run produced.
        messages.events.clear();
        controller.setFailureError(std::nullopt);
        controller.snapshot = snapshot;
        QVariantList list;
        for (const auto &[pattern, recursive] : entries)
            list.push_back(QVariantMap{{QStringLiteral("filename"), pattern},
                                       {QStringLiteral("recursive"), recursive}});
        controller.setFilesToDelete(std::optional<QVariantList>(list));
        EXPECT_TRUE(services_test::openInController(&controller, sample.image, sample.size, mode));
        // The result is held until the volume is closed, so findings() reads the image after the
        // controller has let go of it.
        const bool ok = controller.QVDCdeleteFiles();
        services_test::closeInController(&controller);
        return ok;
    }

    // The verifier's findings that are not folder dates (a deletion changes
    // its folder's), sorted.
    std::vector<std::string> findings() {
        engine_bench::Verdict v =
            engine_bench::verify_image(sample.image, baseline.manifest, baseline.tools);
        // Kept for the tests that look up single paths. It describes the latest run only once
        // findings() has been called.
        after = v.manifest;
        std::vector<std::string> out;
        for (const std::string &p : v.problems) {
            // rfind with position 0 tries only the start of the string, so this is a prefix test.
            // Such a finding is dropped only if the tools reported nothing new.
            if (p.rfind("the tools changed their mind:", 0) == 0) {
                if (!toolsOnlyForgot(p)) out.push_back(p);
                continue;
            }
            if (p.find(": content date") == std::string::npos &&
                p.find(": attribute date") == std::string::npos &&
                p.find(": access date") == std::string::npos)
                out.push_back(p);
        }
        // Sorted like the result of lost(), so whole vectors can be compared and any unexpected
        // finding fails the test.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Declared first, so it is constructed before the controller and destroyed after it.
    services_test::MemoryBackendFirst backendFirst;
    hfs_test::TempDir dir;
    Sample sample;
    engine_bench::Baseline baseline;
    engine_bench::VolumeManifest after;
    DeletingController controller;
    Messages messages;
};

std::vector<std::string> lost(std::vector<std::string> paths) {
    // The suffix is added before sorting because it changes the order: "/a/sub/x: lost" comes
    // before "/a/sub: lost", as '/' sorts below ':', while the bare paths sort the other way
    // round.
    for (std::string &p : paths) p += ": lost";
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The gone lists name every item below a deleted folder, since the verifier reports each one
// separately. An entry that matches nothing, or a folder without the recursive flag, changes
// nothing and still counts as success.
TEST_F(DeleteFiles, PatternsDeleteExactlyTheirMatches) {
    struct Case {
        const char *name;
        std::vector<std::pair<QString, bool>> entries;
        std::vector<std::string> gone;
    } cases[] = {
        {"caches emptied, folder kept",
         {{"/Library/Caches/*", true}},
         {"/Library/Caches/one.cache", "/Library/Caches/sub", "/Library/Caches/sub/deeper",
          "/Library/Caches/sub/deeper/two.cache", "/Library/Caches/sub/three.cache"}},
        {"a literal path deletes one file",
         {{"/private/var/vm/sleepimage", false}},
         {"/private/var/vm/sleepimage"}},
        {"a missing file and a folder without recursive",
         {{"/private/var/vm/nothing", false}, {"/Library/Caches", false}, {"/No/Such/*", true}},
         {}},
        {"an escaped star is literal", {{"/a\\*b", false}}, {"/a*b"}},
        {"a star matches any name", {{"/a*b", false}}, {"/a*b", "/axb"}},
        {"a question mark and a bracket",
         {{"/private/var/vm/[s]wapfile?", false}},
         {"/private/var/vm/swapfile0"}},
        {"a wildcard in the middle",
         {{"/private/*/vm/sleep*", false}},
         {"/private/var/vm/sleepimage"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(run(c.entries));
        EXPECT_EQ(findings(), lost(c.gone));
        EXPECT_EQ(messages.events.front(), "Will");
        EXPECT_EQ(messages.events.back(), "Did");
        EXPECT_FALSE(controller.failureError());
    }
}

TEST_F(DeleteFiles, StarInTheRootSparesTheVolumeFiles) {
    EXPECT_TRUE(run({{"/*", true}}));
    // Everything the user made is gone; the journal, the hot-file tree and
    // the private folder (with the hard link's inode) stay, and the volume
    // passes every check.
    std::vector<std::string> f = findings();
    // Losses are accepted whatever their path, but any other kind of finding fails. The lookups
    // below rely on findings() having filled the manifest.
    for (const std::string &p : f) EXPECT_NE(p.find(": lost"), std::string::npos) << p;
    EXPECT_TRUE(after.find("/.journal"));
    EXPECT_TRUE(after.find("/.journal_info_block"));
    EXPECT_TRUE(after.find("/.hotfiles.btree"));
    EXPECT_FALSE(after.find("/Library"));
    EXPECT_FALSE(after.find("/tmp"));
    EXPECT_FALSE(after.find("/linkA"));
    // Guards against an empty result, with which the loop above would pass without checking
    // anything.
    EXPECT_TRUE(f.size() > 10u);
}

TEST_F(DeleteFiles, NoListSendsNothingAndProgressCountsEntries) {
    // No list at all differs from a list without matches: the call succeeds without even "Will",
    // and no volume has been opened yet.
    controller.setFilesToDelete(std::optional<QVariantList>());
    EXPECT_TRUE(controller.QVDCdeleteFiles());
    EXPECT_TRUE(messages.events.empty());

    EXPECT_TRUE(run({{"/axb", false}, {"/Keep/inside", false}}));
    // Progress is sent before each entry as the share already done: 0 of 2 gives 0, 1 of 2 gives
    // 50. There is no message for 100; "Did" ends the run.
    const std::vector<std::string> expected = {"Will", "progress 0", "progress 50", "Did"};
    EXPECT_EQ(messages.events, expected);
    EXPECT_EQ(findings(), lost({"/axb", "/Keep/inside"}));
}

TEST_F(DeleteFiles, BadPatternIsLoggedAndSkipped) {
    // The conversion passes the reversed range through unchanged, so it is the regular expression
    // that is rejected. The second entry must still be carried out and the run must succeed.
    EXPECT_TRUE(run({{"/Library/[z-a]", true}, {"/axb", false}}));
    ASSERT_GE(messages.events.size(), 3u);
    // Index 2 follows "Will" and "progress 0". Only the start is compared, leaving the wording of
    // the error open.
    EXPECT_EQ(messages.events[2].rfind("log Bad regexp \"^[z-a]$\"; error ", 0), 0u)
        << messages.events[2];
    EXPECT_EQ(findings(), lost({"/axb"}));
}

TEST_F(DeleteFiles, HostilePatternsEndInBoundedTime) {
    // Thousands of stars, and below them sixty "*a" pairs with an ending that cannot match, are
    // shapes that can make a backtracking matcher explode. No clock is read; the test simply has
    // to finish.
    const QString manyStars = QStringLiteral("/") + QString(3000, QLatin1Char('*')) + "x";
    QString alternating = QStringLiteral("/");
    for (int i = 0; i < 60; ++i) alternating += QStringLiteral("*a");
    // Longer than the 255 characters an HFS+ name can have.
    const QString longName = QStringLiteral("/") + QString(300, QLatin1Char('n'));
    EXPECT_TRUE(run({{manyStars, false},
                     {alternating + "b", false},
                     {QStringLiteral("/[[[["), false},
                     {longName, false},
                     {QStringLiteral("//Keep"), true},
                     {QStringLiteral("Keep/"), true},
                     {QStringLiteral("/Keep/inside/more"), true}}));
    // Nothing may be lost, even though the last three entries are recursive: a doubled slash, a
    // missing leading slash and a path that continues below a file must not reach "Keep" or its
    // contents.
    EXPECT_EQ(findings(), std::vector<std::string>{});
}

TEST_F(DeleteFiles, SnapshotDeviceMovesMatchesIntoTmp) {
    // The last two entries aim at the destination itself. Neither may remove or move anything,
    // including the items that the first two entries have just put there.
    EXPECT_TRUE(run({{"/private/var/vm/sleepimage", false},
                     {"/Library/Caches/s*", true},
                     {"/tmp/*", true},
                     {"/tmp", true}},
                    true));
    // The first name of the sleep image was taken, so the next number is
    // used; the folder keeps its contents.
    const std::string moved =
        "/tmp/Korvane Temporary File " + std::to_string(sample.sleepimage) + "-1";
    const std::string folder = "/tmp/Korvane Temporary File " + std::to_string(sample.sub) + "-0";
    std::vector<std::string> expected =
        lost({"/private/var/vm/sleepimage", "/Library/Caches/sub", "/Library/Caches/sub/deeper",
              "/Library/Caches/sub/deeper/two.cache", "/Library/Caches/sub/three.cache"});
    // A moved folder shows up as new along with everything in it, under the same names as before;
    // only the top name changes.
    for (const std::string &p :
         {moved, folder, folder + "/deeper", folder + "/deeper/two.cache", folder + "/three.cache"})
        expected.push_back(p + ": new");
    // Needed again because the new paths were appended to a list that was already sorted.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(findings(), expected);
    const engine_bench::ItemManifest *m = after.find(moved);
    ASSERT_TRUE(m);
    // Equal hashes show that the file was moved with its contents intact.
    EXPECT_EQ(m->data.sha256, baseline.manifest.find("/private/var/vm/sleepimage")->data.sha256);
    EXPECT_TRUE(after.find("/tmp/already"));
    EXPECT_TRUE(after.find("/Library/Caches/one.cache"));
}

TEST_F(DeleteFiles, SnapshotWithoutTmpFails) {
    // An ordinary run, without the snapshot flag, removes the folder first.
    ASSERT_TRUE(run({{"/tmp", true}}));
    ASSERT_EQ(findings().size(), 3u); // "/tmp" and its two files went
    // Now there is no "/tmp" to move into.
    ASSERT_TRUE(engine_bench::copy_image(sample.image, pristine()));
    // The volume without "/tmp" becomes the starting point, so the baseline must be taken again;
    // otherwise the three earlier losses would be reported after the next run too.
    baseline = engine_bench::take_baseline(sample.image);
    EXPECT_FALSE(run({{"/axb", false}}, true));
    EXPECT_EQ(messages.events.back(), "Failed");
    EXPECT_EQ(findings(), std::vector<std::string>{});
}

} // namespace

namespace {

// A deletion the library refuses is a failure, not a deletion done: the
// error names the object and the run stops there.
TEST_F(DeleteFiles, RefusedDeletionFailsTheRun) {
    // A file and a folder with contents, each refused because the volume is opened with mode "r".
    for (const char *pattern : {"/axb", "/Keep"}) {
        SCOPED_TRACE(pattern);
        // The second entry would match "/a*b". It must not be reached, and the empty findings
        // below confirm that the image is unchanged.
        EXPECT_FALSE(run({{QString::fromUtf8(pattern), true}, {"/a\\*b", false}}, false, "r"));
        EXPECT_EQ(messages.events.back(), "Failed");
        EXPECT_EQ(std::count(messages.events.begin(), messages.events.end(), "Did"), 0);
        // Fatal, because the next line dereferences the optional.
        ASSERT_TRUE(controller.failureError());
        EXPECT_EQ(controller.failureError()->domain(), QStringLiteral("QVDCErrorDomain"));
        EXPECT_EQ(findings(), std::vector<std::string>{});
    }
}

} // namespace
