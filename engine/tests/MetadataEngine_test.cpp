// "Metadata" as a defragment job: the zone it works out, the order it lays
// the volume's own files out in, the hot files it keeps and drops, the hard
// reservation limit, immovable and bad-block files in its way, and bad
// hot-files trees. Every image is judged afterwards by our check and the
// independent readers against the volume before.
#include "engine/testing/JobTestSupport.h"

#include "JTApp/JTUserDefaults.h"
#include "bench_volumes.h"
#include "block_fault_cache.h"
#include "fixture_support.h"
#include "hot_files_tree.h"
#include "image_builder.h"
#include "volume_checks.h"
#include "volume_manifest.h"
#include "volume_verifier.h"

#include "engine/engines/QVDefragEngine.h"
#include "engine/engines/QVMetadataDefragEngine.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_extent_moves.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_hotfiles.h"
#include "libhfs/hfs_journal.h"
#include "libhfs/hfs_metadata_zone.h"
#include "libhfs/hfs_paths.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <algorithm>
#include <cstdio>
#include <set>
#include <unistd.h>

using namespace engine_test;
using engine_bench::OpenImage;

namespace {

// A controller whose device can fail reads of chosen blocks.
class FaultController : public JobController {
  public:
    std::string image;
    engine_bench::BlockFaults *faults = nullptr;

  protected:
    cache_ref deviceCacheForDescriptor(int fd, bool forWriting, const JTDiskPtr &disk) override {
        if (!faults) return QVDiskController::deviceCacheForDescriptor(fd, forWriting, disk);
        ::close(fd);
        return engine_bench::block_fault_cache_create(image, forWriting, faults);
    }
};

const char *const kText = "diskController:operationText: ";
const char *const kProgress = "diskController:progress: ";

class MetadataEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        diskBackend();
        controller = std::make_unique<FaultController>();
        controller->setDelegate(&log);
        log.keepExtentLines = false;
        controller->setClassifier(benchClassSet());
        engine = QVDefragEngine::engineWithDiskController<QVMetadataDefragEngine>(controller.get());
        controller->setDefragmenter(engine);
        image = dir.path() + "/v.img";
    }
    void TearDown() override {
        controller.reset();
        auto &defaults = JTUserDefaults::standardUserDefaults();
        for (const char *key : {"metadataReservationsAreHardLimits", "metadataCompactsBTrees",
                                "metadataRebuildsBTrees"})
            defaults.removeObjectForKey(QString::fromLatin1(key));
    }

    void writeBench(const std::string &name, uint32_t seed = 1) {
        std::string error;
        ASSERT_TRUE(engine_bench::write_bench_volume(name, seed, image, &error)) << error;
    }
    // Runs one job on the image; true when it finished.
    bool defragment(const QVariantMap &script = {}) {
        log.clear();
        controller->image = image;
        if (!script.isEmpty()) engine->setScriptingParameters(script);
        const QString disk = attachImage(image, false, &log);
        runDefragment(*controller, disk, !script.isEmpty());
        return log.names().contains("diskControllerDidFinish:");
    }
    // The job's own lines: the compression summary reports on its own
    // thread, at any time.
    QStringList lines(const char *prefix) const {
        QStringList out;
        for (const auto &l : log.lines())
            if (l.thread != kCompressionThread && l.text.startsWith(QLatin1String(prefix)))
                out << l.text.mid(int(strlen(prefix)));
        return out;
    }
    // The engine's texts, from its first on.
    QStringList texts() const {
        QStringList all = lines(kText);
        const qsizetype first = all.indexOf(QStringLiteral("Defragmenting"));
        return first < 0 ? QStringList() : all.mid(first);
    }
    // The engine's progress, from its first text on: reading the extents
    // before it reports its own, from 0 to 100.
    QStringList progressTexts() const {
        QStringList out;
        bool engine = false;
        for (const auto &l : log.lines()) {
            if (l.thread == kCompressionThread) continue;
            engine = engine || l.text == QLatin1String(kText) + QStringLiteral("Defragmenting");
            if (engine && l.text.startsWith(QLatin1String(kProgress)))
                out << l.text.mid(int(strlen(kProgress)));
        }
        return out;
    }
    std::vector<double> progress() const {
        std::vector<double> out;
        for (const QString &p : progressTexts()) out.push_back(p.toDouble());
        return out;
    }
    // Sound, and holding what it held before.
    void expectSound(const engine_bench::Baseline &before) {
        engine_bench::Verdict v = engine_bench::verify_image(image, before.manifest, before.tools);
        EXPECT_TRUE(v.ok()) << v.text();
    }

    hfs_test::TempDir dir;
    std::string image;
    DiskControllerMessageLog log;
    std::unique_ptr<FaultController> controller;
    std::shared_ptr<QVMetadataDefragEngine> engine;
};

HFSPlusExtentDescriptor only(HFSFile *file) {
    HFSPlusExtentDescriptor e[2] = {};
    uint32_t n = 2;
    if (!file || hfs_extents(file, HFSDataFork, e, &n) != 0 || n != 1) return {0, 0};
    return e[0];
}

// Where the data fork of each layout item lies: one extent, or {0, 0}.
struct Placed {
    std::string what;
    HFSPlusExtentDescriptor extent;
};

std::string layoutText(const std::vector<Placed> &placed) {
    std::string s;
    for (const auto &p : placed)
        s += p.what + " " + std::to_string(p.extent.startBlock) + "+" +
             std::to_string(p.extent.blockCount) + "\n";
    return s;
}

