// Power cuts during whole engine runs: "Optimize" and "Full Defrag" run as
// defragment jobs of the disk controller on a small aged volume, without a
// journal and with one marked as needing initialisation, over a recording
// device that logs every write, flush and sync of the job. The disk is then
// rebuilt as a cut leaves it: at flushes, at random points inside the writes
// between two flushes, and with a random subset of the writes since a flush
// landed (a disk writes its cache back in any order, never an older write
// over a newer one at the same place). Each state is brought back as the
// user would: on a volume without a journal by our checker's repair
// ("fsck_hfs -fy"), on a journaled one by the writable open alone; then our
// check must pass, every file of the manifest read its bytes, and sleuthkit
// list every file and recover each with its bytes. KORVANE_CRASH_STATES=N
// judges about N states a run (a long run); KORVANE_CRASH_KEEP=folder keeps
// the states that failed.
#include "engine/testing/JobTestSupport.h"

#include "crash_recording.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "image_headers.h"
#include "memory_volume.h"
#include "volume_checks.h"

#include "JTApp/JTUserDefaults.h"
#include "engine/engines/QVAdvancedDefragEngine.h"
#include "engine/engines/QVDefragEngine.h"
#include "engine/engines/QVFullDefragEngine.h"
#include "libfsutils/btree/btree.h"
#include "libfsutils/testing/recording_device.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <set>
#include <string>

using namespace engine_test;

