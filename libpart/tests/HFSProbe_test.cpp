// A disk holding an HFS+ volume with no map reads as one partition typed and
// named by the volume; the names are checked against sleuthkit's.
#include "JTApp/testing/TempFolder.h"
#include "libpart/DiskCache.h"
#include "libpart/PartitionMapDetector.h"
#include "libpart/testing/part_testing.h"
#include "ntfs_test_support.h"

#include <gtest/gtest.h>

using namespace ntfs_testing;

namespace {

TEST(HFSProbe, BareVolumesReadAsDisksWithoutAMap) {
    if (!have_tool("zstd") || !have_tool("fsstat")) GTEST_SKIP() << "zstd or sleuthkit missing";
    TempFolder dir("libpart-hfs-probe");
    struct Case {
        const char *image, *type;
    } cases[] = {{"small-frag", "Apple_HFS"}, {"hfsx-case", "Apple_HFSX"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.image);
        const std::string image = dir.path + "/" + c.image + ".img";
        // The exit status is asserted so that a failed unpacking stops here, before fsstat and the
        // probe read the image.
        ASSERT_EQ(run_tool("zstd -q -d --long=27 -f " +
                           quote(std::string(KORVANE_SOURCE_DIR "/testdata/hfsplus/") + c.image +
                                 ".img.zst") +
                           " -o " + quote(image))
                      .status,
                  0);
        // The expected name comes from fsstat before libpart opens the image. It must not be
        // empty, or a probe that found no name at all would match it.
        const std::string name = tool_field(run_tool("fsstat " + quote(image)).out, "Volume Name");
        ASSERT_FALSE(name.empty());
        const std::string before = sha256_hex(read_file(image));
        DiskCachePtr disk = part_testing::imageDiskCache(image, false);
        ASSERT_TRUE(disk);
        PartitionMapPtr map = part_testing::detectWholeDisk(*disk, QStringLiteral("sdh"));
        disk->close();
        ASSERT_TRUE(map);
        // The address of the class object is compared, so the map must report exactly this class
        // and not a subclass of it.
        EXPECT_EQ(&map->mapClass(), &JTNoPartitionMap::classObject());
        // An assertion rather than an expectation, as the next two lines index the first
        // partition.
        ASSERT_EQ(map->partitions().size(), 1);
        EXPECT_EQ(map->partitions()[0]->type(), QString::fromLatin1(c.type));
        // The cache was opened and closed between the two hashes, so a write that came as late as
        // the close would show below.
        EXPECT_EQ(map->partitions()[0]->name(), QString::fromStdString(name));
        // The probe reads only.
        EXPECT_EQ(sha256_hex(read_file(image)), before);
    }
}

} // namespace