// The volume's own files and the named files, in the engine's order.
std::vector<Placed> layout(HFSVolume *v, const engine_bench::VolumeManifest &m,
                           const std::vector<std::string> &paths) {
    auto named = [&](const std::string &path) -> HFSPlusExtentDescriptor {
        const engine_bench::ItemManifest *item = m.find(path);
        if (!item || item->data.extents.size() != 1) return {0, 0};
        return item->data.extents[0];
    };
    std::vector<Placed> out{{"allocation", only(hfs_system_file(v, HFS_SYS_ALLOCATION))}};
    if (m.find("/.journal")) {
        out.push_back({"/.journal_info_block", named("/.journal_info_block")});
        out.push_back({"/.journal", named("/.journal")});
    }
    out.push_back({"extents", only(hfs_system_file(v, HFS_SYS_EXTENTS))});
    if (hfs_file_fork(hfs_system_file(v, HFS_SYS_ATTRIBUTES), HFSDataFork)->totalBlocks)
        out.push_back({"attributes", only(hfs_system_file(v, HFS_SYS_ATTRIBUTES))});
    out.push_back({"catalog", only(hfs_system_file(v, HFS_SYS_CATALOG))});
    for (const auto &p : paths) out.push_back({p, named(p)});
    return out;
}

// Each item in one extent, each starting where the one before ended (or
// its reservation did).
std::string contiguousFrom(const std::vector<Placed> &placed, uint32_t start,
                           const uint32_t zone[6], uint32_t *end) {
    uint32_t at = start;
    for (const auto &p : placed) {
        if (p.extent.blockCount == 0) return p.what + " is not one extent\n" + layoutText(placed);
        if (p.extent.startBlock != at)
            return p.what + " starts at " + std::to_string(p.extent.startBlock) + ", not " +
                   std::to_string(at) + "\n" + layoutText(placed);
        uint32_t room = p.extent.blockCount;
        if (p.what == "attributes") room = std::max(room, zone[HFS_ZONE_ATTRIBUTES_RESERVE]);
        if (p.what == "catalog") room = std::max(room, zone[HFS_ZONE_CATALOG_RESERVE]);
        at += room;
    }
    *end = at;
    return "";
}

bool blocksFree(HFSVolume *v, uint32_t start, uint32_t end) {
    if (end <= start) return true;
    const HFSPlusExtentDescriptor run{start, end - start};
    return hfs_extent_is_free(v, &run) == 0;
}

// The "zone" volume with "/hot/big.bin" filled with bytes to its last
// allocated block: more than the room the hot files find, and, unlike the
// bench volume's allocation past its end (freed by the first writable close
// when the engine clears the zone), still that big when its record is read.
void fillBigHotFile(const std::string &image) {
    OpenImage open(image, "r+");
    ASSERT_TRUE(open.volume()) << open.error();
    HFSFile *big = hfs_open_with_path(open.volume(), "/hot/big.bin", "r+");
    ASSERT_TRUE(big);
    const uint32_t block = hfs_block_size(open.volume());
    ASSERT_EQ(hfs_file_fork(big, HFSDataFork)->totalBlocks, engine_bench::kZoneTooBigBlocks);
    const uint64_t bytes = uint64_t(engine_bench::kZoneTooBigBlocks) * block;
    const std::string chunk = hfs_test::pattern(1 << 20, 7);
    for (uint64_t at = 0; at < bytes; at += chunk.size()) {
        const uint64_t n = std::min<uint64_t>(chunk.size(), bytes - at);
        ASSERT_EQ(hfs_write(big, HFSDataFork, int64_t(at), chunk.data(), n), int64_t(n));
    }
    hfs_close(big);
    ASSERT_EQ(open.close(), 0);
}

TEST_F(MetadataEngine, ZoneVolumeLaysOutMetadataAndHotFilesInOrder) {
    writeBench("zone");
    fillBigHotFile(image);
    {
        // The hot files find at most the hot-file area behind the
        // metadata: big.bin is bigger.
        OpenImage open(image, "r");
        ASSERT_TRUE(open.volume()) << open.error();
        uint32_t zone[6];
        hfs_get_metadata_zone(open.volume(), zone);
        ASSERT_GT(engine_bench::kZoneTooBigBlocks, zone[HFS_ZONE_HOTFILE_SIZE]);
    }
    const auto before = engine_bench::take_baseline(image);
    ASSERT_TRUE(before.error.empty()) << before.error;
    ASSERT_TRUE(defragment()) << mainMessages(log).join("\n").toStdString();

    // The table's texts in order, then the two endings.
    EXPECT_EQ(texts(), (QStringList{"Defragmenting", "Defragmenting (Allocation file)",
                                    "Defragmenting (Journal info)", "Defragmenting (Journal)",
                                    "Defragmenting (Extents file)",
                                    "Defragmenting (Attributes file)", "Defragmenting (Catalog)",
                                    "Defragmenting (User quotas)", "Defragmenting (Group quotas)",
                                    "Defragmenting (Hot files B-Tree)", "Defragmenting (Hot files)",
                                    "Removing excess hot files", "Tidying metadata zone"}));
    const std::vector<double> p = progress();
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p.back(), 100.0);
    double last = -1;
    for (double value : p)
        if (value >= 0 && value < 100) {
            EXPECT_GE(value, last);
            last = value;
        }

    expectSound(before);
    {
        OpenImage open(image, "r");
        ASSERT_TRUE(open.volume()) << open.error();
        HFSVolume *v = open.volume();
        uint32_t zone[6];
        hfs_get_metadata_zone(v, zone);
        const uint32_t zoneEnd = zone[HFS_ZONE_START] + zone[HFS_ZONE_END];
        const engine_bench::VolumeManifest m = engine_bench::take_manifest(v);
        const std::vector<std::string> inZone = {
            "/.quota.user", "/.quota.group", "/.hotfiles.btree", "/hot/h0", "/hot/h1", "/hot/h2"};
        uint32_t cursor = 0;
        EXPECT_EQ(contiguousFrom(layout(v, m, inZone), 1, zone, &cursor), "");
        // The reservations behind the trees are free, and so is the rest.
        const HFSPlusExtentDescriptor attributes = only(hfs_system_file(v, HFS_SYS_ATTRIBUTES));
        const HFSPlusExtentDescriptor catalog = only(hfs_system_file(v, HFS_SYS_CATALOG));
        EXPECT_TRUE(blocksFree(v, attributes.startBlock + attributes.blockCount,
                               attributes.startBlock + zone[HFS_ZONE_ATTRIBUTES_RESERVE]));
        EXPECT_TRUE(blocksFree(v, catalog.startBlock + catalog.blockCount,
                               catalog.startBlock + zone[HFS_ZONE_CATALOG_RESERVE]));
        EXPECT_TRUE(blocksFree(v, cursor, zoneEnd)) << cursor << " " << zoneEnd;
        std::set<std::string> allowed(inZone.begin(), inZone.end());
        allowed.insert({"/.journal_info_block", "/.journal"});
        EXPECT_EQ(engine_bench::only_listed_in_zone(v, m, allowed), "");

        // Hottest first; big.bin did not fit and keeps its record, the
        // cooler files and the missing ones lose theirs.
        for (const auto &hot : engine_bench::zone_hot_files()) {
            const engine_bench::ItemManifest *item = m.find(hot.path);
            ASSERT_TRUE(item) << hot.path;
            const bool kept = hot.temperature >= 400;
            uint32_t temperature = 0;
            EXPECT_EQ(hfs_hotfile_get_temperature(v, item->cnid, false, &temperature) == 0, kept)
                << hot.path;
            if (kept) {
                EXPECT_EQ(temperature, hot.temperature) << hot.path;
            }
            if (hot.rsrc_temperature) {
                EXPECT_EQ(hfs_hotfile_get_temperature(v, item->cnid, true, &temperature), 0);
                EXPECT_EQ(temperature, hot.rsrc_temperature);
            }
        }
        for (uint32_t cnid : engine_bench::zone_missing_cnids()) {
            uint32_t temperature = 0;
            EXPECT_NE(hfs_hotfile_get_temperature(v, cnid, false, &temperature), 0) << cnid;
        }
    }
    // Missing files' records went silently (error 83 is not logged).
    for (const QString &line : lines("diskController:didLog:withLevel: "))
        EXPECT_FALSE(line.contains("hot file B-Tree")) << line.toStdString();
    // Writable again with an empty journal.
    OpenImage again(image, "r+");
    ASSERT_TRUE(again.volume()) << again.error();
    hfs_journal_header header;
    ASSERT_TRUE(hfs_journal_get_header(again.volume(), &header));
    EXPECT_EQ(header.start, header.end);
    EXPECT_EQ(again.close(), 0);
}