namespace {

using bytes_t = std::vector<uint8_t>;

struct Case {
    const char *name;
    bool fullDefrag; // else "Optimize"
    bool journaled;
    // More files: the rooms made for the layout's next files then hold
    // extents already at their places, others of their own files away from
    // them and blocks given back before, all freed by the room's one safe
    // point.
    uint32_t files = 16;
    // Both B-tree options: the last step rebuilds and compacts the trees.
    bool trees = false;
};

// Names, not bytes, in the listing.
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

// A small aged volume: fragments of every file interleaved with gaps, some
// files with more extents than their record holds (the extents tree empties
// as they are gathered), in a folder and the root.
bytes_t agedVolume(bool journaled, uint32_t files, const std::string &dir, std::string *error) {
    hfs_test::BuilderOptions o;
    o.size = 8 << 20;
    o.journal_size = journaled ? 512 << 10 : 0;
    o.layout_seed = 7;
    hfs_test::ImageBuilder b(o);
    using hfs_test::ImageBuilder;
    const uint32_t folder = b.add_folder(ImageBuilder::kRoot, "d");
    for (uint32_t i = 0; i < files; i++) {
        const std::vector<uint32_t> fragments = i % 5 == 0 ? std::vector<uint32_t>(10, 1)
                                                : i >= 16  ? std::vector<uint32_t>(i % 3 + 1, 1)
                                                           : std::vector<uint32_t>{2, 1, 3};
        uint32_t blocks = 0;
        for (uint32_t f : fragments) blocks += f;
        b.add_file(i % 2 ? folder : ImageBuilder::kRoot, "f" + std::to_string(i),
                   hfs_test::pattern(size_t(blocks) * 4096 - 37 * i, 500 + i), fragments);
    }
    const std::string path = dir + "/aged.img";
    std::string data;
    if (!b.write(path, error)) return {};
    if (!hfs_test::read_file(path, &data)) {
        *error = "cannot read " + path;
        return {};
    }
    bytes_t image(data.begin(), data.end());
    if (journaled) {
        // As other systems often leave it: the journal to be initialised by
        // the first writer.
        JournalInfoBlock jib = hfs_test::image_journal_info(image.data());
        jib.flags |= kJIJournalNeedInitMask;
        hfs_test::put_image_journal_info(image.data(), jib);
    }
    return image;
}

// The engine's run as a defragment job over a recording device.
hfs_test::Recording recordRun(const Case &c, const bytes_t &initial, const std::string &image,
                              QStringList *messages) {
    hfs_test::Recording out;
    auto &defaults = JTUserDefaults::standardUserDefaults();
    for (const char *key : {"metadataCompactsBTrees", "metadataRebuildsBTrees"})
        defaults.setBoolForKey(c.trees, QString::fromLatin1(key));
    cache_ref provider = recording_provider_create(initial.size());
    recording_provider_state &rec = recording_provider(provider);
    rec.image = initial;
    rec.keep_write_data = true;
    {
        DiskControllerMessageLog log;
        log.keepExtentLines = false;
        *messages =
            runDefragmentOnDevice(provider, image, log, [&c](QVDiskController *controller) {
                return c.fullDefrag
                           ? std::shared_ptr<QVDefragEngine>(
                                 QVDefragEngine::engineWithDiskController<QVFullDefragEngine>(
                                     controller))
                           : QVDefragEngine::engineWithDiskController<QVAdvancedDefragEngine>(
                                 controller);
            }).messages;
    }
    for (const char *key : {"metadataCompactsBTrees", "metadataRebuildsBTrees"})
        defaults.removeObjectForKey(QString::fromLatin1(key));
    out.initial = initial;
    for (recorded_io &io : rec.snapshot_log())
        if (io.write) out.writes.push_back(std::move(io));
    out.flushes = rec.flush_points;
    out.syncs = rec.sync_points;
    out.final_image = rec.snapshot_image();
    cache_release(provider);
    return out;
}

int statesWanted() {
    const char *env = std::getenv("KORVANE_CRASH_STATES");
    const int n = env ? std::atoi(env) : 0;
    return n > 0 ? n : 6;
}

// The byte range of node `node` of the extents overflow tree as the volume
// header of `image` places it, {0, 0} when it lies outside the image.
std::pair<uint64_t, uint64_t> extentsNode(const bytes_t &image, uint32_t node) {
    const HFSPlusVolumeHeader vh = hfs_test::image_volume_header(image.data());
    const uint64_t bs = vh.blockSize;
    const HFSPlusExtentDescriptor &first = vh.extentsFile.extents[0];
    if (!bs || !first.blockCount || uint64_t(first.startBlock) * bs + 512 > image.size())
        return {0, 0};
    BTHeaderRec h{};
    bt_decode_header(image.data() + uint64_t(first.startBlock) * bs + BT_NODE_DESCRIPTOR_SIZE, &h);
    uint64_t offset = uint64_t(node) * h.nodeSize;
    for (const HFSPlusExtentDescriptor &e : vh.extentsFile.extents) {
        const uint64_t bytes = uint64_t(e.blockCount) * bs;
        if (offset < bytes) {
            const uint64_t at = uint64_t(e.startBlock) * bs + offset;
            if (offset + h.nodeSize > bytes || at + h.nodeSize > image.size()) return {0, 0};
            return {at, h.nodeSize};
        }
        offset -= bytes;
    }
    return {0, 0};
}

// The extents overflow tree's header record as `image` holds it.
BTHeaderRec extentsHeader(const bytes_t &image) {
    BTHeaderRec h{};
    const auto [at, size] = extentsNode(image, 0);
    if (size) bt_decode_header(image.data() + at + BT_NODE_DESCRIPTOR_SIZE, &h);
    return h;
}

// When a run empties the extents overflow tree, node 1 (its sole leaf and
// root) is erased only once a header that no longer names it is durable:
// at the last flush before each write that zeroes a node 1 in use, the
// header on disk names it neither as root nor as a leaf end. "" or the
// first write that erased it too early.
std::string nodeErasedAfterItsHeader(const hfs_test::Recording &r, int *erasures) {
    std::set<std::pair<uint64_t, uint64_t>> places;
    for (const bytes_t *image : {&r.initial, &r.final_image}) {
        const auto place = extentsNode(*image, 1);
        if (place.second) places.insert(place);
    }
    for (const recorded_io &w : r.writes) {
        for (const auto &[at, size] : places) {
            if (w.offset > at || w.offset + w.length < at + size) continue;
            const auto from = w.data.begin() + long(at - w.offset);
            if (std::any_of(from, from + long(size), [](uint8_t b) { return b != 0; })) continue;
            const bytes_t before = r.image_at(w.seq);
            if (extentsNode(before, 1) != std::make_pair(at, size)) continue;
            if (std::all_of(before.begin() + long(at), before.begin() + long(at + size),
                            [](uint8_t b) { return b == 0; }))
                continue;
            ++*erasures;
            uint64_t barrier = 0;
            for (const uint64_t f : r.flushes)
                if (f < w.seq) barrier = f;
            const BTHeaderRec h = extentsHeader(r.image_at(barrier ? barrier : 0));
            if (h.rootNode == 1 || h.firstLeafNode == 1 || h.lastLeafNode == 1)
                return "write " + std::to_string(w.seq) + " erases node 1 while the durable " +
                       "header names it (root " + std::to_string(h.rootNode) + ", depth " +
                       std::to_string(h.treeDepth) + ")";
        }
    }
    return "";
}

// Whether each B-tree file the volume header names holds a tree of its
// length: the header node at the file's first block counts as many nodes
// as the file holds. Checked after every write, in the order issued, that
// touches the volume header or a tree's header node (a prefix of the
// writes is what a cut leaves when the disk keeps their order): "" or the
// first write after which a tree's header disagrees with its file.
std::string treesFitTheirFiles(const hfs_test::Recording &r) {
    bytes_t image = r.initial;
    auto check = [&](uint64_t seq) -> std::string {
        const HFSPlusVolumeHeader vh = hfs_test::image_volume_header(image.data());
        for (const auto &[name, fork] :
             {std::pair{"extents", &vh.extentsFile}, std::pair{"catalog", &vh.catalogFile},
              std::pair{"attributes", &vh.attributesFile}}) {
            if (!fork->logicalSize || !fork->extents[0].blockCount) continue;
            const uint64_t at = uint64_t(fork->extents[0].startBlock) * vh.blockSize;
            if (at + 512 > image.size()) return "the " + std::string(name) + " file lies outside";
            BTHeaderRec h{};
            bt_decode_header(image.data() + at + BT_NODE_DESCRIPTOR_SIZE, &h);
            if (uint64_t(h.totalNodes) * h.nodeSize != fork->logicalSize)
                return "after write " + std::to_string(seq) + " the " + name + " file holds " +
                       std::to_string(fork->logicalSize) + " bytes and its tree " +
                       std::to_string(h.totalNodes) + " nodes of " + std::to_string(h.nodeSize);
        }
        return "";
    };
    for (const recorded_io &w : r.writes) {
        const HFSPlusVolumeHeader vh = hfs_test::image_volume_header(image.data());
        bool touches = w.offset < 1536 && w.offset + w.length > 1024;
        for (const HFSPlusForkData *fork : {&vh.extentsFile, &vh.catalogFile, &vh.attributesFile}) {
            const uint64_t at = uint64_t(fork->extents[0].startBlock) * vh.blockSize;
            touches =
                touches || (fork->logicalSize && w.offset < at + 512 && w.offset + w.length > at);
        }
        if (w.offset + w.length > image.size()) return "a write past the image";
        std::copy(w.data.begin(), w.data.end(), image.begin() + long(w.offset));
        if (!touches) continue;
        const std::string fault = check(w.seq);
        if (!fault.empty()) return fault;
    }
    return "";
}

// A state as the user's next start brings it back, judged: "" or the fault.
std::string judgeState(const bytes_t &state, bool journaled,
                       const std::map<std::string, std::string> &expected, bool tools,
                       const std::string &dir, int *repaired) {
    bytes_t opened = state;
    if (!journaled) {
        // Our checker's repair, on the image as a file.
        const std::string path = hfs_test::write_image(dir, state);
        if (path.empty()) return "cannot write the state";
        const hfs_test::ToolResult fsck = hfs_test::run_tool({KORVANE_FSCK_HFS, "-fy", path});
        if (fsck.status != 0 && fsck.status != 1)
            return "fsck_hfs -fy answered " + std::to_string(fsck.status) + ": " + fsck.out +
                   fsck.err;
        *repaired += fsck.status == 1;
        std::string data;
        if (!hfs_test::read_file(path, &data)) return "cannot read the repaired state";
        opened.assign(data.begin(), data.end());
    }
    // The writable open (on a journaled volume it replays the journal and
    // checks), our strict check, every file's bytes.
    bytes_t after;
    {
        hfs_test::MemoryVolume m(opened, "r+");
        if (!m.v) return "refused: " + hfs_test::last_message();
        if (hfs_check_volume(m.v, 0, 0) != 0) return "check: " + hfs_test::last_message();
        const auto now = hfs_test::files_of(m.v);
        for (const auto &[path, sha] : expected)
            if (!now.count(path))
                return path + " is missing";
            else if (now.at(path) != sha)
                return path + " reads other bytes";
        if (m.close() != 0) return "close: " + hfs_test::last_message();
        after.swap(m.image);
    }
    if (!tools) return "";
    std::vector<std::string> every;
    for (const auto &[path, sha] : expected) every.push_back(path);
    return hfs_test::judge_with_sleuthkit(after, expected, {}, every, dir);
}

void everyStateKeepsEveryFile(const Case &c) {
    diskBackend();
    QVRegisterDefragEngineDefaults();
    const bool tools =
        !hfs_test::find_tool("fls").empty() && !hfs_test::find_tool("tsk_recover").empty();
    if (!tools && hfs_test::tools_required()) FAIL() << "missing tool: fls";
    hfs_test::TempDir dir;
    std::string error;
    const bytes_t initial = agedVolume(c.journaled, c.files, dir.path(), &error);
    ASSERT_FALSE(initial.empty()) << error;
    const hfs_test::Baseline base = hfs_test::baseline_of(initial);
    ASSERT_EQ(base.expected.size(), c.files) << hfs_test::last_message();
    const std::string image = dir.path() + "/attached.img";
    ASSERT_FALSE(hfs_test::write_image(dir.path(), initial, "attached.img").empty());

    QStringList messages;
    const hfs_test::Recording r = recordRun(c, initial, image, &messages);
    ASSERT_TRUE(messages.contains("diskControllerDidFinish:")) << messages.join("\n").toStdString();
    ASSERT_FALSE(r.writes.empty());
    ASSERT_GE(r.flushes.size(), 4u);

    if (c.journaled) {
        // The journal was initialised, the run went through it, and the
        // close left it empty.
        const JournalInfoBlock jib = hfs_test::image_journal_info(r.final_image.data());
        EXPECT_EQ(jib.flags & kJIJournalNeedInitMask, 0u);
        uint64_t logged = 0;
        for (const recorded_io &w : r.writes)
            if (w.offset >= jib.offset + kJournalHeaderSize && w.offset < jib.offset + jib.size)
                logged += w.length;
        EXPECT_GT(logged, 0u);
        uint32_t endian = 0;
        std::memcpy(&endian, r.final_image.data() + jib.offset + 4, 4);
        journal_header h{};
        hfs_decode_journal_header(r.final_image.data() + jib.offset,
                                  endian == kJournalEndianSwapped, &h);
        EXPECT_EQ(h.magic, uint32_t(kJournalHeaderMagic));
        EXPECT_EQ(h.start, h.end);
    }

    // The extents tree empties as the run gathers every file: its node 1
    // goes only after the header that named it (on a journaled volume the
    // replay puts both back together, so the order in place is free).
    const BTHeaderRec before = extentsHeader(initial), after = extentsHeader(r.final_image);
    EXPECT_EQ(before.rootNode, 1u);
    EXPECT_EQ(after.rootNode, 0u) << "the run left records in the extents tree";
    int erasures = 0;
    if (!c.journaled) {
        EXPECT_EQ(nodeErasedAfterItsHeader(r, &erasures), "");
        EXPECT_GE(erasures, 1) << "the run never erased the emptied tree's node 1";
    }

    // No order of the run's writes leaves a tree file longer or shorter
    // than the tree its header node describes (a rebuilt tree's header
    // written short of its file, then named by the volume header).
    EXPECT_EQ(treesFitTheirFiles(r), "");

    const std::vector<hfs_test::CrashState> states =
        hfs_test::crash_states(r, statesWanted(), 0xC0DE + c.fullDefrag * 2 + c.journaled);
    const hfs_log_handler previous = hfs_set_log_handler([](const char *) {});
    int faults = 0, judged = 0, repaired = 0;
    auto one = [&](const std::string &what, const bytes_t &state) {
        ++judged;
        const std::string fault =
            judgeState(state, c.journaled, base.expected, tools, dir.path(), &repaired);
        if (!fault.empty() && faults++ < 6) ADD_FAILURE() << what << ": " << fault;
        if (!fault.empty() && std::getenv("KORVANE_CRASH_KEEP"))
            hfs_test::write_image(std::getenv("KORVANE_CRASH_KEEP"), state,
                                  std::string(c.name) + "-" + std::to_string(judged) + ".img");
        hfs_error_clear();
    };
    for (const hfs_test::CrashState &s : states) one(s.what, s.build());
    one("end", r.final_image);
    hfs_set_log_handler(previous);
    EXPECT_EQ(faults, 0);
    std::printf("[ crash    ] %s: %zu writes, %zu flushes, %zu syncs; %d erasures of the "
                "extents tree's node 1; %d states judged (%d repaired by fsck_hfs), %d faults\n",
                c.name, r.writes.size(), r.flushes.size(), r.syncs.size(), erasures, judged,
                repaired, faults);
}

class EngineRunCrash : public ::testing::TestWithParam<Case> {};

TEST_P(EngineRunCrash, EveryStateKeepsEveryFile) {
    everyStateKeepsEveryFile(GetParam());
}

const auto caseName = [](const auto &info) { return std::string(info.param.name); };

INSTANTIATE_TEST_SUITE_P(Runs, EngineRunCrash,
                         ::testing::Values(Case{"Optimize", false, false},
                                           Case{"FullDefrag", true, false},
                                           Case{"Optimize_journaled", false, true},
                                           Case{"FullDefrag_journaled", true, true},
                                           Case{"Optimize_rooms", false, false, 96},
                                           Case{"FullDefrag_trees", true, false, 16, true}),
                         caseName);

} // namespace
