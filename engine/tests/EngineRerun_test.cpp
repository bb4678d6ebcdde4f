// A finished volume stays finished: every engine, run a second time on the
// volume its first run left, moves less than 1 % of the blocks of the first
// (nothing when the first moved nothing), and both runs keep every byte,
// date and mode, with our check and the outside readers saying what they
// said before. CI runs the small sample images and the small layouts;
// KORVANE_ENGINE_SOAK runs every sample image and every bench volume.
#include "bench_volumes.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "libhfs/hfs_catalog_edit.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"
#include "volume_checks.h"
#include "volume_verifier.h"

#include <gtest/gtest.h>

#include <QDir>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Small volumes written for one fault each, by name.
//   "strand"  a file of 43 blocks after a 6-block hole, right before the
//             B-trees, and before them a hole that the trees fill exactly:
//             once they are in it, the file is the last extent above the
//             hole before it. It cannot slide down over itself, so it steps
//             aside to the end of the volume, and must come back into the
//             hole it made room in.
bool writeLayout(const std::string &name, const std::string &path, std::string *error) {
    if (name != "strand") {
        *error = "no layout " + name;
        return false;
    }
    // The builder lays the files out one after the other, then the trees.
    auto write = [&](uint32_t treeBlocks) {
        hfs_test::BuilderOptions o;
        o.size = 8 << 20;
        hfs_test::ImageBuilder b(o);
        uint32_t seed = 0;
        for (auto [file, blocks] : {std::pair{"trees", treeBlocks}, std::pair{"x", 4u},
                                    std::pair{"gap", 6u}, std::pair{"p", 43u}})
            b.add_file(hfs_test::ImageBuilder::kRoot, file,
                       hfs_test::pattern(blocks * 4096 - 100, ++seed));
        return b.write(path, error);
    };
    // The trees' blocks, which do not depend on the files' sizes.
    if (!write(1)) return false;
    uint32_t treeBlocks = 0;
    {
        engine_bench::OpenImage open(path, "r");
        if (!open.volume()) {
            *error = open.error();
            return false;
        }
        for (uint32_t cnid : {kHFSExtentsFileID, kHFSCatalogFileID, kHFSAttributesFileID})
            if (HFSFile *f = hfs_open_with_cnid(open.volume(), cnid, "r")) {
                treeBlocks += hfs_file_fork(f, HFSDataFork)->totalBlocks;
                hfs_close(f);
            }
    }
    if (!write(treeBlocks)) return false;
    engine_bench::OpenImage open(path, "r+");
    if (!open.volume()) {
        *error = open.error();
        return false;
    }
    for (const char *file : {"trees", "gap"})
        if (hfs_delete_file(open.volume(), kHFSRootFolderID, file) != 0) {
            *error = std::string("cannot delete /") + file;
            return false;
        }
    if (open.close() != 0) {
        *error = "cannot close " + path;
        return false;
    }
    return true;
}

enum class Source { sample, bench, layout };

struct RerunCase {
    std::string image; // a sample of testdata/hfsplus, a bench volume or a layout
    Source source;
    std::string engine;
};

bool runsInCI(const RerunCase &c) {
    return c.source == Source::layout ||
           (c.source == Source::sample && (c.image == "hfsx-case" || c.image == "macos-made"));
}

std::vector<RerunCase> rerunCases() {
    std::vector<std::pair<std::string, Source>> images;
    for (const QString &f : QDir(QStringLiteral(KORVANE_SOURCE_DIR "/testdata/hfsplus"))
                                .entryList({"*.img.zst"}, QDir::Files, QDir::Name))
        images.push_back({f.chopped(8).toStdString(), Source::sample});
    for (const std::string &name : engine_bench::bench_volume_names())
        images.push_back({name, Source::bench});
    std::vector<RerunCase> cases;
    for (const auto &[image, source] : images)
        for (const char *engine :
             {"Compact", "compact-ordered", "Metadata", "Optimize", "Full Defrag", "Quick"})
            cases.push_back({image, source, engine});
    for (const char *engine : {"Compact", "compact-ordered"})
        cases.push_back({"strand", Source::layout, engine});
    return cases;
}