// A small journaled volume (no zone of the library's) with the named
// one-block files; `fragmented` gets three extents.
void writeSmall(const std::string &path, const std::vector<std::string> &files,
                uint32_t journal = 512 << 10) {
    hfs_test::BuilderOptions o;
    o.size = 32 << 20;
    o.journal_size = journal;
    hfs_test::ImageBuilder b(o);
    uint32_t locked = b.add_folder(hfs_test::ImageBuilder::kRoot, "locked");
    for (size_t i = 0; i < files.size(); i++) {
        const std::string &f = files[i];
        if (f.rfind("/locked/", 0) == 0)
            b.add_file(locked, f.substr(8), hfs_test::pattern(4096, uint32_t(i + 1)));
        else
            b.add_file(hfs_test::ImageBuilder::kRoot, f.substr(1),
                       hfs_test::pattern(f.find("quota") != std::string::npos ? 3 * 4096 : 4096,
                                         uint32_t(i + 1)),
                       f.find("quota") != std::string::npos ? std::vector<uint32_t>{1, 2}
                                                            : std::vector<uint32_t>{});
    }
    for (int i = 0; i < 20; i++)
        b.add_file(hfs_test::ImageBuilder::kRoot, "f" + std::to_string(i),
                   hfs_test::pattern(5 * 4096 + 100, uint32_t(50 + i)), {2, 2, 2});
    std::string error;
    ASSERT_TRUE(b.write(path, &error)) << error;
}

// Z' and L' as worked out without a zone: from block 1, the system files,
// the journal rounded up to blocks and one more block.
void zoneWithoutLibraryZone(const std::string &path, uint32_t *start, uint32_t *length) {
    OpenImage open(path, "r");
    ASSERT_TRUE(open.volume()) << open.error();
    HFSVolume *v = open.volume();
    uint32_t zone[6];
    hfs_get_metadata_zone(v, zone);
    ASSERT_EQ(zone[HFS_ZONE_END], 0u);
    uint32_t blocks = 1;
    for (unsigned f : {HFS_SYS_ALLOCATION, HFS_SYS_EXTENTS, HFS_SYS_CATALOG, HFS_SYS_ATTRIBUTES,
                       HFS_SYS_STARTUP})
        blocks += hfs_file_fork(hfs_system_file(v, f), HFSDataFork)->totalBlocks;
    const engine_bench::VolumeManifest m = engine_bench::take_manifest(v);
    ASSERT_TRUE(m.find("/.journal"));
    blocks +=
        uint32_t((m.find("/.journal")->data.size + hfs_block_size(v) - 1) / hfs_block_size(v));
    *start = 1;
    *length = blocks;
}

