// Support classes of partitions: the registrar's table, the format bounds of
// the base class, the probe of basic-data partitions, and the FAT class on
// real volumes placed into GPT and MBR images (judged by dosfstools and
// blkid after reopening).
#include "libpart/FATSupportClass.h"
#include "libpart/HFSSupportClass.h"
#include "libpart/NTFSSupportClass.h"

#include "JTApp/testing/JTTestSupport.h"
#include "JTApp/testing/TempFolder.h"
#include "libfat/fat_codepage.h"
#include "libpart/GPTPartitionMap.h"
#include "libpart/JTUsedBitmap.h"
#include "libpart/OperationContext.h"
#include "libpart/PCPartitionMap.h"
#include "libpart/PartitionMapDetector.h"
#include "libpart/PartitionTypeMap.h"
#include "libpart/testing/controller_testing.h"
#include "libpart/testing/map_images.h"
#include "libpart/testing/test_operations.h"
#include "ntfs_test_support.h"

#include <QCoreApplication>
#include <QFile>
#include <QScopeGuard>

#include <cstdio>
#include <future>

#include <gtest/gtest.h>

using namespace part_testing;

namespace {

// Runs the support classes on real FAT and NTFS volumes that external tools make and place into a
// disk image. A test partitions the image, attaches it as a disk of an in-memory backend, gets the
// map from the controller and works through the partition's support object inside an operation
// context. The image is reached by two ways, its own cache and the caches of contexts and
// controller, so one side is closed before the other side or a tool looks at the bytes. Results
// are judged by the tools first and then by a fresh reading after the controller's map is flushed.
// Values found by background jobs can be relied on once those jobs have been waited for.
constexpr uint64_t kBlocks = 32768; // 16 MiB
// The two areas touch: 2048 + 16384 = 18432. The second ends at 18432 + 8192 = 26624, which leaves
// room before block 32768 for the backup GPT at the end of the disk.
constexpr uint64_t kFATBase = 2048, kFATBlocks = 16384, kSecondBase = 18432;
constexpr uint64_t kSecondBlocks = 8192;

// A file system made by a peer in a file of `blocks` sectors, its bytes.
QByteArray peerVolume(const TempFolder &folder, const QString &program, QStringList arguments,
                      uint64_t blocks, const QList<QPair<QString, QByteArray>> &files = {}) {
    const QString path = QString::fromStdString(folder.path) + QStringLiteral("/volume.img");
    // Calls with the same folder share this path, so the volume of the previous call is removed
    // first.
    QFile::remove(path);
    if (!makeImageFile(path.toStdString(), blocks * 512)) return {};
    arguments.append(path);
    // Any failing step gives empty bytes instead of a test failure; makeGPTWith notices it by
    // comparing the size of the result with the partition's.
    if (runProgram(program, arguments).exitCode != 0) return {};
    for (const auto &[name, bytes] : files) {
        const QString source = QString::fromStdString(folder.path) + QStringLiteral("/") + name;
        writeFile(source, bytes);
        // In mtools syntax "::" stands for the image named by -i, so each file lands in the root
        // directory under its own name.
        if (runProgram(QStringLiteral("mcopy"), {"-i", path, source, "::" + name}).exitCode != 0)
            return {};
    }
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A partition's bytes in a file of their own, for the peers.
QString partitionFile(MapImage &image, const TempFolder &folder, uint64_t base, uint64_t blocks) {
    // Closing the image's cache comes first, so that the extracted bytes include what was written
    // through it. The output path is the same for each call with this folder: a second extraction
    // replaces the first, and results needed from the old bytes must be taken before.
    image.closeCache();
    const QString path = QString::fromStdString(folder.path) + QStringLiteral("/part.img");
    writeFile(path, image.bytes(base * 512, blocks * 512));
    return path;
}

// Fixture with one image, one backend and one controller per test. A test fills the image, calls
// attach once and then works with the returned map; TearDown takes the disk away again.
class SupportTest : public testing::Test {
  protected:
    explicit SupportTest(uint64_t blocks = kBlocks) : image(blocks) {}
    void SetUp() override {
        backend = diskBackend();
        // The controller becomes the shared services object before any map is read, because
        // partitions and support classes reach stored values and jobs through it.
        maps = std::make_unique<PartMapController>();
        PartMapControllerServices::setShared(maps.get());
        operations = std::make_shared<TestOperationController>(*maps);
    }
    void TearDown() override {
        // Background jobs may still use the disk, so they finish first. Then claims and caches go,
        // after that the disk itself, and the controller last.
        maps->waitForBackgroundJobsToFinish();
        maps->releaseClaimedDisks();
        maps->closeAllCaches();
        // The name is empty when the test ended before attach, and then there is no disk to
        // remove.
        if (!name.empty()) backend->remove_disk(name);
        backend->settle();
        maps.reset();
    }
    // The image as a disk of the layer, and its map through the controller.
    PartitionMapPtr attach() {
        // What the cache holds has to be in the file before the backend opens it. settle() lets
        // the arrival of the disk be handled, so that the lookup by name can find it; if it does
        // not, the result is null, which the tests assert on.
        image.closeCache();
        name = backend->attach_image(image.path().toStdString());
        backend->settle();
        disk = JTDiskArbitration::instance()->diskFromBSDName(QString::fromStdString(name));
        return disk ? maps->partitionMapForDevice(disk) : nullptr;
    }
    // A context made to commit changes the disk. Without the flag an operation just declares its
    // work on the map objects, as the first pass of resizeInTwoPasses shows.
    std::shared_ptr<JTOperationContext> committing() {
        auto c = JTOperationContext::contextWithOperationController(operations);
        c->setShouldCommit(true);
        return c;
    }
    // GPT: a FAT16 volume with two files, a second basic-data partition.
    void makeGPT(const QByteArray &second = {}) { makeGPTWith(files, second); }
    void makeGPTWith(const QList<QPair<QString, QByteArray>> &content,
                     const QByteArray &second = {}) {
        // Start 0 asks sgdisk for its default start, here block 18432 right after the 8 MiB
        // partition. Both types are basic data, which says nothing about the file system, so the
        // support class has to be found by probing.
        ASSERT_EQ(image
                      .run(QStringLiteral("sgdisk"),
                           {"-n", "1:2048:+8M", "-t", "1:0700", "-n", "2:0:+4M", "-t", "2:0700"})
                      .exitCode,
                  0);
        // One sector per cluster gives roughly 16,000 clusters, well inside the FAT16 range of
        // 4085 to 65524. A shrink to 12288 blocks stays inside it as well.
        const QByteArray fat =
            peerVolume(folder, QStringLiteral("mkfs.fat"), {"-F", "16", "-s", "1", "-n", "SRC"},
                       kFATBlocks, content);
        // Catches a failed peerVolume, whose result is empty. An ASSERT in a helper leaves the
        // helper and not the test, which goes on with whatever the image then holds.
        ASSERT_EQ(uint64_t(fat.size()), kFATBlocks * 512);
        image.writeBytes(kFATBase * 512, fat);
        if (!second.isEmpty()) image.writeBytes(kSecondBase * 512, second);
    }

    // The FAT volume's files, each compared with what mtype reads from the
    // partition's bytes.
    void expectFiles(uint64_t blocks, const QList<QPair<QString, QByteArray>> &expected) {
        // The caller passes the partition's present size, which after a resize differs from
        // kFATBlocks; with the old size the tools would see bytes beyond the volume.
        const QString file = partitionFile(image, folder, kFATBase, blocks);
        // With -n the check changes nothing, and exit code 0 means that it found no errors.
        const ProcessResult check = runProgram(QStringLiteral("fsck.fat"), {"-n", file});
        EXPECT_EQ(check.exitCode, 0) << check.out.constData();
        for (const auto &[name, bytes] : expected)
            EXPECT_TRUE(runProgram(QStringLiteral("mtype"), {"-i", file, "::" + name}).out == bytes)
                << name.toStdString();
    }
    // The first partition resized through a context's two passes: the
    // declaring pass changes a copy of the map and never the disk, the
    // committing one the volume, and then the map is written.
    void resizeInTwoPasses(const PartitionMapPtr &map, uint64_t size) {
        image.closeCache();
        // Taken of the whole image and not just the partition, so that a declaring pass that
        // touched the map or a neighbour would show too.
        const QByteArray before = image.bytes(0, kBlocks * 512);
        JTError error;
        for (const bool commit : {false, true}) {
            // Each pass starts from a new copy, because even the declaring pass sets the new size
            // on its partition. Reusing that copy would make the committing pass resize from the
            // wrong starting size.
            auto copy = map->copy();
            support = copy->partitions()[0]->supportObject();
            auto *resizing = dynamic_cast<PartitionSupportResizing *>(support.get());
            ASSERT_TRUE(resizing);
            auto context = JTOperationContext::contextWithOperationController(operations);
            context->setShouldCommit(commit);
            ASSERT_TRUE(resizing->resizeVolumeToSize(size, *context, nullptr, 0, &error))
                << commit << " " << error.description().toStdString();
            EXPECT_EQ(copy->partitions()[0]->size(), size);
            // Everything that could hold unwritten blocks is closed before the image is read. For
            // the declaring pass this makes the comparison meaningful: a write still waiting in a
            // cache would otherwise go unnoticed.
            context->closeAllCaches();
            maps->releaseClaimedDisks();
            maps->closeAllCaches();
            if (!commit) {
                EXPECT_EQ(image.bytes(0, kBlocks * 512), before);
                continue;
            }
            // The volume has its new size on disk by now, and the map follows through the image's
            // own cache. Until this write the entry on disk still gives the old size.
            ASSERT_TRUE(copy->writePartitionMapWithDiskCache(image.cache()));
            image.closeCache();
            EXPECT_EQ(image.run(QStringLiteral("sgdisk"), {"-v"}).exitCode, 0);
        }
    }
    // The FAT class's object of the map's first partition.
    FATPartitionSupport *fatOf(const PartitionMapPtr &map) {
        // The returned pointer refers into the object kept in `support`, so it must not be used
        // after `support` has been assigned again. It is null when the partition has a support
        // object of another class.
        support = map->partitions()[0]->supportObject();
        return dynamic_cast<FATPartitionSupport *>(support.get());
    }

    // The partition's used ranges, as its support object gives them, copied
    // into a zeroed partition in place of the old bytes.
    void copyOnlyUsedRanges(uint64_t base, uint64_t blocks) {
        // Works on the object the test has stored in `support`, which must be set before the call
        // and belong to the partition at `base`.
        auto *used = dynamic_cast<PartitionSupportUsedBitmap *>(support.get());
        ASSERT_TRUE(used);
        auto context = committing();
        // The ranges are in bytes counted from the partition's start, which is why they index the
        // extracted bytes directly.
        std::shared_ptr<JTUsedBitmap> bitmap = used->usedBitmapWithContext(*context, {});
        context->closeAllCaches();
        maps->closeAllCaches();
        ASSERT_TRUE(bitmap);
        image.closeCache();
        const QByteArray old = image.bytes(base * 512, blocks * 512);
        QByteArray copy(old.size(), '\0');
        uint64_t copied = 0;
        JTUsedBitmapIterator ranges = bitmap->iterator();
        while (auto r = ranges.nextObject()) {
            ASSERT_LE(r->end(), uint64_t(old.size()));
            copy.replace(qsizetype(r->offset()), qsizetype(r->length()),
                         old.mid(qsizetype(r->offset()), qsizetype(r->length())));
            copied += r->length();
        }
        // If the ranges covered the whole partition, the copy would equal the original and the
        // test would show nothing about the bitmap.
        EXPECT_LT(copied, uint64_t(old.size()));
        image.writeBytes(base * 512, copy);
    }

    // With 512-byte clusters A.TXT (600 bytes) takes 2 clusters and B.BIN (70000 bytes) takes 137,
    // so the second depends on a long cluster chain being kept intact.
    const QList<QPair<QString, QByteArray>> files{
        {QStringLiteral("A.TXT"), QByteArray("alpha\n").repeated(100)},
        {QStringLiteral("B.BIN"), QByteArray(70000, 'b')}};
    TempFolder folder{"support"};
    MapImage image;
    std::shared_ptr<diskarb::MemoryBackend> backend;
    std::unique_ptr<PartMapController> maps;
    std::shared_ptr<TestOperationController> operations;
    std::string name;
    JTDiskPtr disk;
    // Keeps the support object alive while a test uses interface pointers obtained from it by
    // dynamic_cast.
    std::shared_ptr<PartitionSupport> support;
};

// Classes are compared by address, as each has one class object. A basic-data partition maps to
// the probing class here and gets FAT or NTFS later, while the EFI system partition maps straight
// to FAT.
TEST(SupportClassTest, TheRegistrarNamesEachTypesClass) {
    PartitionTypeMap &table = PartitionTypeMap::sharedPartitionTypeMap();
    const auto &gpt = GPTPartitionMap::classObject();
    const auto &pc = PCPartitionMap::classObject();
    EXPECT_EQ(
        table.supportClassForPartitionTypeWithScheme(QStringLiteral("MS_Data_Partition"), &gpt),
        &MSDataPartitionSupportClass::classObject());
    EXPECT_EQ(table.supportClassForPartitionTypeWithScheme(QStringLiteral("DOS_FAT_32"), &pc),
              &FATPartitionSupportClass::classObject());
    EXPECT_EQ(
        table.supportClassForPartitionTypeWithScheme(QStringLiteral("EFI_System_Partition"), &gpt),
        &FATPartitionSupportClass::classObject());
    for (const char *type : {"Apple_HFS", "Apple_Boot"})
        EXPECT_EQ(table.supportClassForPartitionTypeWithScheme(QLatin1String(type), &gpt),
                  &HFSPartitionSupportClass::classObject())
            << type;
    EXPECT_TRUE(MSDataPartitionSupportClass::classObject().isSubclassOfClass(
        &PartitionSupportClass::classObject()));
    // The lookup by name matters because the controller stores the probed class of a partition as
    // its name and not as a pointer.
    EXPECT_EQ(JTClass::classNamed(QStringLiteral("FATPartitionSupportClass")),
              &FATPartitionSupportClass::classObject());
}

// A support class whose objects may format between 100 and 200 blocks, with
// or without a format UI.
template <bool withUI>
class BoundedSupport : public PartitionSupport, public PartitionSupportFormatting {
  public:
    using PartitionSupport::PartitionSupport;
    bool formatVolumeWithParameters(const QVariantMap &, JTOperationContext &,
                                    PartOperationDelegate *) override {
        return false;
    }
    std::optional<HVPropertyList>
    filesystemPropertiesAfterFormatWithParameters(const QVariantMap &) override {
        return std::nullopt;
    }
    // These two bounds are what canFormatPartition compares the partition's size with; the
    // parameters are ignored, so the answer is the same for any request.
    uint64_t maximumSizeAfterFormatWithParameters(const QVariantMap *) override { return 200; }
    uint64_t minimumSizeAfterFormatWithParameters(const QVariantMap *) override { return 100; }
    bool getAllowedClusterSizes(uint32_t *, uint32_t *count) override {
        *count = 0;
        return true;
    }
};
// Adds the format UI interface to the same bounds, so that the two variants differ in just that
// point.
class BoundedSupportUI : public BoundedSupport<true>, public PartitionSupportFormatUI {
  public:
    using BoundedSupport<true>::BoundedSupport;
    void runFormatUIForController(PartOperationController &) override {}
};
// Hands out support objects of type S for whatever partition it is given, so the inherited
// canFormatPartition can be tried against each combination of interfaces.
template <class S> class BoundedClass : public SupportClass {
  public:
    explicit BoundedClass(const QString &n) : SupportClass(n, nullptr) {}
    std::unique_ptr<PartitionSupport>
    makeSupportObject(const std::shared_ptr<PartitionObj> &p) const override {
        return std::make_unique<S>(p);
    }
};

// Both bounds are inclusive: 100 and 200 blocks pass, 99 and 201 do not. A class without the UI
// interface is refused at every size in the table, even where its bounds would allow it.
TEST(SupportClassTest, CanFormatOnlyWithBothInterfacesAndWithinBothBounds) {
    const BoundedClass<BoundedSupportUI> withUI(QStringLiteral("BoundedWithUI"));
    const BoundedClass<BoundedSupport<false>> withoutUI(QStringLiteral("BoundedWithoutUI"));
    const BoundedClass<PartitionSupport> plain(QStringLiteral("BoundedPlain"));
    struct Case {
        uint64_t size;
        bool formats;
    } cases[] = {{99, false}, {100, true}, {150, true}, {200, true}, {201, false}};
    for (const Case &c : cases) {
        auto p = GPTPartitionObj::classObject().partitionWithBaseSizeTypeNamePartitionID(
            64, c.size, QStringLiteral("MS_Data_Partition"), QString(), 1);
        ASSERT_TRUE(p);
        EXPECT_EQ(withUI.canFormatPartition(*p), c.formats) << c.size;
        EXPECT_FALSE(withoutUI.canFormatPartition(*p)) << c.size;
        EXPECT_FALSE(plain.canFormatPartition(*p)) << c.size;
    }
}

TEST_F(SupportTest, BasicDataIsProbedFATFirstOnceAndZerosStayMSData) {
    TempFolder ntfsFolder{"ntfs"};
    // The -F option makes mkntfs accept a plain file. The 8192 blocks fill the second partition
    // exactly, and a failed run would leave it blank and show up in the class expectation below.
    makeGPT(peerVolume(ntfsFolder, QStringLiteral("mkntfs"), {"-F", "-Q", "-q"}, kSecondBlocks));
    auto map = attach();
    ASSERT_TRUE(map);
    ASSERT_EQ(map->partitions().size(), 2);
    auto fat = map->partitions()[0], ntfs = map->partitions()[1];
    EXPECT_EQ(fat->supportClass(), &FATPartitionSupportClass::classObject());
    EXPECT_EQ(ntfs->supportClass(), &NTFSPartitionSupportClass::classObject());
    // The probe's answer is kept in the controller under partition ID and device, as the class
    // name.
    EXPECT_EQ(maps->valueForKeyPartitionDevice(kSupportClassKey, fat->partitionID(), disk),
              QVariant(QStringLiteral("FATPartitionSupportClass")));

    // The stored choice answers without reading: zeroing the volumes does
    // not change it.
    image.writeBytes(kFATBase * 512, QByteArray(4096, '\0'));
    image.writeBytes(kSecondBase * 512, QByteArray(4096, '\0'));
    image.closeCache();
    EXPECT_EQ(fat->supportClass(), &FATPartitionSupportClass::classObject());
    EXPECT_EQ(ntfs->supportClass(), &NTFSPartitionSupportClass::classObject());
    // A fresh read of the zeroed disk: no volume, no properties.
    maps->flushPartitionMapsForDevice(disk);
    map = maps->partitionMapForDevice(disk);
    ASSERT_TRUE(map);
    for (const auto &p : map->partitions()) {
        // With nothing recognised the partition keeps the class its type gave it. That class
        // offers neither formatting nor resizing, so callers that cast to these interfaces get
        // null and have to expect it.
        EXPECT_EQ(p->supportClass(), &MSDataPartitionSupportClass::classObject());
        EXPECT_TRUE(p->filesystemProperties().isEmpty());
        auto support = p->supportObject();
        EXPECT_FALSE(dynamic_cast<PartitionSupportFormatting *>(support.get()));
        EXPECT_FALSE(dynamic_cast<PartitionSupportResizing *>(support.get()));
    }
}

// The list is compared in order, so moving a property counts as a change. The limits lie on both
// sides of the current size: the two files fill a small part of the volume, and the class allows
// it to grow.
TEST_F(SupportTest, FATPropertiesInOrder) {
    makeGPT();
    auto map = attach();
    ASSERT_TRUE(map);
    auto p = map->partitions()[0];
    QStringList names;
    for (const auto &property : p->filesystemProperties()) names.append(property->name());
    EXPECT_EQ(names, (QStringList{"Volume name", "Type", "Cluster size", "Number of clusters",
                                  "Number of FATs", "OEM Name", "Data offset", "Free space"}));
    EXPECT_EQ(p->getFilesystemProperty(kPropFSType).toString(), QStringLiteral("FAT16"));
    EXPECT_EQ(p->filesystemName(), QStringLiteral("SRC"));
    EXPECT_EQ(p->filesystemValidity(), 1);
    EXPECT_LT(p->minimumSize(), p->size());
    EXPECT_GT(p->maximumSize(), p->size());
    // Resizing depends on this attribute; once it is removed, resizeVolumeToSize fails with code
    // 2.
    EXPECT_TRUE(p->attributeValueForKey(kFATFormatParametersKey).isValid());
}

TEST_F(SupportTest, WritingTheMapAfterAMoveUpdatesHiddenSectorsAndKeepsTheSerial) {
    makeGPT();
    auto map = attach();
    ASSERT_TRUE(map);
    // The serial is read by blkid before the map is written, because the later extraction
    // overwrites this same file.
    const QString before = partitionFile(image, folder, kFATBase, kFATBlocks);
    const QByteArray uuid =
        runProgram(QStringLiteral("blkid"), {"-p", "-s", "UUID", "-o", "value", before}).out;
    ASSERT_FALSE(uuid.trimmed().isEmpty());
    // mkfs.fat on a file gives hidden sectors 0; the map places it at 2048.
    auto p = map->partitions()[0];
    image.closeCache();
    // The partition was not changed in the map; writing the map is what brings the boot sector's
    // field in line with the base.
    ASSERT_TRUE(map->writePartitionMapWithDiskCache(image.cache()));
    image.closeCache();
    const QByteArray boot = image.bytes(kFATBase * 512, 512);
    uint32_t hidden = 0;
    // In a FAT boot sector the hidden sectors are a 32-bit little-endian number at offset 28, here
    // expected to go from 0 to 2048. It is copied out bytewise, as the buffer need not be aligned
    // for a uint32_t.
    std::memcpy(&hidden, boot.constData() + 28, 4);
    EXPECT_EQ(hidden, uint32_t(p->base()));
    const QString after = partitionFile(image, folder, kFATBase, kFATBlocks);
    EXPECT_EQ(runProgram(QStringLiteral("fsck.fat"), {"-n", after}).exitCode, 0);
    EXPECT_EQ(runProgram(QStringLiteral("blkid"), {"-p", "-s", "UUID", "-o", "value", after}).out,
              uuid);
    EXPECT_EQ(image.run(QStringLiteral("sgdisk"), {"-v"}).exitCode, 0);
}

// A disk big enough for a FAT32 volume.
class FAT32SupportTest : public SupportTest {
  protected:
    // 98304 blocks are 48 MiB. The 40 MiB partition at 2048 ends at block 83968, so the backup GPT
    // still has its place.
    FAT32SupportTest() : SupportTest(98304) {}
};

TEST_F(FAT32SupportTest, AnUnknownFreeCountShowsTheSizeAsMinimumUntilTheJobCountsIt) {
    constexpr uint64_t blocks = 81920; // 40 MiB: FAT32 with 512-byte clusters
    ASSERT_EQ(image.run(QStringLiteral("sgdisk"), {"-n", "1:2048:+40M", "-t", "1:0700"}).exitCode,
              0);
    // With one sector per cluster the volume has about 80,000 clusters, above the 65525 from which
    // a volume counts as FAT32.
    QByteArray fat = peerVolume(folder, QStringLiteral("mkfs.fat"),
                                {"-F", "32", "-s", "1", "-n", "BIG"}, blocks, files);
    ASSERT_EQ(uint64_t(fat.size()), blocks * 512);
    // The free count of the FSInfo sector (sector 1) unknown.
    fat.replace(512 + 488, 4, QByteArray(4, '\xFF'));
    // The FSInfo sector keeps its count of free clusters at offset 488, and all ones mean that it
    // is unknown. The used size then has to come from counting the FAT, which is left to a
    // background job.
    image.writeBytes(kFATBase * 512, fat);
    auto map = attach();
    ASSERT_TRUE(map);
    auto p = map->partitions()[0];
    FATPartitionSupport *volume = fatOf(map);
    ASSERT_TRUE(volume);
    // The map's reading queued the count already; start over with the job
    // thread held, so the first reading can be seen.
    const QString key = QStringLiteral("minimumSize");
    // The order matters. The job queued by attach must be done before its stored result is
    // cleared, or it would store the value again; after that the job thread is blocked, so the
    // next count has to wait behind the blocker.
    maps->waitForBackgroundJobsToFinish();
    maps->setValueForKeyPartitionDevice(QVariant(), key, p->partitionID(), disk);
    std::promise<void> release;
    // A shared_future can be copied, so the lambda that holds it can be copied too, as a job
    // stored in a std::function must be.
    std::shared_future<void> released = release.get_future().share();
    maps->scheduleJobOnDevice([released] { released.wait(); }, disk);
    volume->updateFileSystemData();
    EXPECT_EQ(p->getFilesystemProperty(kPropFSType).toString(), QStringLiteral("FAT32"));
    // While the used size is unknown, the minimum equals the current size. That rules out a shrink
    // that could cut off data.
    EXPECT_EQ(p->minimumSize(), p->size());
    EXPECT_FALSE(p->getFilesystemProperty(kPropFreeCount).isValid());
    // Has to come before the wait below: the blocking job ends only on this signal, and waiting
    // for the jobs first would hang the test.
    release.set_value();
    maps->waitForBackgroundJobsToFinish();
    const QVariant counted = maps->valueForKeyPartitionDevice(key, p->partitionID(), disk);
    ASSERT_TRUE(counted.isValid());
    // The job leaves its count with the controller and the partition object still shows the old
    // minimum; a second reading picks the count up.
    volume->updateFileSystemData();
    EXPECT_EQ(p->minimumSize(), counted.toULongLong());
    EXPECT_LT(p->minimumSize(), p->size());
    // The files' clusters are in it.
    EXPECT_GT(p->minimumSize(), uint64_t(70000 + 600) / 512);
}

TEST_F(SupportTest, FATResizeWithoutStoredParametersFailsUntouched) {
    makeGPT();
    auto map = attach();
    ASSERT_TRUE(map);
    auto p = map->partitions()[0];
    // An invalid value removes the attribute, which puts the partition in the state of one whose
    // volume was not read.
    p->setAttributeValueForKey(QVariant(), kFATFormatParametersKey);
    image.closeCache();
    const QByteArray before = image.bytes(kFATBase * 512, kFATBlocks * 512);
    auto support = p->supportObject();
    // The context is left without the commit flag, so the missing parameters are reported in the
    // declaring pass, before any work on the disk would begin.
    auto declaring = JTOperationContext::contextWithOperationController(operations);
    JTError error;
    EXPECT_FALSE(dynamic_cast<PartitionSupportResizing *>(support.get())
                     ->resizeVolumeToSize(12288, *declaring, nullptr, 4, &error));
    EXPECT_EQ(error.domain(), FATErrorDomain);
    EXPECT_EQ(error.code(), 2);
    // The failure leaves the partition at its old size, so the caller's map still agrees with the
    // volume.
    EXPECT_EQ(p->size(), kFATBlocks);
    maps->closeAllCaches();
    EXPECT_EQ(image.bytes(kFATBase * 512, kFATBlocks * 512), before);
}

// Bases come in 512-byte blocks and the field counts the volume's own sectors: 2048 * 512 / 4096 =
// 256. The result has to fit 32 bits, so base 2^32 is refused with 512-byte sectors but gives
// 0x20000000 with 4096-byte ones.
TEST(SupportClassTest, HiddenSectorsCountTheVolumesOwnSectors) {
    EXPECT_EQ(PartHiddenSectorsForBase(2048, 512), std::optional<uint32_t>(2048));
    EXPECT_EQ(PartHiddenSectorsForBase(2048, 4096), std::optional<uint32_t>(256));
    EXPECT_EQ(PartHiddenSectorsForBase(0x100000000ull, 512), std::nullopt);
    EXPECT_EQ(PartHiddenSectorsForBase(0x100000000ull, 4096), std::optional<uint32_t>(0x20000000));
}

// The language picks the page, and for Chinese the region too: TW and HK give 950, CN gives 936.
// An encoding suffix may be absent, and a locale without a page of its own in this table gives
// 850.
TEST(SupportClassTest, TheLocaleChoosesTheCodePage) {
    struct Case {
        const char *locale;
        uint32_t page;
    } cases[] = {{"en_US.UTF-8", 850}, {"ja_JP.UTF-8", 932}, {"zh_TW.UTF-8", 950},
                 {"zh_HK", 950},       {"zh_CN.UTF-8", 936}, {"ko_KR.UTF-8", 949},
                 {"fa_IR", 720},       {"C", 850},           {"", 850}};
    for (const Case &c : cases)
        EXPECT_EQ(FATPartitionSupportClass::codepageNumberForLocale(QString::fromLatin1(c.locale)),
                  c.page)
            << c.locale;
    // This process runs under no language: the Latin page.
    EXPECT_EQ(fat_codepage_number(FATPartitionSupportClass::codepage()), 850u);
}

// Run in a child process of its own: the code page is chosen once a process.
TEST(SupportClassTest, DISABLED_CodePageOfThisProcess) {
    // The parent test searches the child's output for this text, so the wording here and in its
    // table have to stay alike.
    std::printf("code page %u\n",
                unsigned(fat_codepage_number(FATPartitionSupportClass::codepage())));
}

TEST(SupportClassTest, TheSystemEncodingChoosesTheCodePageOfAProcess) {
    struct Case {
        const char *locale;
        const char *page;
    } cases[] = {{"en_US.UTF-8", "code page 850"}, {"ja_JP.UTF-8", "code page 932"}};
    for (const Case &c : cases) {
        // LC_ALL outranks the other locale variables and is inherited by the child. The guard puts
        // the environment back at the end of each round, so the locale does not leak into other
        // tests.
        const ScopedEnvironment all("LC_ALL", c.locale);
        const ProcessResult child =
            runProgram(QCoreApplication::applicationFilePath(),
                       {"--gtest_also_run_disabled_tests",
                        "--gtest_filter=SupportClassTest.DISABLED_CodePageOfThisProcess"});
        EXPECT_EQ(child.exitCode, 0) << c.locale;
        EXPECT_TRUE(child.out.contains(c.page)) << c.locale << " " << child.out.constData();
    }
}

TEST_F(SupportTest, FATRenameWritesTheConvertedLabelThatPeersAccept) {
    // An empty name converts to blanks; on disk it is no label at all,
    // which checkers take as "NO NAME" in the boot sector.
    struct Case {
        QString name;
        QByteArray converted, boot, fatlabel;
    } cases[] = {{QStringLiteral("back/up01"), "BACK_UP01  ", "BACK_UP01  ", "BACK_UP01"},
                 {QStringLiteral(" mi*x. "), "MI_X_      ", "MI_X_      ", "MI_X_"},
                 {QString(), "           ", "NO NAME    ", ""}};
    makeGPT();
    auto map = attach();
    ASSERT_TRUE(map);
    for (const Case &c : cases) {
        // Fetched anew in each round, because the map is read again at the end of the previous one
        // and the old support object belongs to the old map.
        FATPartitionSupport *fat = fatOf(map);
        ASSERT_TRUE(fat);
        char converted[12];
        // The result has 11 characters padded with blanks plus a terminator, hence the 12 bytes.
        // Letters become capitals, surrounding blanks are dropped, and characters such as '/', '*'
        // and '.' turn into '_': " mi*x. " gives "MI_X_" and six blanks.
        fat->convertVolumeName(c.name, converted);
        EXPECT_EQ(QByteArray(converted), c.converted);
        auto context = committing();
        ASSERT_TRUE(fat->setVolumeName(c.name, *context)) << c.name.toStdString();
        // The context's caches are closed first, then the controller's, so that the new label is
        // in the image before the tools and the byte comparison read it.
        context->closeAllCaches();
        maps->closeAllCaches();
        expectFiles(kFATBlocks, files);
        // A FAT16 boot sector keeps its 11-byte label at offset 43. The root directory holds the
        // label a second time, and fatlabel's answer below is checked besides this field.
        EXPECT_EQ(image.bytes(kFATBase * 512 + 43, 11), c.boot);
        const QString file = partitionFile(image, folder, kFATBase, kFATBlocks);
        EXPECT_EQ(runProgram(QStringLiteral("fatlabel"), {file}).out.trimmed(), c.fatlabel);
        // Reopened by our reading: the label it finds.
        maps->flushPartitionMapsForDevice(disk);
        map = maps->partitionMapForDevice(disk);
        ASSERT_TRUE(map);
        EXPECT_EQ(map->partitions()[0]->filesystemName(),
                  c.fatlabel.isEmpty() ? QStringLiteral("NO NAME") : QString(c.fatlabel));
    }
}

// A PC map keeps no names: renaming a partition of it names the volume it
// holds. The map is renamed, the label written as the rename's commit
// writes it, the map written; the entries stay as they were, the volume
// carries the new label for blkid and fatlabel, fsck.fat finds it clean and
// its files whole, and our reading shows the name. A partition whose volume
// cannot be renamed is refused with the map unchanged.
TEST_F(SupportTest, APCRenameWritesTheVolumeLabel) {
    // Each line of the script is start, size and type: type 6 is FAT16 and type 83 is Linux, which
    // serves as the partition whose volume cannot be renamed.
    ASSERT_EQ(
        image.run(QStringLiteral("sfdisk"), {"-q"}, "2048,16384,6\n18432,12288,83\n").exitCode, 0);
    image.writeBytes(kFATBase * 512,
                     peerVolume(folder, QStringLiteral("mkfs.fat"),
                                {"-F", "16", "-s", "1", "-n", "SRC"}, kFATBlocks, files));
    PartitionMapDetector &detector = PartitionMapDetector::sharedPartitionMapDetector();
    // The detector is shared by the whole process. The scope guard below takes the class out again
    // even when an ASSERT leaves the test early, so that later tests find the detector as it was.
    detector.registerPartitionMapClass(&PCPartitionMap::classObject());
    const auto unregister =
        qScopeGuard([&] { detector.unregisterPartitionMapClass(&PCPartitionMap::classObject()); });
    auto map = attach();
    ASSERT_TRUE(map);
    const QStringList entries = sfdiskEntries(image.run(QStringLiteral("sfdisk"), {"--dump"}).out);
    ASSERT_EQ(entries, (QStringList{"2048,16384,6", "18432,12288,83"}));
    auto copy = map->copy();
    PartitionObjPtr fat = copy->partitionAt(kFATBase), other = copy->partitionAt(kSecondBase);
    ASSERT_TRUE(fat && other);
    const QString otherName = other->partitionName();
    // The refused rename is tried first, and the name taken before it shows that the copy was left
    // as it was.
    EXPECT_FALSE(copy->renamePartitionNewName(other->partitionID(), QStringLiteral("Nope")));
    EXPECT_EQ(other->partitionName(), otherName);
    ASSERT_TRUE(copy->renamePartitionNewName(fat->partitionID(), QStringLiteral("Holiday")));
    // The map object holds the name as typed; capitals appear when the label is converted for the
    // disk, so a later reading gives "HOLIDAY".
    EXPECT_EQ(fat->partitionName(), QStringLiteral("Holiday"));
    support = fat->supportObject();
    auto *renaming = dynamic_cast<PartitionSupportRenaming *>(support.get());
    ASSERT_TRUE(renaming);
    auto context = committing();
    ASSERT_TRUE(renaming->setVolumeName(fat->partitionName(), *context));
    context->closeAllCaches();
    maps->closeAllCaches();
    // The map goes out through the image's own cache, a different way to the same file, so the
    // context's and controller's caches are closed before it.
    ASSERT_TRUE(copy->writePartitionMapWithDiskCache(image.cache()));
    image.closeCache();

    EXPECT_EQ(sfdiskEntries(image.run(QStringLiteral("sfdisk"), {"--dump"}).out), entries);
    EXPECT_EQ(image.run(QStringLiteral("sfdisk"), {"-V"}).exitCode, 0);
    expectFiles(kFATBlocks, files);
    const QString file = partitionFile(image, folder, kFATBase, kFATBlocks);
    EXPECT_EQ(runProgram(QStringLiteral("blkid"), {"-p", "-s", "LABEL", "-o", "value", file})
                  .out.trimmed(),
              QByteArray("HOLIDAY"));
    EXPECT_EQ(runProgram(QStringLiteral("fatlabel"), {file}).out.trimmed(), QByteArray("HOLIDAY"));
    maps->flushPartitionMapsForDevice(disk);
    map = maps->partitionMapForDevice(disk);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->partitionAt(kFATBase)->filesystemName(), QStringLiteral("HOLIDAY"));
}

TEST_F(SupportTest, FATFormatFixesTheTypeAndGivesACleanVolume) {
    // FAT16 in both: type 6 suits it and stays, type 7 does not.
    ASSERT_EQ(image.run(QStringLiteral("sfdisk"), {"-q"}, "2048,16384,6\n18432,12288,7\n").exitCode,
              0);
    // Overwrites the start of the first partition, so that no readable volume is there and the
    // support object has to be made from the FAT class directly.
    image.writeBytes(kFATBase * 512, QByteArray(512, 'x'));
    // The shared detector reads PC maps only when the scheme is registered.
    PartitionMapDetector &detector = PartitionMapDetector::sharedPartitionMapDetector();
    detector.registerPartitionMapClass(&PCPartitionMap::classObject());
    const auto unregister =
        qScopeGuard([&] { detector.unregisterPartitionMapClass(&PCPartitionMap::classObject()); });
    auto map = attach();
    ASSERT_TRUE(map);
    // Only the class is named. No volume name is given, which is why the new boot sector carries
    // "NO NAME" below.
    const QVariantMap parameters{
        {kFormatFilesystemSupportClass, FATPartitionSupportClass::classObject().className()}};
    // The first partition keeps type 6. The second starts as 7, the NTFS type, and has to become
    // 0x0E, FAT16 with LBA addressing.
    struct Case {
        uint64_t base, blocks;
        uint32_t type;
    } cases[] = {{kFATBase, 16384, 0x06}, {18432, 12288, 0x0E}};
    auto copy = map->copy();
    for (const Case &c : cases) {
        PartitionObjPtr p;
        for (const auto &q : copy->partitions())
            if (q->base() == c.base) p = q;
        ASSERT_TRUE(p) << c.base;
        // The format operation's class, whatever the partition held.
        support = FATPartitionSupportClass::classObject().makeSupportObject(p);
        auto *formatting = dynamic_cast<PartitionSupportFormatting *>(support.get());
        ASSERT_TRUE(formatting);
        // Another class's parameters: nothing done.
        auto declaring = JTOperationContext::contextWithOperationController(operations);
        EXPECT_FALSE(formatting->formatVolumeWithParameters(
            {{kFormatFilesystemSupportClass, QStringLiteral("NTFSPartitionSupportClass")}},
            *declaring, nullptr));
        // The bytes are taken after the refused call and before the declaring one, which must
        // succeed and still leave the disk as it was.
        image.closeCache();
        const QByteArray before = image.bytes(c.base * 512, 4096);
        ASSERT_TRUE(formatting->formatVolumeWithParameters(parameters, *declaring, nullptr));
        declaring->closeAllCaches();
        EXPECT_EQ(image.bytes(c.base * 512, 4096), before);
        auto context = committing();
        ASSERT_TRUE(formatting->formatVolumeWithParameters(parameters, *context, nullptr));
        context->closeAllCaches();
        maps->closeAllCaches();
        // The type is corrected on the partition object in the copied map, so it reaches the disk
        // when that map is written after the loop.
        EXPECT_EQ(PartitionTypeMap::sharedPartitionTypeMap().pcTypeCodeFromPartitionType(p->type()),
                  c.type)
            << c.base;
        EXPECT_EQ(image.bytes(c.base * 512 + 43, 11), QByteArray("NO NAME    "));
        const QString file = partitionFile(image, folder, c.base, c.blocks);
        const ProcessResult check = runProgram(QStringLiteral("fsck.fat"), {"-n", file});
        EXPECT_EQ(check.exitCode, 0) << check.out.constData();
        EXPECT_EQ(runProgram(QStringLiteral("blkid"), {"-p", "-s", "TYPE", "-o", "value", file})
                      .out.trimmed(),
                  QByteArray("vfat"));
        // A new volume has no label entry: naming it makes one.
        auto *renaming = dynamic_cast<PartitionSupportRenaming *>(support.get());
        auto renamingContext = committing();
        // The label is written through the support object that did the formatting, with a context
        // of its own, since the caches of the first one have been closed.
        ASSERT_TRUE(renaming->setVolumeName(QStringLiteral("data"), *renamingContext));
        renamingContext->closeAllCaches();
        maps->closeAllCaches();
        const QString named = partitionFile(image, folder, c.base, c.blocks);
        const ProcessResult again = runProgram(QStringLiteral("fsck.fat"), {"-n", named});
        EXPECT_EQ(again.exitCode, 0) << again.out.constData();
        EXPECT_EQ(runProgram(QStringLiteral("fatlabel"), {named}).out.trimmed(),
                  QByteArray("DATA"));
    }
    // The map written with the new types, then reopened by our reading: both
    // are FAT16 volumes.
    ASSERT_TRUE(copy->writePartitionMapWithDiskCache(image.cache()));
    image.closeCache();
    // The second entry has gone from 7 to e, while starts and sizes are untouched: formatting
    // alters an entry's type and not its place.
    EXPECT_EQ(sfdiskEntries(image.run(QStringLiteral("sfdisk"), {"--dump"}).out),
              (QStringList{"2048,16384,6", "18432,12288,e"}));
    maps->flushPartitionMapsForDevice(disk);
    map = maps->partitionMapForDevice(disk);
    ASSERT_TRUE(map);
    for (const auto &p : map->partitions()) {
        if (p->base() == kFATBase || p->base() == 18432) {
            EXPECT_EQ(p->getFilesystemProperty(kPropFSType).toString(), QStringLiteral("FAT16"));
            // A PC entry has no name, but the FAT volume it holds renames.
            EXPECT_TRUE(p->couldRename());
        } else {
            EXPECT_FALSE(p->couldRename());
        }
    }
}

TEST_F(SupportTest, FATResizeBothWaysKeepsEveryFile) {
    makeGPT();
    auto map = attach();
    ASSERT_TRUE(map);
    // First down to 6 MiB, then back to the full 8 MiB. Growing needs no change to the neighbour,
    // because the partition still had its old end at 18432 free.
    for (const uint64_t size : {uint64_t(12288), kFATBlocks}) {
        resizeInTwoPasses(map, size);
        expectFiles(size, files);
        const QString file = partitionFile(image, folder, kFATBase, size);
        EXPECT_EQ(runProgram(QStringLiteral("minfo"), {"-i", file, "::"}).exitCode, 0);

        // Reopened by our reading: the new size and a valid volume.
        maps->flushPartitionMapsForDevice(disk);
        // The next round must begin from this reading: the resize worked on copies, so the earlier
        // map still gives the old size.
        map = maps->partitionMapForDevice(disk);
        ASSERT_TRUE(map);
        EXPECT_EQ(map->partitions()[0]->size(), size);
        EXPECT_EQ(map->partitions()[0]->filesystemValidity(), 1);
    }
}

// The file takes 6 MiB, which is 12288 blocks, and the target is 8192 blocks or 4 MiB. The resize
// must find this out before it writes, so even a committing context leaves every byte of the image
// as it was.
TEST_F(SupportTest, FATShrinkBelowTheUsedSizeFailsUntouched) {
    const QList<QPair<QString, QByteArray>> big{
        {QStringLiteral("BIG.BIN"), QByteArray(6 << 20, 'g')}};
    makeGPTWith(big);
    auto map = attach();
    ASSERT_TRUE(map);
    image.closeCache();
    const QByteArray before = image.bytes(0, kBlocks * 512);
    auto written = map->copy();
    support = written->partitions()[0]->supportObject();
    auto *resizing = dynamic_cast<PartitionSupportResizing *>(support.get());
    ASSERT_TRUE(resizing);
    auto context = committing();
    JTError error;
    EXPECT_FALSE(resizing->resizeVolumeToSize(8192, *context, nullptr, 0, &error));
    EXPECT_EQ(error.domain(), FATErrorDomain);
    EXPECT_EQ(error.code(), 1);
    EXPECT_TRUE(error.localizedDescription().startsWith(
        QStringLiteral("FAT filesystem resize failed because there is not enough free space")))
        << error.description().toStdString();
    // A failed resize keeps the size of the partition object as well, so writing this map
    // afterwards would not cut the volume.
    EXPECT_EQ(written->partitions()[0]->size(), kFATBlocks);
    context->closeAllCaches();
    maps->releaseClaimedDisks();
    maps->closeAllCaches();
    EXPECT_EQ(image.bytes(0, kBlocks * 512), before);
    expectFiles(kFATBlocks, big);
}

// ---- NTFS ----

constexpr uint64_t kNTFSBlocks = 24576; // 12 MiB at kFATBase

// Adds NTFS volumes to the fixture. makeNTFS takes the place of makeGPT and has to run before
// attach; the rest of the order is the same.
class NTFSSupportTest : public SupportTest {
  protected:
    // GPT: one basic-data partition holding an NTFS volume with the files.
    // With `dirty`, its $LogFile holds a record, as after a crash.
    void makeNTFS(bool dirty = false) {
        ASSERT_EQ(
            image.run(QStringLiteral("sgdisk"), {"-n", "1:2048:+12M", "-t", "1:0700"}).exitCode, 0);
        const QString path = QString::fromStdString(folder.path) + QStringLiteral("/ntfs.img");
        ASSERT_TRUE(makeImageFile(path.toStdString(), kNTFSBlocks * 512));
        ASSERT_EQ(
            runProgram(QStringLiteral("mkntfs"), {"-F", "-Q", "-q", "-L", "WIN", path}).exitCode,
            0);
        for (const auto &[name, bytes] : ntfsFiles) {
            const QString source = QString::fromStdString(folder.path) + QStringLiteral("/") + name;
            writeFile(source, bytes);
            // ntfscp writes into the volume file before it goes into the image, so the partition
            // receives a finished volume in one piece.
            ASSERT_EQ(runProgram(QStringLiteral("ntfscp"), {"-q", path, source, name}).exitCode, 0);
        }
        if (dirty) {
            uint64_t start = 0, length = 0;
            // The log's place differs from volume to volume, so it is looked up in the finished
            // file instead of being assumed.
            ASSERT_TRUE(ntfs_testing::log_file_extent(path.toStdString(), &start, &length));
            ASSERT_TRUE(
                ntfs_testing::patch_bytes(path.toStdString(), start + 2048, {'R', 'C', 'R', 'D'}));
        }
        image.writeBytes(kFATBase * 512, readFile(path));
    }
    NTFSPartitionSupport *ntfsOf(const PartitionObjPtr &p) {
        // As with fatOf, the returned pointer lives as long as `support` holds this object and is
        // null for a partition of another class.
        support = p->supportObject();
        return dynamic_cast<NTFSPartitionSupport *>(support.get());
    }
    // The peers' judgement of the partition's bytes, and every file as
    // ntfscat reads it.
    void expectNTFS(uint64_t blocks) {
        // Three tools look at the same extracted bytes: ntfsfix without writing, ntfsresize for
        // the volume's structure, and ntfscat for the content of each file.
        const QString file = partitionFile(image, folder, kFATBase, blocks);
        const ProcessResult fix = runProgram(QStringLiteral("ntfsfix"), {"-n", file});
        EXPECT_EQ(fix.exitCode, 0) << fix.out.constData() << fix.err.constData();
        const ProcessResult info =
            runProgram(QStringLiteral("ntfsresize"), {"--info", "--no-action", "-f", file});
        EXPECT_EQ(info.exitCode, 0) << info.out.constData() << info.err.constData();
        for (const auto &[name, bytes] : ntfsFiles) {
            // A resized volume is marked for Windows' check, as ntfsresize
            // leaves it: ntfscat reads it only when forced.
            const ProcessResult cat = runProgram(QStringLiteral("ntfscat"), {"-f", file, name});
            EXPECT_TRUE(cat.out == bytes)
                << name.toStdString() << " " << cat.out.size() << " " << cat.err.constData();
        }
    }
    // big.bin is 3 MiB, which is 768 clusters of 4096 bytes. That gives the tests a lower bound
    // for the used size and makes a target of 2 MiB impossible.
    const QList<QPair<QString, QByteArray>> ntfsFiles{
        {QStringLiteral("a.txt"), QByteArray("alpha\n").repeated(300)},
        {QStringLiteral("big.bin"), QByteArray(3 << 20, 'n')}};
};

TEST_F(NTFSSupportTest, TheCheckRunsInTheBackgroundThenSizesAndFreeSpaceShow) {
    makeNTFS();
    auto map = attach();
    ASSERT_TRUE(map);
    auto p = map->partitions()[0];
    EXPECT_EQ(p->supportClass(), &NTFSPartitionSupportClass::classObject());
    NTFSPartitionSupport *ntfs = ntfsOf(p);
    ASSERT_TRUE(ntfs);
    // The map's reading queued a check already; once it is done, start over
    // with the job thread held, so the first reading can be seen.
    maps->waitForBackgroundJobsToFinish();
    // Clearing the stored result makes the next reading queue a new check. The blocker job below
    // goes in first, so that check cannot run before the test allows it.
    maps->setValueForKeyPartitionDevice(QVariant(), kConsistencyKey, p->partitionID(), disk);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    maps->scheduleJobOnDevice([released] { released.wait(); }, disk);
    // This reading can show what the boot sector and the volume information give, but not the free
    // space. The consistency is stored as unknown and the volume does not count as valid yet.
    ntfs->updateFileSystemData();
    QStringList names;
    for (const auto &property : p->filesystemProperties()) names.append(property->name());
    EXPECT_EQ(names, (QStringList{"Type", "Cluster size", "Number of clusters", "Sector size",
                                  "Flags", "Hidden sectors", "Version"}));
    EXPECT_NE(p->filesystemValidity(), 1);
    EXPECT_EQ(maps->valueForKeyPartitionDevice(kConsistencyKey, p->partitionID(), disk),
              QVariant(QStringLiteral("kUnknownConsistency")));
    EXPECT_EQ(p->filesystemName(), QStringLiteral("WIN"));
    // The blocker has to be let go before the jobs are waited for, or the wait would not end.
    release.set_value();
    maps->waitForBackgroundJobsToFinish();
    EXPECT_EQ(maps->valueForKeyPartitionDevice(kConsistencyKey, p->partitionID(), disk),
              QVariant(QStringLiteral("kConsistent")));
    // The job stores its findings with the controller; the partition object takes them over when
    // it is read again.
    ntfs->updateFileSystemData();
    EXPECT_EQ(p->filesystemValidity(), 1);
    EXPECT_TRUE(p->getFilesystemProperty(kPropFreeCount).isValid());
    const uint64_t used =
        maps->valueForKeyPartitionDevice(kNumUsedClustersKey, p->partitionID(), disk).toULongLong();
    EXPECT_GT(used, uint64_t(3 << 20) / 4096);
    // The minimum is the used clusters plus one sector, in 512-byte blocks: 1000 used clusters
    // would give 8001. The extra sector is room for the backup boot sector, which lies behind the
    // last cluster.
    EXPECT_EQ(p->minimumSize(), (used * 4096 + 512) / 512);
    EXPECT_GT(p->maximumSize(), p->size());
    EXPECT_TRUE(maps->warningsForDevice(disk).isEmpty());
}

TEST(NTFSSupportClassTest, SizesRoundToWholeClustersAfterTheFirstSector) {
    const auto &ntfs = NTFSPartitionSupportClass::classObject();
    // One sector is set aside and the rest is cut to whole 4096-byte clusters: 1000000000 - 512
    // holds 244140 of them, which is 999997440 bytes, and adding the 512 back gives 999997952.
    EXPECT_EQ(ntfs.roundSizeInBytesForPartition(1000000000, nullptr),
              std::optional<uint64_t>(999997952));
    // The entry for the support class is left out of the text, the volume name is shown in
    // quotation marks, and a key the class does not know is printed with its value instead of
    // being dropped.
    EXPECT_EQ(NTFSPartitionSupportClass::formattedParametersFromFormatParameters(
                  {{kFormatFilesystemSupportClass, ntfs.className()},
                   {kFormatVolumeName, QStringLiteral("Disk")},
                   {QStringLiteral("x"), 1}}),
              QStringLiteral("Volume Name: \u201CDisk\u201D, <Unknown Parameter: x = 1>"));
}

TEST_F(NTFSSupportTest, ResizeBothWaysInTwoPassesKeepsEveryFile) {
    makeNTFS();
    auto map = attach();
    ASSERT_TRUE(map);
    ntfsOf(map->partitions()[0])->updateFileSystemData();
    // A volume becomes valid through the background check, so the check has to be finished before
    // the loop starts to read maps.
    maps->waitForBackgroundJobsToFinish();
    // Shrinks to 8 MiB, then grows back to the 12 MiB of the original.
    for (const uint64_t size : {uint64_t(16384), kNTFSBlocks}) {
        maps->flushPartitionMapsForDevice(disk, false);
        map = maps->partitionMapForDevice(disk);
        ASSERT_TRUE(map);
        ntfsOf(map->partitions()[0])->updateFileSystemData();
        // No wait stands between the new reading and this line, so it rests on the result of a
        // check finished earlier. The wait before the loop and the one at the end of each round
        // provide it.
        ASSERT_EQ(map->partitions()[0]->filesystemValidity(), 1);
        resizeInTwoPasses(map, size);
        expectNTFS(size);

        // Reopened by our reading, whose check finds the volume consistent.
        maps->flushPartitionMapsForDevice(disk);
        map = maps->partitionMapForDevice(disk);
        ASSERT_TRUE(map);
        // The stored consistency is read just below; without this wait it could still be the
        // unknown value of a running check.
        maps->waitForBackgroundJobsToFinish();
        EXPECT_EQ(map->partitions()[0]->size(), size);
        EXPECT_EQ(maps->valueForKeyPartitionDevice(kConsistencyKey,
                                                   map->partitions()[0]->partitionID(), disk),
                  QVariant(QStringLiteral("kConsistent")));
    }
}

TEST_F(NTFSSupportTest, AResizeBelowTheUsedSizeOrOfABrokenVolumeLeavesTheDiskAlone) {
    makeNTFS();
    auto map = attach();
    ASSERT_TRUE(map);
    ntfsOf(map->partitions()[0])->updateFileSystemData();
    maps->waitForBackgroundJobsToFinish();
    // 4096 blocks are 2 MiB, too few for the 3 MiB file. 16384 blocks are a size the same files do
    // fit into, so in the second case it is the damaged bitmap that stops the resize. The damage
    // stays in the image, so that case comes last.
    struct Case {
        uint64_t size;
        bool breakBitmap;
        int code;
        QString text;
    } cases[] = {{4096, false, 3,
                  QStringLiteral("Unable to resize the NTFS filesystem after failing to relocate "
                                 "data. Try running a defragmenter on the volume or increase the "
                                 "size.")},
                 {16384, true, 2,
                  QStringLiteral("There are inconsistencies with this volume; repair your volume "
                                 "and try again")}};
    for (const Case &c : cases) {
        if (c.breakBitmap) {
            // A used cluster (the boot sector's) marked free in $Bitmap,
            // whose bytes ntfscat gives and whose only place they name.
            image.closeCache();
            const QString file = partitionFile(image, folder, kFATBase, kNTFSBlocks);
            // Attribute type 0x80 is the data of an NTFS file, so this reads the content of the
            // bitmap.
            const QByteArray bitmap =
                runProgram(QStringLiteral("ntfscat"), {"-a", "0x80", file, "$Bitmap"}).out;
            ASSERT_FALSE(bitmap.isEmpty());
            const QByteArray volume = readFile(file);
            // The place of the bitmap is found by searching the volume for its bytes. They must
            // occur exactly once, or the patch could hit something other than the bitmap.
            const qsizetype at = volume.indexOf(bitmap);
            ASSERT_GE(at, 0);
            ASSERT_EQ(volume.lastIndexOf(bitmap), at);
            // Bit 0 of the first byte belongs to cluster 0; a first byte of 0xFF, for example,
            // becomes 0xFE. The offset found is relative to the partition, so the partition's
            // start is added when writing.
            QByteArray flipped = bitmap.left(1);
            flipped[0] = char(flipped[0] & ~1); // cluster 0, the boot sector
            image.writeBytes(kFATBase * 512 + at, flipped);
        }
        image.closeCache();
        // Taken after the damage was done, so the comparison at the end of the round sees just
        // what the resize itself did.
        const QByteArray before = image.bytes(0, kBlocks * 512);
        auto written = map->copy();
        auto *resizing = dynamic_cast<PartitionSupportResizing *>(ntfsOf(written->partitions()[0]));
        auto context = committing();
        JTError error;
        EXPECT_FALSE(resizing->resizeVolumeToSize(c.size, *context, nullptr, 0, &error));
        EXPECT_EQ(error.domain(), PartitionSupportErrorDomain);
        EXPECT_EQ(error.code(), c.code) << error.description().toStdString();
        EXPECT_EQ(error.localizedDescription(), c.text);
        // The size in the copied map is unchanged too, so map and volume still agree after the
        // failure.
        EXPECT_EQ(written->partitions()[0]->size(), kNTFSBlocks);
        context->closeAllCaches();
        maps->releaseClaimedDisks();
        maps->closeAllCaches();
        EXPECT_EQ(image.bytes(0, kBlocks * 512), before);
    }
    // Read afresh, the broken volume fails the background check: a warning,
    // and the next reading says so.
    maps->flushPartitionMapsForDevice(disk);
    map = maps->partitionMapForDevice(disk);
    ASSERT_TRUE(map);
    maps->waitForBackgroundJobsToFinish();
    auto p = map->partitions()[0];
    EXPECT_EQ(maps->valueForKeyPartitionDevice(kConsistencyKey, p->partitionID(), disk),
              QVariant(QStringLiteral("kInconsistent")));
    ASSERT_EQ(maps->warningsForDevice(disk).size(), 1);
    EXPECT_TRUE(maps->warningsForDevice(disk)[0].contains(QStringLiteral("is inconsistent")));
    // The check ran after the map was first read, so its verdict gets into the properties with
    // this second reading, as the last entry.
    ntfsOf(p)->updateFileSystemData();
    EXPECT_TRUE(p->filesystemProperties().last()->name() == QStringLiteral("Volume inconsistent"));
}

TEST_F(NTFSSupportTest, FormatRenameAndCloneGiveVolumesThePeersAccept) {
    makeNTFS();
    auto map = attach();
    ASSERT_TRUE(map);
    auto copy = map->copy();
    auto p = copy->partitions()[0];
    // Made from the class directly, as a format does it, and not taken from the partition's
    // present content.
    support = NTFSPartitionSupportClass::classObject().makeSupportObject(p);
    auto *ntfs = dynamic_cast<NTFSPartitionSupport *>(support.get());
    const QVariantMap parameters{
        {kFormatFilesystemSupportClass, NTFSPartitionSupportClass::classObject().className()},
        {kFormatVolumeName, QStringLiteral("Fresh")}};
    auto context = committing();
    ASSERT_TRUE(ntfs->formatVolumeWithParameters(parameters, *context, nullptr));
    context->closeAllCaches();
    maps->closeAllCaches();
    // Formatting also sets the partition's MBR type, and 7 is the one for NTFS.
    EXPECT_EQ(p->mbrType(), 7u);
    QString file = partitionFile(image, folder, kFATBase, kNTFSBlocks);
    EXPECT_EQ(runProgram(QStringLiteral("ntfsfix"), {"-n", file}).exitCode, 0);
    EXPECT_EQ(runProgram(QStringLiteral("blkid"), {"-p", "-s", "TYPE", "-o", "value", file})
                  .out.trimmed(),
              QByteArray("ntfs"));
    EXPECT_EQ(runProgram(QStringLiteral("blkid"), {"-p", "-s", "LABEL", "-o", "value", file})
                  .out.trimmed(),
              QByteArray("Fresh"));

    // Renamed, then given a new serial as a clone.
    const QByteArray serial =
        runProgram(QStringLiteral("blkid"), {"-p", "-s", "UUID", "-o", "value", file}).out;
    // A new context, since the caches of the one used for formatting have been closed.
    context = committing();
    ASSERT_TRUE(ntfs->setVolumeName(QStringLiteral("Renamed disk"), *context));
    // Finishing a clone takes the volume label from the partition's name, so "Clone" replaces the
    // label written one line earlier. It also draws a new serial, which keeps the clone
    // distinguishable from its source.
    p->setPartitionName(QStringLiteral("Clone"));
    ASSERT_TRUE(ntfs->finishCloningPartitionWithContext(*context));
    context->closeAllCaches();
    maps->closeAllCaches();
    file = partitionFile(image, folder, kFATBase, kNTFSBlocks);
    EXPECT_EQ(runProgram(QStringLiteral("ntfsfix"), {"-n", file}).exitCode, 0);
    EXPECT_EQ(runProgram(QStringLiteral("ntfslabel"), {file}).out.trimmed(), QByteArray("Clone"));
    EXPECT_NE(runProgram(QStringLiteral("blkid"), {"-p", "-s", "UUID", "-o", "value", file}).out,
              serial);
}

TEST_F(SupportTest, OnlyTheFATUsedRangesMakeTheWholeVolume) {
    makeGPT();
    auto map = attach();
    ASSERT_TRUE(map);
    support = map->partitions()[0]->supportObject();
    // Uses the support object stored just before. If the bitmap missed a cluster in use, that
    // cluster would be zero in the copy, and fsck.fat or the file comparison would fail.
    copyOnlyUsedRanges(kFATBase, kFATBlocks);
    expectFiles(kFATBlocks, files);
    maps->flushPartitionMapsForDevice(disk);
    map = maps->partitionMapForDevice(disk);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->partitions()[0]->filesystemValidity(), 1);
}