// One run through the driver: the bytes it moved, or -1 with the reason;
// the free runs it left in `freeRuns`.
int64_t bytesMoved(const std::string &image, const std::string &engine, std::string *why,
                   unsigned *freeRuns = nullptr) {
    const hfs_test::ToolResult r = hfs_test::run_tool(
        {DC_DRIVER, "--image", image, "--job", "defragment", "--engine", engine});
    const size_t at = r.out.rfind("\nmoves: ");
    unsigned long long moves = 0, bytes = 0;
    if (r.status != 0 || at == std::string::npos ||
        sscanf(r.out.c_str() + at, "\nmoves: %llu, bytes moved: %llu", &moves, &bytes) != 2) {
        const size_t from = r.out.size() > 2000 ? r.out.size() - 2000 : 0;
        *why = "status " + std::to_string(r.status) + ": " + r.out.substr(from) + r.err;
        return -1;
    }
    unsigned before = 0, after = 0;
    if (freeRuns && sscanf(r.out.c_str() + r.out.rfind("\nfree runs: "),
                           "\nfree runs: %u before, %u after", &before, &after) == 2)
        *freeRuns = after;
    return int64_t(bytes);
}

class EngineRerun : public ::testing::TestWithParam<RerunCase> {};

TEST_P(EngineRerun, ASecondRunMovesLessThanOnePercentAndEveryByteStays) {
    const RerunCase &c = GetParam();
    if (!std::getenv("KORVANE_ENGINE_SOAK") && !runsInCI(c))
        GTEST_SKIP() << "set KORVANE_ENGINE_SOAK to run";
    hfs_test::TempDir dir;
    std::string error;
    // The verifier reads a wrapper as the legacy volume it is: the runs go
    // on the HFS+ volume inside it.
    std::string path;
    if (c.source == Source::layout) {
        path = dir.path() + "/" + c.image + ".img";
        ASSERT_TRUE(writeLayout(c.image, path, &error)) << error;
    } else {
        path = engine_bench::stage_volume(c.image, c.source == Source::sample, dir.path(), &error);
        ASSERT_FALSE(path.empty()) << error;
    }
    engine_bench::VerifyOptions verify;
    verify.tools = !hfs_test::find_tool("fls").empty();
    const engine_bench::Baseline before = engine_bench::take_baseline(path, verify);
    ASSERT_EQ(before.error, "");
    unsigned freeRuns = 0;
    const int64_t first = bytesMoved(path, c.engine, &error, &freeRuns);
    ASSERT_GE(first, 0) << error;
    if (c.source == Source::layout) {
        // Compacted: the free space is one run at the end.
        EXPECT_EQ(freeRuns, 1u);
    }
    engine_bench::Verdict v =
        engine_bench::verify_image(path, before.manifest, before.tools, verify);
    EXPECT_TRUE(v.ok()) << "first run: " << v.text();
    const int64_t second = bytesMoved(path, c.engine, &error);
    ASSERT_GE(second, 0) << error;
    v = engine_bench::verify_image(path, before.manifest, before.tools, verify);
    EXPECT_TRUE(v.ok()) << "second run: " << v.text();
    EXPECT_LE(second * 100, first) << "first " << first << " bytes, second " << second;
    if (first == 0) {
        EXPECT_EQ(second, 0);
    }
    std::printf("[figures] %s %s: first %lld bytes, second %lld bytes\n", c.image.c_str(),
                c.engine.c_str(), (long long)first, (long long)second);
}

INSTANTIATE_TEST_SUITE_P(EveryVolume, EngineRerun, ::testing::ValuesIn(rerunCases()),
                         [](const ::testing::TestParamInfo<RerunCase> &info) {
                             std::string name = info.param.image + "_" + info.param.engine;
                             for (char &ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

} // namespace