// Moves the volume's own file that holds `block` (the builder packs them
// from block 1 on) to the first free run that fits.
void moveOwnFileAway(const std::string &path, uint32_t block) {
    OpenImage open(path, "r+");
    ASSERT_TRUE(open.volume()) << open.error();
    HFSVolume *v = open.volume();
    HFSFile *journal = hfs_open_with_name(v, kHFSRootFolderID, ".journal", "r+");
    ASSERT_TRUE(journal) << hfs_test::last_message();
    bool moved = false;
    for (HFSFile *file : {hfs_system_file(v, HFS_SYS_EXTENTS), hfs_system_file(v, HFS_SYS_CATALOG),
                          hfs_system_file(v, HFS_SYS_ATTRIBUTES), journal}) {
        for (const HFSPlusExtentDescriptor &from : hfs_test::extents_of(file, HFSDataFork)) {
            if (moved || block < from.startBlock || block - from.startBlock >= from.blockCount)
                continue;
            HFSPlusExtentDescriptor to{0, from.blockCount};
            moved =
                hfs_allocate_contiguous(v, &to, false) == 0 && hfs_mark_allocated(v, &to) == 0 &&
                hfs_move_extent(file, HFSDataFork, nullptr, &from, &to, 0, nullptr, nullptr) == 0 &&
                hfs_release(v, &from) == 0;
            EXPECT_TRUE(moved) << hfs_test::last_message();
        }
    }
    hfs_close(journal);
    // Or a user file the builder put behind them.
    const engine_bench::VolumeManifest m = engine_bench::take_manifest(v);
    for (const auto &[cnid, item] : m.items)
        for (const HFSPlusExtentDescriptor &from : item.data.extents) {
            if (moved || block < from.startBlock || block - from.startBlock >= from.blockCount)
                continue;
            HFSFile *file = hfs_open_with_cnid(v, cnid, "r+");
            HFSPlusExtentDescriptor to{0, from.blockCount};
            moved =
                file && hfs_allocate_contiguous(v, &to, false) == 0 &&
                hfs_mark_allocated(v, &to) == 0 &&
                hfs_move_extent(file, HFSDataFork, nullptr, &from, &to, 0, nullptr, nullptr) == 0 &&
                hfs_release(v, &from) == 0;
            hfs_close(file);
            EXPECT_TRUE(moved) << item.paths.front() << ": " << hfs_test::last_message();
        }
    ASSERT_TRUE(moved) << "nothing moved from block " << block;
    ASSERT_EQ(open.close(), 0) << hfs_test::last_message();
}

// "/hot/big.bin" on the bench volume holds two blocks of bytes in an
// allocation of kZoneTooBigBlocks, in the zone's way. The blocks past its
// end go when the file closes, so clearing the zone frees them first
// rather than copying them out of the zone: the whole run writes less than
// that allocation (it copied every block of it before).
TEST_F(MetadataEngine, ClearingTheZoneFreesBlocksPastAFilesEndInsteadOfCopyingThem) {
    writeBench("zone");
    uint32_t block = 0;
    {
        OpenImage open(image, "r");
        ASSERT_TRUE(open.volume()) << open.error();
        block = hfs_block_size(open.volume());
        HFSFile *big = hfs_open_with_path(open.volume(), "/hot/big.bin", "r");
        ASSERT_TRUE(big);
        EXPECT_EQ(hfs_file_fork(big, HFSDataFork)->totalBlocks, engine_bench::kZoneTooBigBlocks);
        hfs_close(big);
    }
    const auto before = engine_bench::take_baseline(image);
    ASSERT_TRUE(before.error.empty()) << before.error;
    engine_bench::BlockFaults counts;
    controller->faults = &counts;
    ASSERT_TRUE(defragment()) << mainMessages(log).join("\n").toStdString();
    controller->faults = nullptr;
    EXPECT_LT(counts.written(), uint64_t(engine_bench::kZoneTooBigBlocks) * block / 2);
    expectSound(before);
    OpenImage open(image, "r");
    ASSERT_TRUE(open.volume()) << open.error();
    HFSFile *big = hfs_open_with_path(open.volume(), "/hot/big.bin", "r");
    ASSERT_TRUE(big);
    EXPECT_EQ(hfs_file_fork(big, HFSDataFork)->totalBlocks, 2u);
    hfs_close(big);
}

TEST_F(MetadataEngine, WithoutAZoneTheSystemFilesAndJournalMakeTheZone) {
    writeSmall(image, {"/in", "/out"});
    uint32_t Z = 0, L = 0;
    zoneWithoutLibraryZone(image, &Z, &L);
    // One foreign block on the zone's last block, one on the first behind
    // it; the file the builder put there goes out of the zone.
    moveOwnFileAway(image, Z + L - 1);
    if (HasFatalFailure()) return;
    std::string error;
    ASSERT_TRUE(engine_bench::place_extent(image, "/in", 0, Z + L - 1, &error)) << error;
    ASSERT_TRUE(engine_bench::place_extent(image, "/out", 0, Z + L, &error)) << error;
    const auto before = engine_bench::take_baseline(image);
    ASSERT_TRUE(defragment()) << mainMessages(log).join("\n").toStdString();
    expectSound(before);

    OpenImage open(image, "r");
    ASSERT_TRUE(open.volume());
    HFSVolume *v = open.volume();
    const engine_bench::VolumeManifest m = engine_bench::take_manifest(v);
    const uint32_t none[6] = {};
    uint32_t end = 0;
    const std::vector<Placed> placed = layout(v, m, {});
    EXPECT_EQ(contiguousFrom(placed, 1, none, &end), "");
    // The journal info block is the one block more: the zone is exactly full.
    EXPECT_EQ(end, Z + L);
    EXPECT_GE(m.find("/in")->data.extents.at(0).startBlock, Z + L);
    EXPECT_EQ(m.find("/out")->data.extents.at(0).startBlock, Z + L);

    // Progress is the cursor's place in the zone, reported before each step
    // that moved it by a tenth of a percent.
    QStringList expected{"0.0", "0.0"};
    for (size_t i = 0; i + 1 < placed.size(); i++)
        expected << QString::number((placed[i + 1].extent.startBlock - Z) * 100.0 / L, 'f', 1);
    expected << "100.0";
    EXPECT_EQ(progressTexts(), expected);
    EXPECT_EQ(texts(), (QStringList{"Defragmenting", "Defragmenting (Allocation file)",
                                    "Defragmenting (Journal info)", "Defragmenting (Journal)",
                                    "Defragmenting (Extents file)",
                                    "Defragmenting (Attributes file)", "Defragmenting (Catalog)"}));
}