TEST_F(NTFSSupportTest, OnlyTheNTFSUsedRangesMakeTheWholeVolume) {
    makeNTFS();
    auto map = attach();
    ASSERT_TRUE(map);
    // The background check reads the same volume, so it is finished before the partition's bytes
    // are replaced.
    maps->waitForBackgroundJobsToFinish();
    support = map->partitions()[0]->supportObject();
    image.closeCache();
    // Saved beforehand, because the copy starts from zeros and overwrites the entire partition,
    // this last sector at block 26623 included.
    const QByteArray backupBoot = image.bytes((kFATBase + kNTFSBlocks - 1) * 512, 512);
    copyOnlyUsedRanges(kFATBase, kNTFSBlocks);
    // The backup boot sector lies past the last cluster, in the partition's
    // last sector: no bitmap bit covers it, and a copy writes it apart.
    image.writeBytes((kFATBase + kNTFSBlocks - 1) * 512, backupBoot);
    expectNTFS(kNTFSBlocks);
    maps->flushPartitionMapsForDevice(disk);
    map = maps->partitionMapForDevice(disk);
    ASSERT_TRUE(map);
    // The consistency asked for below comes from the check that the new reading queued, so that
    // check has to be finished first.
    maps->waitForBackgroundJobsToFinish();
    EXPECT_EQ(maps->valueForKeyPartitionDevice(kConsistencyKey, map->partitions()[0]->partitionID(),
                                               disk),
              QVariant(QStringLiteral("kConsistent")));
}

TEST_F(NTFSSupportTest, ADirtyVolumeShowsOnlyThatAndWarnsOnce) {
    makeNTFS(true);
    auto map = attach();
    ASSERT_TRUE(map);
    auto p = map->partitions()[0];
    ASSERT_EQ(p->supportClass(), &NTFSPartitionSupportClass::classObject());
    // The volume is read twice, and the number of warnings must stay at 1: a repeated reading of
    // the same dirty volume adds none.
    for (int reading = 0; reading < 2; reading++) {
        ntfsOf(p)->updateFileSystemData();
        QStringList names;
        for (const auto &property : p->filesystemProperties()) names.append(property->name());
        // For a dirty volume the reading stops at these two properties, so callers cannot expect
        // cluster counts or free space from it.
        EXPECT_EQ(names, (QStringList{"Type", "Volume dirty"}));
        EXPECT_EQ(maps->warningsForDevice(disk).size(), 1) << reading;
    }
    // value(0) gives an empty string when the list is empty, so a missing warning shows as a
    // failed expectation and not as a crash.
    EXPECT_TRUE(maps->warningsForDevice(disk).value(0).contains(
        QStringLiteral("was not unmounted cleanly")));
    EXPECT_NE(p->filesystemValidity(), 1);
}

} // namespace
