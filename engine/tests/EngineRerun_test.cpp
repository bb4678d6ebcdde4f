// A finished volume stays finished: every engine, run a second time on the
// volume its first run left, moves less than 1 % of the blocks of the first
// (nothing when the first moved nothing), and both runs keep every byte,
// date and mode, with our check and the outside readers saying what they
// said before. CI runs the small sample images; KORVANE_ENGINE_SOAK runs
// every sample image and every bench volume.
#include "bench_volumes.h"
#include "fixture_support.h"
#include "volume_verifier.h"

#include <gtest/gtest.h>

#include <QDir>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct RerunCase {
    std::string image; // a sample of testdata/hfsplus or a bench volume
    bool sample;
    std::string engine;
};

bool runsInCI(const RerunCase &c) {
    return c.sample && (c.image == "hfsx-case" || c.image == "macos-made");
}

std::vector<RerunCase> rerunCases() {
    std::vector<std::pair<std::string, bool>> images;
    for (const QString &f : QDir(QStringLiteral(KORVANE_SOURCE_DIR "/testdata/hfsplus"))
                                .entryList({"*.img.zst"}, QDir::Files, QDir::Name))
        images.push_back({f.chopped(8).toStdString(), true});
    for (const std::string &name : engine_bench::bench_volume_names())
        images.push_back({name, false});
    std::vector<RerunCase> cases;
    for (const auto &[image, sample] : images)
        for (const char *engine :
             {"Compact", "compact-ordered", "Metadata", "Optimize", "Full Defrag", "Quick"})
            cases.push_back({image, sample, engine});
    return cases;
}

// One run through the driver: the bytes it moved, or -1 with the reason.
int64_t bytesMoved(const std::string &image, const std::string &engine, std::string *why) {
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
    const std::string path = engine_bench::stage_volume(c.image, c.sample, dir.path(), &error);
    ASSERT_FALSE(path.empty()) << error;
    engine_bench::VerifyOptions verify;
    verify.tools = !hfs_test::find_tool("fls").empty();
    const engine_bench::Baseline before = engine_bench::take_baseline(path, verify);
    ASSERT_EQ(before.error, "");
    const int64_t first = bytesMoved(path, c.engine, &error);
    ASSERT_GE(first, 0) << error;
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