// The journal one block behind its place (as a volume of small blocks
// leaves it): only the block before it is cleared, instead of the journal
// meeting itself as the immovable file in the way and going behind itself.
// It passes through free space on its way: copied straight over itself, it
// would overwrite blocks its record on the disk still names.
TEST_F(MetadataEngine, AJournalOverlappingItsPlaceSlidesOntoIt) {
    writeSmall(image, {});
    ASSERT_TRUE(defragment()) << mainMessages(log).join("\n").toStdString();
    HFSPlusExtentDescriptor journal{};
    {
        OpenImage open(image, "r");
        ASSERT_TRUE(open.volume()) << open.error();
        const engine_bench::VolumeManifest m = engine_bench::take_manifest(open.volume());
        ASSERT_TRUE(m.find("/.journal"));
        ASSERT_EQ(m.find("/.journal")->data.extents.size(), 1u);
        journal = m.find("/.journal")->data.extents[0];
    }
    // The extents file behind it goes elsewhere, then the journal too, and
    // back to one block behind its place.
    moveOwnFileAway(image, journal.startBlock + journal.blockCount);
    moveOwnFileAway(image, journal.startBlock);
    if (HasFatalFailure()) return;
    std::string error;
    ASSERT_TRUE(engine_bench::place_extent(image, "/.journal", 0, journal.startBlock + 1, &error))
        << error;
    const auto before = engine_bench::take_baseline(image);
    ASSERT_TRUE(defragment()) << mainMessages(log).join("\n").toStdString();
    expectSound(before);
    const QStringList moved = lines("diskController:defragMovedExtent:fromBlock: ");
    const QStringList away =
        moved.filter(QRegularExpression(QStringLiteral(" %1$").arg(journal.startBlock + 1)));
    ASSERT_EQ(away.size(), 1) << away.join("\n").toStdString();
    const uint32_t aside = away[0].section(' ', 0, 0).toUInt();
    // Clear of both places.
    EXPECT_TRUE(aside + journal.blockCount <= journal.startBlock ||
                aside >= journal.startBlock + 1 + journal.blockCount)
        << aside;
    EXPECT_EQ(moved.filter(QRegularExpression(QStringLiteral(" %1$").arg(aside))),
              QStringList{QStringLiteral("%1 %2").arg(journal.startBlock).arg(aside)});
    OpenImage open(image, "r");
    ASSERT_TRUE(open.volume());
    HFSVolume *v = open.volume();
    const engine_bench::VolumeManifest m = engine_bench::take_manifest(v);
    const uint32_t none[6] = {};
    uint32_t end = 0;
    EXPECT_EQ(contiguousFrom(layout(v, m, {}), 1, none, &end), "");
}

// With 2% free, the room the zone's files need cannot be cleared: what is
// in the way does not fit outside the zone. The run stops for want of
// space before it splits any file to fill the last holes.
TEST_F(MetadataEngine, ARoomTheFreeSpaceCannotTakeEndsTheRunBeforeSplittingFiles) {
    writeBench("tight");
    const auto before = engine_bench::take_baseline(image);
    ASSERT_TRUE(before.error.empty()) << before.error;
    auto fragmented = [](const engine_bench::VolumeManifest &m) {
        uint32_t n = 0;
        for (const auto &[cnid, item] : m.items)
            n += item.data.extents.size() > 1 ? 1 : 0, n += item.rsrc.extents.size() > 1 ? 1 : 0;
        return n;
    };
    const bool finished = defragment();
    const QStringList messages = mainMessages(log);
    if (!finished) {
        QStringList failures;
        for (const auto &l : log.lines())
            if (l.text.startsWith(QLatin1String("diskControllerFailedToDefragment:")))
                failures << l.text;
        ASSERT_EQ(failures.size(), 1) << messages.join("\n").toStdString();
        EXPECT_TRUE(failures[0].contains(QStringLiteral(" code=5 "))) << failures[0].toStdString();
    }
    expectSound(before);
    OpenImage open(image, "r");
    ASSERT_TRUE(open.volume());
    EXPECT_LE(fragmented(engine_bench::take_manifest(open.volume())), fragmented(before.manifest));
}

TEST_F(MetadataEngine, LegacyHFSStartsAtTheExtentsFileAtBlockZero) {
    if (hfs_test::find_tool("hformat").empty() && !hfs_test::tools_required())
        GTEST_SKIP() << "hfsutils missing";
    writeBench("legacy", 2);
    const auto before = engine_bench::take_baseline(image);
    ASSERT_TRUE(before.error.empty()) << before.error;
    ASSERT_TRUE(defragment()) << mainMessages(log).join("\n").toStdString();
    const QStringList t = texts();
    ASSERT_GE(t.size(), 3);
    EXPECT_EQ(t.mid(0, 3), (QStringList{"Defragmenting", "Defragmenting (Extents file)",
                                        "Defragmenting (Catalog)"}));
    EXPECT_TRUE(t.size() == 3 || t.mid(3) == QStringList{"Tidying metadata zone"})
        << t.join(", ").toStdString();
    // The first place the engine works at is block 0.
    const QStringList at = lines("diskControllerWillDefragAt: ");
    ASSERT_FALSE(at.isEmpty());
    EXPECT_EQ(at.first(), "0");
    expectSound(before);
    OpenImage open(image, "r");
    ASSERT_TRUE(open.volume());
    const HFSPlusExtentDescriptor extents = only(hfs_system_file(open.volume(), HFS_SYS_EXTENTS));
    const HFSPlusExtentDescriptor catalog = only(hfs_system_file(open.volume(), HFS_SYS_CATALOG));
    EXPECT_EQ(extents.startBlock, 0u);
    EXPECT_EQ(catalog.startBlock, extents.blockCount);
}

// A legacy HFS run ends, finished or failed with a message, and the volume
// stays sound.
TEST_F(MetadataEngine, LegacyHFSRunEnds) {
    if (hfs_test::find_tool("hformat").empty() && !hfs_test::tools_required())
        GTEST_SKIP() << "hfsutils missing";
    writeBench("legacy", 2);
    const auto before = engine_bench::take_baseline(image);
    ASSERT_TRUE(before.error.empty()) << before.error;
    if (!defragment()) {
        EXPECT_TRUE(log.names().contains("diskControllerDefragmentationDidFail:"));
        EXPECT_FALSE(mainMessages(log).isEmpty());
    }
    expectSound(before);
}

// A file in the zone that cannot be moved: locked by its class, or holding
// a bad block. The engine goes on behind it.
TEST_F(MetadataEngine, ImmovableAndBadBlockFilesInTheZoneAreStepPast) {
    for (const std::string path : {"/locked/pin", "/bad"}) {
        SCOPED_TRACE(path);
        writeSmall(image, {path});
        uint32_t Z = 0, L = 0;
        zoneWithoutLibraryZone(image, &Z, &L);
        // Where the catalog will be wanted: before the zone's end.
        const uint32_t at = Z + L - 3;
        std::string error;
        ASSERT_TRUE(engine_bench::place_extent(image, path, 0, at, &error)) << error;
        const auto before = engine_bench::take_baseline(image);
        engine_bench::BlockFaults faults;
        if (path == "/bad") {
            faults.fail_reads(at);
            controller->faults = &faults;
        }
        ASSERT_TRUE(defragment()) << mainMessages(log).join("\n").toStdString();
        controller->faults = nullptr;
        expectSound(before);
        OpenImage open(image, "r");
        ASSERT_TRUE(open.volume());
        const engine_bench::VolumeManifest m = engine_bench::take_manifest(open.volume());
        EXPECT_EQ(m.find(path)->data.extents.at(0).startBlock, at);
        // Whatever went behind it starts after it.
        const HFSPlusExtentDescriptor catalog =
            only(hfs_system_file(open.volume(), HFS_SYS_CATALOG));
        EXPECT_NE(catalog.blockCount, 0u);
        EXPECT_TRUE(catalog.startBlock + catalog.blockCount <= at || catalog.startBlock > at);
    }
}

TEST_F(MetadataEngine, BadBlockInAMetadataFileLeavesItsRestAndGoesOn) {
    writeSmall(image, {"/.quota.user"});
    const auto before = engine_bench::take_baseline(image);
    // The second of the quota file's two extents cannot be read.
    const HFSPlusExtentDescriptor second = before.manifest.find("/.quota.user")->data.extents.at(1);
    engine_bench::BlockFaults faults;
    faults.fail_reads(second.startBlock);
    controller->faults = &faults;
    ASSERT_TRUE(defragment()) << mainMessages(log).join("\n").toStdString();
    controller->faults = nullptr;
    // The warning names the file by its path, once.
    const QString warning =
        QStringLiteral("The file /.quota.user (CNID %1) cannot be defragmented due to a hardware "
                       "fault (probably a bad block).")
            .arg(before.manifest.find("/.quota.user")->cnid);
    int warned = 0;
    for (const QString &l : lines("diskController:didLog:withLevel: "))
        warned += l.contains(warning);
    EXPECT_EQ(warned, 1) << lines("diskController:didLog:withLevel: ").join("\n").toStdString();
    EXPECT_TRUE(texts().contains("Defragmenting (User quotas)"));
    expectSound(before);
    OpenImage open(image, "r");
    const engine_bench::VolumeManifest m = engine_bench::take_manifest(open.volume());
    const auto &extents = m.find("/.quota.user")->data.extents;
    ASSERT_EQ(extents.size(), 2u);
    EXPECT_EQ(extents[1].startBlock, second.startBlock);
}

// A 10 GiB journaled volume of 512-byte blocks whose catalog is larger
// than the zone keeps for it: the catalog's clump is one node, and the
// journal's size is chosen so that the zone's rounding leaves the catalog
// little slack.
void writeCatalogOverReserve(const std::string &path, uint32_t *reserve) {
    hfs_test::BuilderOptions o;
    o.size = 10ull << 30;
    o.block_size = 512;
    auto build = [&](uint64_t journal) {
        o.journal_size = journal;
        hfs_test::ImageBuilder b(o);
        for (int i = 0; i < 300; i++)
            b.add_file(hfs_test::ImageBuilder::kRoot,
                       "a-file-with-a-long-name-to-fill-catalog-nodes-" + std::to_string(i),
                       hfs_test::pattern(700, uint32_t(i + 1)));
        std::string error;
        EXPECT_TRUE(b.write(path, &error)) << error;
        // The catalog's clump: one node, in both headers.
        const uint8_t clump[4] = {0, 0, 0x10, 0};
        FILE *f = std::fopen(path.c_str(), "r+b");
        ASSERT_TRUE(f);
        for (uint64_t header : {uint64_t(1024), o.size - 1024}) {
            ASSERT_EQ(fseeko(f, off_t(header + 0x110 + 8), SEEK_SET), 0);
            ASSERT_EQ(std::fwrite(clump, 1, 4, f), 4u);
        }
        std::fclose(f);
    };
    build(8 << 20);
    OpenImage first(path, "r");
    ASSERT_TRUE(first.volume()) << first.error();
    HFSVolume *v = first.volume();
    auto blocksOf = [&](unsigned f) {
        return hfs_file_fork(hfs_system_file(v, f), HFSDataFork)->totalBlocks;
    };
    const uint32_t catalogBlocks = blocksOf(HFS_SYS_CATALOG);
    hfs_zone_input in{};
    in.blocks = hfs_total_blocks(v);
    in.block_size = 512;
    in.hfs_plus = true;
    in.journal_open = true;
    in.allocation_blocks = blocksOf(HFS_SYS_ALLOCATION);
    in.extents_blocks = blocksOf(HFS_SYS_EXTENTS);
    in.attributes_blocks = blocksOf(HFS_SYS_ATTRIBUTES);
    in.attributes_clump =
        hfs_file_fork(hfs_system_file(v, HFS_SYS_ATTRIBUTES), HFSDataFork)->clumpSize;
    in.catalog_clump = 4096;
    in.catalog_node_size = 4096;
    uint64_t journal = 0;
    for (uint64_t j = 8 << 20; j < (12 << 20) && !journal; j += 4096) {
        in.journal_bytes = j;
        uint32_t zone[6];
        hfs_metadata_zone_for(in, zone);
        if (zone[HFS_ZONE_CATALOG_RESERVE] + 64 <= catalogBlocks) journal = j;
    }
    first.close();
    ASSERT_NE(journal, 0u) << "catalog of " << catalogBlocks << " blocks";
    build(journal);
    OpenImage open(path, "r");
    ASSERT_TRUE(open.volume());
    uint32_t zone[6];
    hfs_get_metadata_zone(open.volume(), zone);
    *reserve = zone[HFS_ZONE_CATALOG_RESERVE];
    ASSERT_GT(*reserve, 0u);
    ASSERT_LT(*reserve, catalogBlocks);
}

TEST_F(MetadataEngine, HardLimitsCutTheCatalogAtItsReservation) {
    uint32_t reserve = 0;
    writeCatalogOverReserve(image, &reserve);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(engine_bench::copy_image(image, dir.path() + "/pristine.img"));
    const auto before = engine_bench::take_baseline(image);
    for (bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "hard" : "soft");
        ASSERT_TRUE(engine_bench::copy_image(dir.path() + "/pristine.img", image));
        JTUserDefaults::standardUserDefaults().setBoolForKey(
            hard, QStringLiteral("metadataReservationsAreHardLimits"));
        ASSERT_TRUE(defragment()) << mainMessages(log).join("\n").toStdString();
        expectSound(before);
        OpenImage open(image, "r");
        HFSVolume *v = open.volume();
        ASSERT_TRUE(v);
        uint32_t zone[6];
        hfs_get_metadata_zone(v, zone);
        HFSPlusExtentDescriptor e[4] = {};
        uint32_t n = 4;
        ASSERT_EQ(hfs_extents(hfs_system_file(v, HFS_SYS_CATALOG), HFSDataFork, e, &n), 0);
        const uint32_t total =
            hfs_file_fork(hfs_system_file(v, HFS_SYS_CATALOG), HFSDataFork)->totalBlocks;
        if (!hard) {
            EXPECT_EQ(n, 1u);
        } else {
            // The reservation's worth in the zone, the rest from its end on.
            ASSERT_EQ(n, 2u);
            EXPECT_EQ(e[0].blockCount, reserve);
            EXPECT_EQ(e[1].startBlock, zone[HFS_ZONE_START] + zone[HFS_ZONE_END]);
            EXPECT_EQ(e[1].blockCount, total - reserve);
        }
    }
}

// A hot-files tree the library refuses fails the open: the job ends with
// the open failure and the engine never runs.
TEST_F(MetadataEngine, BadHotFilesTreeFailsTheOpen) {
    struct Case {
        uint32_t magic, version, code;
    };
    for (const Case c : {Case{0x12345678, HFS_HOTFILES_VERSION, HFS_ERR_HOT_FILES_MAGIC},
                         Case{HFS_HOTFILES_MAGIC, 2, HFS_ERR_HOT_FILES_VERSION}}) {
        SCOPED_TRACE(c.code);
        hfs_test::BuilderOptions o;
        o.size = 10ull << 30;
        o.journal_size = 8 << 20;
        hfs_test::ImageBuilder b(o);
        const uint32_t hot =
            b.add_file(hfs_test::ImageBuilder::kRoot, "hot", hfs_test::pattern(4096, 1));
        b.add_file(hfs_test::ImageBuilder::kRoot, ".hotfiles.btree",
                   hfs_test::hot_files_tree({{hot, false, 5}}, c.magic, c.version));
        std::string error;
        ASSERT_TRUE(b.write(image, &error)) << error;
        EXPECT_FALSE(defragment());
        EXPECT_TRUE(log.names().contains("diskControllerFailedToOpenDisk:"));
        const std::optional<JTError> failure = controller->failureError();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), 11);
        const QString text = failure->userInfo().value("NSLocalizedDescription").toString();
        EXPECT_TRUE(text.contains(QStringLiteral("(%1)").arg(c.code))) << text.toStdString();
        // Not the check's refusal: no repair is named.
        EXPECT_FALSE(text.contains(QStringLiteral("fsck_hfs"))) << text.toStdString();
        EXPECT_TRUE(texts().isEmpty());
    }
}

// A hot-files tree with a record too short to hold a key and a missing
// file whose thread record holds two bytes: the first is passed over, the
// second cannot be deleted (a log line), and the run goes on.
TEST_F(MetadataEngine, ShortHotFileRecordsArePassedOver) {
    hfs_test::BuilderOptions o;
    o.size = 10ull << 30;
    o.journal_size = 8 << 20;
    hfs_test::ImageBuilder b(o);
    const uint32_t hot =
        b.add_file(hfs_test::ImageBuilder::kRoot, "hot", hfs_test::pattern(9000, 1));
    const uint32_t missing = 0x7FFF0009;
    hfs_test::MemoryTree host;
    bt_tree *tree = bt_create(&hfs_test::kMemoryTreeCallbacks, &host, hfs_hotfile_key_compare, 512,
                              HFS_HOTFILE_KEY_LENGTH, kBTBigKeysMask, 8);
    ASSERT_TRUE(tree);
    auto insert = [&](uint32_t temperature, uint32_t cnid, const std::string &data) {
        uint8_t key[HFS_HOTFILE_KEY_LENGTH] = {};
        hfs_put_be32(key + 2, temperature);
        hfs_put_be32(key + 6, cnid);
        ASSERT_EQ(
            bt_insert_record_unsafe(tree, key, sizeof key, data.data(), uint32_t(data.size())), 0);
    };
    insert(HFS_HOTFILE_THREAD_TEMPERATURE, hot, std::string("\0\0\0\5", 4));
    insert(5, hot, "file");
    insert(HFS_HOTFILE_THREAD_TEMPERATURE, missing, "xy");
    insert(7, missing, "file");
    const uint8_t shortKey[4] = {0, 0, 0, 9};
    ASSERT_EQ(bt_insert_record_unsafe(tree, shortKey, sizeof shortKey, "file", 4), 0);
    ASSERT_EQ(bt_flush(tree), 0);
    ASSERT_EQ(bt_close(tree), 0);
    ASSERT_TRUE(hfs_test::set_hot_files_header(&host.bytes));
    b.add_file(hfs_test::ImageBuilder::kRoot, ".hotfiles.btree", host.bytes);
    std::string error;
    ASSERT_TRUE(b.write(image, &error)) << error;
    const auto before = engine_bench::take_baseline(image);
    ASSERT_TRUE(defragment()) << mainMessages(log).join("\n").toStdString();
    expectSound(before);
    EXPECT_TRUE(lines("diskController:didLog:withLevel: ")
                    .join("\n")
                    .contains(QStringLiteral("Unable to remove file with CNID %1 from hot file "
                                             "B-Tree")
                                  .arg(missing)));
    OpenImage open(image, "r");
    ASSERT_TRUE(open.volume());
    uint32_t temperature = 0;
    EXPECT_EQ(hfs_hotfile_get_temperature(open.volume(), hot, false, &temperature), 0);
    EXPECT_EQ(temperature, 5u);
    // The hot file lies right behind the hot-files tree.
    const engine_bench::VolumeManifest m = engine_bench::take_manifest(open.volume());
    const auto &tree_ = m.find("/.hotfiles.btree")->data.extents;
    const auto &file = m.find("/hot")->data.extents;
    ASSERT_EQ(tree_.size(), 1u);
    ASSERT_EQ(file.size(), 1u);
    EXPECT_EQ(file[0].startBlock, tree_[0].startBlock + tree_[0].blockCount);
}

// A hot-files tree the open accepts whose nodes cannot be followed: its
// header names a last leaf outside the tree, or its leaf's back link names
// itself while the records before it name missing files. The run fails with
// the iterator's and the tree's errors, and the volume stays whole.
TEST_F(MetadataEngine, HotFilesIteratorErrorsFailTheRunWithTheirTexts) {
    struct Case {
        bool badLastLeaf;
        const char *text;
    };
    for (const Case c :
         {Case{true, "Unable to find first hot file record in hot files B-Tree. This may indicate "
                     "that the hot files B-Tree is damaged;  please check your disk. (Last "
                     "iterator error %1,  last B-Tree error %2)"},
          Case{false, "Unable to iterate through all records in hot files B-Tree. This may "
                      "indicate that the hot files B-Tree is damaged;  please check your disk. "
                      "(Last iterator error %1,  last B-Tree error %2)"}}) {
        SCOPED_TRACE(c.badLastLeaf);
        hfs_test::BuilderOptions o;
        o.size = 10ull << 30;
        o.journal_size = 8 << 20;
        hfs_test::ImageBuilder b(o);
        b.add_file(hfs_test::ImageBuilder::kRoot, "kept", hfs_test::pattern(9000, 1));
        std::string tree = hfs_test::hot_files_tree({{0x7FFF0009, false, 7}});
        ASSERT_GE(tree.size(), 1024u);
        auto *bytes = reinterpret_cast<uint8_t *>(tree.data());
        // Header record: lastLeafNode at 28, totalNodes at 36.
        const uint32_t leaf = hfs_get_be32(bytes + 28);
        ASSERT_NE(leaf, 0u);
        if (c.badLastLeaf)
            hfs_put_be32(bytes + 28, hfs_get_be32(bytes + 36) + 100);
        else
            hfs_put_be32(bytes + size_t(leaf) * 512 + 4, leaf);
        b.add_file(hfs_test::ImageBuilder::kRoot, ".hotfiles.btree", tree);
        std::string error;
        ASSERT_TRUE(b.write(image, &error)) << error;
        const auto before = engine_bench::take_baseline(image);
        EXPECT_FALSE(defragment());
        EXPECT_TRUE(log.names().contains("diskControllerDefragmentationDidFail:"));
        const std::optional<JTError> failure = controller->failureError();
        ASSERT_TRUE(failure);
        const QString text = failure->userInfo().value("NSLocalizedDescription").toString();
        const QString expected = QString::fromLatin1(c.text).arg(BTI_ERR_READ);
        EXPECT_TRUE(text.startsWith(expected.left(expected.indexOf("%2"))) && text.endsWith(")"))
            << text.toStdString();
        EXPECT_TRUE(texts().contains("Defragmenting (Hot files B-Tree)"));
        expectSound(before);
    }
}

// Full Defrag's first call: the metadata run without the B-tree steps.
class WithoutBTreeSteps : public QVMetadataDefragEngine {
  public:
    using QVMetadataDefragEngine::QVMetadataDefragEngine;
    bool run() override { return runWithBTreeOptimisations(false); }
};

TEST_F(MetadataEngine, BTreeStepsRunOnlyWhenAllowedAndAskedFor) {
    struct Case {
        bool allowed, compacts, rebuilds;
        QStringList before; // the texts before "Defragmenting"
    };
    const QStringList compacting{"Compacting extents B-Tree", "Compacting catalog B-Tree",
                                 "Compacting attributes B-Tree", "Compacting hot files B-Tree"};
    const QStringList rebuilding{"Optimizing extents B-Tree", "Optimizing catalog B-Tree",
                                 "Optimizing attributes B-Tree", "Optimizing hot files B-Tree"};
    for (const Case &c :
         {Case{true, false, true, {}}, Case{true, true, false, compacting},
          Case{true, true, true, rebuilding + compacting}, Case{false, true, true, {}}}) {
        SCOPED_TRACE(testing::Message() << c.allowed << c.compacts << c.rebuilds);
        writeSmall(image, {"/a"});
        const auto before = engine_bench::take_baseline(image);
        auto &defaults = JTUserDefaults::standardUserDefaults();
        defaults.setBoolForKey(c.compacts, QStringLiteral("metadataCompactsBTrees"));
        defaults.setBoolForKey(c.rebuilds, QStringLiteral("metadataRebuildsBTrees"));
        std::shared_ptr<QVMetadataDefragEngine> chosen =
            c.allowed
                ? engine
                : QVDefragEngine::engineWithDiskController<WithoutBTreeSteps>(controller.get());
        controller->setDefragmenter(chosen);
        ASSERT_TRUE(defragment()) << mainMessages(log).join("\n").toStdString();
        QStringList all = lines(kText);
        const qsizetype first = all.indexOf(QStringLiteral("Defragmenting"));
        ASSERT_GE(first, 0);
        QStringList treeTexts;
        for (const QString &t : all.mid(0, first))
            if (t.contains("B-Tree")) treeTexts << t;
        EXPECT_EQ(treeTexts, c.before);
        expectSound(before);
    }
}

} // namespace
