// Operations and their context: requirements merged in the declaring pass,
// checked, then the committing pass; the set-property operation's names and
// texts; an operation that writes a GPT map end to end; the helper wrappers
// against the fake helper; and the GPT map's decisions on unknown states.
#include "libpart/OperationContext.h"

#include "JTApp/testing/FakeHelper.h"
#include "JTApp/testing/JTTestSupport.h"
#include "libpart/GPTPartitionMap.h"
#include "libpart/part_helper.h"
#include "libpart/testing/controller_testing.h"
#include "libpart/testing/map_images.h"
#include "libpart/testing/test_operations.h"

#include <QCryptographicHash>
#include <QFile>

#include <gtest/gtest.h>

using namespace part_testing;

namespace {

// Counted in 512-byte blocks: 32768 × 512 is 16 MiB, enough for the two 4 MiB partitions that
// SetUp makes. Code that wants bytes has to multiply, as imageDisk does.
constexpr uint64_t kBlocks = 32768;

// Sets the two fields that the merge rules compare and leaves the rest at their defaults. The lock
// numbers are not ordered by strength: 0 is none, 1 shared and 2 exclusive.
JTDiskCacheOptions opts(bool writable, int lock = 0) {
    JTDiskCacheOptions o;
    o.writable = writable;
    o.lock = uint8_t(lock);
    return o;
}

// Digest of the image as it stands on disk, so it sees what was written through to the file and
// not what a cache still holds. A file that cannot be opened gives an empty array instead of a
// digest.
QByteArray fileHash(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash h(QCryptographicHash::Sha1);
    h.addData(&f);
    return h.result();
}

class ContextTest : public testing::Test {
  protected:
    // Builds from the bottom up: the operation controller takes a reference to the map controller,
    // and the context is made from the operation controller. The shared pointer is a plain one, so
    // ownership stays with the fixture's maps member.
    void SetUp() override {
        backend = diskBackend();
        maps = std::make_unique<PartMapController>();
        PartMapControllerServices::setShared(maps.get());
        operations = std::make_shared<TestOperationController>(*maps);
        context = JTOperationContext::contextWithOperationController(operations);
        // Partition 1 starts at sector 2048 and has 8192 sectors (4 MiB), partition 2 follows it.
        // Later tests rely on that start, on the size and on the order of the two.
        ASSERT_EQ(image
                      .run(QStringLiteral("sgdisk"),
                           {"-n", "1:2048:+4M", "-t", "1:0700", "-n", "2:0:+4M", "-t", "2:af00"})
                      .exitCode,
                  0);
    }
    // Runs against the order of SetUp. The context and the operations go first because they lean
    // on the map controller; claims and caches are then given up while that controller still
    // exists, and the backend settles before it is destroyed.
    void TearDown() override {
        context.reset();
        operations.reset();
        maps->releaseClaimedDisks();
        maps->closeAllCaches();
        backend->settle();
        maps.reset();
    }
    // Makes a new object per call over the same image file. The name alone tells two of them
    // apart, which is how the tests get "another disk" without a second image. These disks are not
    // attached to the backend.
    std::shared_ptr<ImageDisk> imageDisk(const QString &name = QStringLiteral("disk9")) {
        return std::make_shared<ImageDisk>(name, image.path(), kBlocks * 512);
    }

    MapImage image{kBlocks};
    std::shared_ptr<diskarb::MemoryBackend> backend;
    std::unique_ptr<PartMapController> maps;
    std::shared_ptr<TestOperationController> operations;
    std::shared_ptr<JTOperationContext> context;
};

// The lock merge is neither a maximum nor a minimum of the numbers: 2 wins over 0, but 0 wins over
// 1. Writable is kept if either side asks for it, and a read-only side has no say in the lock, as
// in (writer, 2) with (reader, 0) giving 2.
TEST_F(ContextTest, RequirementsMergeByTheTable) {
    struct Case {
        JTDiskCacheOptions first, second;
        bool writable;
        int lock;
    } cases[] = {
        {opts(false), opts(true, 1), true, 1},   // read then write: one writer
        {opts(true, 2), opts(false), true, 2},   // a reader adds nothing
        {opts(true, 2), opts(true, 0), true, 2}, // exclusive beats none
        {opts(true, 0), opts(true, 2), true, 2},
        {opts(true, 1), opts(true, 0), true, 0}, // none beats shared
        {opts(true, 0), opts(true, 1), true, 0},
        {opts(true, 1), opts(true, 1), true, 1},
    };
    auto disk = imageDisk();
    for (const Case &c : cases) {
        // A fresh context per case, since requirements pile up in a context and would merge with
        // those of the case before.
        auto ctx = JTOperationContext::contextWithOperationController(operations);
        ctx->willRequireCacheForDisk(disk, &c.first);
        ctx->willRequireCacheForDisk(disk, &c.second);
        const auto list = ctx->requirements();
        // Two declarations for one disk have to collapse into a single entry, whichever came
        // first.
        ASSERT_EQ(list.size(), 1);
        auto r = std::dynamic_pointer_cast<JTDiskRequirement>(list[0]);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->writable(), c.writable);
        EXPECT_EQ(int(r->options().lock), c.lock);
        // The opts helper never touches these two flags, yet the merged requirement has to carry
        // both.
        EXPECT_TRUE(r->options().uncached && r->options().allowInteraction);
    }
    // Another disk is another requirement.
    context->willRequireCacheForDisk(disk, nullptr);
    // The same image file under another name: requirements are kept apart by disk, not by the file
    // behind it. Null options are accepted as well.
    context->willRequireCacheForDisk(imageDisk(QStringLiteral("disk8")), nullptr);
    EXPECT_EQ(context->requirements().size(), 2);

    // A writable partition requirement replaces a claim; a read-only one
    // does not.
    auto map = readMap<GPTPartitionMap>(image);
    ASSERT_TRUE(map);
    auto ctx = JTOperationContext::contextWithOperationController(operations);
    ctx->claimPartition(map->partitions()[0]);
    JTDiskCacheOptions readOnly = opts(false);
    ctx->willRequireCacheForPartition(map->partitions()[0], &readOnly);
    // The claim and the read-only requirement stand side by side, hence two.
    EXPECT_EQ(ctx->requirements().size(), 2);
    JTDiskCacheOptions write = opts(true, 2);
    auto again = JTOperationContext::contextWithOperationController(operations);
    again->claimPartition(map->partitions()[0]);
    // Claiming twice must not leave a claim behind when the writable requirement takes over: one
    // entry is left, and it is the partition requirement.
    again->claimPartition(map->partitions()[0]);
    again->willRequireCacheForPartition(map->partitions()[0], &write);
    ASSERT_EQ(again->requirements().size(), 1);
    EXPECT_TRUE(std::dynamic_pointer_cast<JTPartitionRequirement>(again->requirements()[0]));
}

// While declaring, a request for a writer gives null and is remembered, whereas a request for a
// reader is met at once and adds no requirement. An operation therefore must not take a null
// writer for a failure in this pass.
TEST_F(ContextTest, TheDeclaringPassRecordsWritersAndHandsOutReaders) {
    auto disk = imageDisk();
    JTDiskCacheOptions write = opts(true, 2);
    EXPECT_FALSE(context->cacheForDisk(disk, &write));
    ASSERT_EQ(context->requirements().size(), 1);
    JTDiskCacheOptions read = opts(false);
    auto cache = context->cacheForDisk(disk, &read);
    ASSERT_TRUE(cache);
    EXPECT_FALSE(cache->writable());
    EXPECT_EQ(context->requirements().size(), 1);
    // The reader is let go before the checks open the same disk for writing with lock 2.
    cache.reset();
    // The checks open the writer.
    EXPECT_TRUE(context->checkRequirements());
    auto r = std::dynamic_pointer_cast<JTDiskRequirement>(context->requirements()[0]);
    ASSERT_TRUE(r && r->diskCache());
    EXPECT_TRUE(r->diskCache()->writable());
    // Passing the checks does not switch the context to committing; the caller has to do that with
    // setShouldCommit.
    EXPECT_FALSE(context->shouldCommit());
}

TEST_F(ContextTest, FailuresCarryTheirCodesTextsAndUnderlyingErrors) {
    // Nothing exists at this path, so the requirement can be declared but opening its writer fails
    // during the checks, which gives code 1.
    auto missing =
        std::make_shared<ImageDisk>(QStringLiteral("disk7"), image.path() + ".none", kBlocks * 512);
    JTDiskCacheOptions write = opts(true, 1);
    context->willRequireCacheForDisk(missing, &write);
    EXPECT_FALSE(context->checkRequirements());
    auto failure = context->failureError();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->domain(), JTOperationContextErrorDomain);
    EXPECT_EQ(failure->code(), 1);
    // The text has two slots. The one between the curly quotes comes out empty for this disk, the
    // one in parentheses holds disk7.
    EXPECT_EQ(failure->localizedDescription(),
              QStringLiteral("Halvercane was unable to get write access to the device "
                             "\u201C\u201D (disk7).  This may mean the device is write protected, "
                             "that you do not have permission to access it, or that it is in use "
                             "by something else."));

    // A refused claim: code 2 with the claim's error beneath.
    const std::string name = backend->attach_image(image.path().toStdString());
    backend->settle();
    JTDiskPtr disk = JTDiskArbitration::instance()->diskFromBSDName(QString::fromStdString(name));
    ASSERT_TRUE(disk);
    auto map = maps->partitionMapForDevice(disk);
    ASSERT_TRUE(map);
    // The partition's disk is described as not whole and with the UUID that the map holds for its
    // first partition, which ties the backend's p1 to that partition.
    diskarb::Description d{{diskarb::kDADiskDescriptionMediaWholeKey, false},
                           {diskarb::kDADiskDescriptionMediaUUIDKey,
                            map->partitions()[0]->uuid()->stringValue().toStdString()}};
    backend->add_disk(name + "p1", d);
    backend->settle();
    // Set up before the claim is made, so that the claim on p1 is answered with a refusal.
    backend->preset_dissenter(diskarb::Operation::claim, name + "p1",
                              {diskarb::kDAReturnBusy, "held"});
    auto ctx = JTOperationContext::contextWithOperationController(operations);
    LogRecorder log;
    // With committing on, claimPartition makes the claim at once and can fail here; in the
    // declaring pass it just adds a requirement.
    ctx->setShouldCommit(true);
    EXPECT_FALSE(ctx->claimPartition(map->partitions()[0]));
    failure = ctx->failureError();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), 2);
    EXPECT_EQ(failure->localizedDescription(),
              QStringLiteral("Halvercane could not gain exclusive access to a partition that it "
                             "needed to work on. Please review all other running applications "
                             "and if necessary, please contact our support team for more help."));
    // The context's own error has code 2, while the cause keeps its separate code, 7, and is
    // reached through the underlying error.
    auto under = PartUnderlyingError(*failure);
    ASSERT_TRUE(under);
    EXPECT_EQ(under->code(), 7);
    EXPECT_TRUE(log.contains(QStringLiteral("Claim failed for partition")));
    // The partition goes before the disk it sits on.
    backend->remove_disk(name + "p1");
    backend->remove_disk(name);
    backend->settle();
}

// A requirement that adds another while it is checked.
struct GrowingRequirement : JTBaseRequirement {
    PartDiskPtr other;
    JTRequirementPtr mergeWith(const JTRequirementPtr &) override { return nullptr; }
    bool checkRequirementWithContext(JTOperationContext &context) override {
        // Runs while checkRequirements is going through its requirements, so the list grows under
        // it.
        context.willRequireCacheForDisk(other, nullptr);
        return true;
    }
};

// Growth during the checks is reported in the log and does not fail them: checkRequirements still
// returns true.
TEST_F(ContextTest, ChangesDuringTheChecksAreLogged) {
    auto growing = std::make_shared<GrowingRequirement>();
    growing->other = imageDisk();
    context->addRequirement(growing);
    LogRecorder log;
    EXPECT_TRUE(context->checkRequirements());
    EXPECT_TRUE(log.contains(QStringLiteral("Requirements changed during checking!")));
}

// Operations that open a cache and run others inside them.
class OpeningOperation : public PartDiskOperation {
  public:
    using PartDiskOperation::PartDiskOperation;
    QString descriptiveName() const override { return QStringLiteral("Open"); }
    QString command() const override { return QStringLiteral("open"); }
    // Takes a cache for its device, runs the inner operation through the same context, then notes
    // whether its own cache outlived that. The result is true even without a cache, so tests look
    // at the fields and not at the return value.
    bool performWithContext(JTOperationContext &context) override {
        cache = context.cacheForDisk(device(), nullptr);
        if (inner) context.performOperation(inner);
        openAfterInner = cache && cache->isOpen();
        return true;
    }
    PartOperationPtr inner;
    // Kept after the operation returns, so that a test can ask whether the context closed it.
    DiskCachePtr cache;
    bool openAfterInner = false;
};

// The inner operation shares the disk and the context with the outer one. Were the caches closed
// when the inner one ends, the outer would go on with a closed cache; so closing has to wait until
// the outer operation returns, and then no operation is current.
TEST_F(ContextTest, OnlyTheOutermostCommittingOperationClosesEverything) {
    auto disk = imageDisk();
    auto outer = std::make_shared<OpeningOperation>(disk, -1);
    auto inner = std::make_shared<OpeningOperation>(disk, -1);
    outer->inner = inner;
    EXPECT_TRUE(context->performOperation(outer));
    EXPECT_TRUE(outer->cache->isOpen()); // the declaring pass closes nothing
    context->setShouldCommit(true);
    // This second run overwrites cache and openAfterInner, so the checks below speak of the
    // committing pass.
    EXPECT_TRUE(context->performOperation(outer));
    EXPECT_TRUE(outer->openAfterInner);
    EXPECT_FALSE(outer->cache->isOpen());
    EXPECT_FALSE(context->currentOperation());
}

// An operation of a class named "GroupPartMoveOperation", which exists only
// while a test holds it.
class GroupMove : public PartDiskOperation {
  public:
    // Keeps a reference to the class, not a copy: the JTClass has to outlive the operation.
    GroupMove(const JTClass &cls, const PartDiskPtr &device)
        : PartDiskOperation(device, -1), class_(cls) {}
    // Reports the class handed in instead of one of its own, which lets a test pose as an
    // operation of another name.
    const JTClass &operationClass() const override { return class_; }

  private:
    const JTClass &class_;
};

// The operation name follows from key and value: the bootable key gives the Unset name for false
// and the Set name for true, while another key falls back to the general name.
TEST_F(ContextTest, SetPropertyOperationNamesTextsAndCopies) {
    auto disk = imageDisk();
    auto bootable = HVProperty::boolPropertyWithKey(kGPTBootable, QStringLiteral("Bootable"), true);
    auto unset = PartSetPropertyOperation::setPropertyOperationForDevice(disk, 1, bootable, false);
    auto set = PartSetPropertyOperation::setPropertyOperationForDevice(disk, 1, bootable, true);
    auto visible = PartSetPropertyOperation::setPropertyOperationForDevice(
        disk, 1,
        HVProperty::boolPropertyWithKey(kGPTVisibleInWindows, QStringLiteral("Visible"), true),
        true);
    EXPECT_EQ(unset->operationName(), QStringLiteral("PartUnsetBootableOperation"));
    EXPECT_EQ(set->operationName(), QStringLiteral("PartSetBootableOperation"));
    EXPECT_EQ(visible->operationName(), QStringLiteral("PartSetPropertyOperation"));

    {
        // Confined to this block so that the class is gone before the real name is made below.
        JTClass absent(QStringLiteral("SomeOtherMove"), &PartDiskOperation::classObject());
        EXPECT_FALSE(unset->shouldPrecede(GroupMove(absent, disk))); // no such class here
    }
    const JTClass groupMove(QStringLiteral("GroupPartMoveOperation"),
                            &PartDiskOperation::classObject());
    GroupMove sameDevice(groupMove, disk),
        otherDevice(groupMove, imageDisk(QStringLiteral("disk8")));
    // Three conditions must meet for true: the operation unsets bootable, the other one is of the
    // group move class, and both are on the same device. The next three lines break one or more of
    // them in turn.
    EXPECT_TRUE(unset->shouldPrecede(sameDevice));
    EXPECT_FALSE(set->shouldPrecede(sameDevice));
    EXPECT_FALSE(unset->shouldPrecede(otherDevice));
    EXPECT_FALSE(unset->shouldPrecede(*visible));

    // The copy needs both property and value, since its operation name is worked out from them.
    auto copy = std::dynamic_pointer_cast<PartSetPropertyOperation>(unset->copy());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->property(), unset->property());
    EXPECT_EQ(copy->value(), unset->value());
    EXPECT_EQ(copy->operationName(), QStringLiteral("PartUnsetBootableOperation"));

    // Without partition names the text mentions just the disk; once they are set below, "Data" is
    // put in before "on disk9".
    EXPECT_EQ(unset->statusString(),
              QStringLiteral("Set \u201CBootable\u201D for partition on disk9"));
    auto map = readMap<GPTPartitionMap>(image);
    ASSERT_TRUE(map);
    const int64_t id = map->partitions()[1]->partitionID();
    auto named = PartSetPropertyOperation::setPropertyOperationForDevice(disk, id, bootable, false);
    named->setPartitionMapBefore(map);
    named->setPartitionNames(QStringLiteral("Data"));
    EXPECT_EQ(named->statusString(),
              QStringLiteral("Set \u201CBootable\u201D for partition Data on disk9"));
    // The 1 is the zero-based place of the second partition, partitions()[1], and the closing "0"
    // is the value false. The property's own description stands between them and is checked by its
    // beginning alone.
    EXPECT_TRUE(named->command().startsWith(QStringLiteral("set disk9 1 \"HVProperty ")));
    EXPECT_TRUE(named->command().endsWith(QStringLiteral("\" \"0\"")));
    EXPECT_EQ(named->parameters().value(QStringLiteral("Value")).toBool(), false);

    PartOperation abstract;
    // The base class leaves names and commands to its subclasses and throws, but it does answer
    // partitionNames, with "n/a".
    EXPECT_THROW(abstract.descriptiveName(), JTUnimplementedMethodException);
    EXPECT_THROW(abstract.command(), JTUnimplementedMethodException);
    EXPECT_EQ(abstract.partitionNames(), QStringLiteral("n/a"));
    EXPECT_EQ(PartOperation::diskIOError().code(), 2);
}

// Sets "GPT Visible In Windows" on the first partition through the context.
class VisibleOperation : public PartSetPropertyOperation {
  public:
    using PartSetPropertyOperation::PartSetPropertyOperation;
    // Serves both passes. The writer is asked for before shouldCommit is looked at, because that
    // request is what records the requirement; declaring then ends with true and nothing written.
    // When committing, the changed map is written to the cache and flushed to the image.
    bool performWithContext(JTOperationContext &context) override {
        setPartitionMapBefore(context.mapController().partitionMapForDevice(device()));
        if (!partitionMapBefore()) return false;
        JTDiskCacheOptions write = opts(true, 2);
        DiskCachePtr cache = context.cacheForDisk(device(), &write);
        if (!context.shouldCommit()) return true;
        // Tested after the declaring pass has left, since a null writer is normal there.
        if (!cache) return false;
        PartitionMapPtr after = applyWithContext(context);
        if (!after || !shouldBeVisible()) return false;
        // The flush is tried only if the map was written, and both must succeed.
        return after->writePartitionMapWithDiskCache(cache.get()) && cache->flush();
    }
};

// Goes through the order that a caller has to keep: perform while declaring, check the
// requirements, then perform while committing. The image's hash must stay the same through the
// first two, even though the checks open a writer.
TEST_F(ContextTest, AnOperationWritesAGPTPropertyOnlyWhenCommitting) {
    const std::string name = backend->attach_image(image.path().toStdString());
    backend->settle();
    JTDiskPtr disk = JTDiskArbitration::instance()->diskFromBSDName(QString::fromStdString(name));
    ASSERT_TRUE(disk);
    auto first = maps->partitionMapForDevice(disk)->partitions()[0];
    auto op = std::make_shared<VisibleOperation>(
        disk, first->partitionID(),
        HVProperty::boolPropertyWithKey(kGPTVisibleInWindows, QStringLiteral("Visible"), true),
        true);
    operations->queue = {op};
    const QByteArray before = fileHash(image.path());
    context->setShouldCommit(false);
    ASSERT_TRUE(context->performOperation(op));
    EXPECT_EQ(fileHash(image.path()), before);
    ASSERT_TRUE(context->checkRequirements());
    EXPECT_EQ(fileHash(image.path()), before);
    context->setShouldCommit(true);
    ASSERT_TRUE(context->performOperation(op));
    EXPECT_NE(fileHash(image.path()), before);

    // Read afresh from the image, so the flag seen is the one on disk and not the one held in the
    // operation's map.
    auto reread = readMap<GPTPartitionMap>(image);
    ASSERT_TRUE(reread);
    // Looked up by sector: 2048 is where SetUp put the first partition.
    auto *g = dynamic_cast<GPTPartitionObj *>(reread->partitionAt(2048).get());
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->visibleInWindows());
    // Lets go of the image's own cache before outside tools read the file.
    image.closeCache();
    const ProcessResult verify = image.run(QStringLiteral("sgdisk"), {"-v"});
    EXPECT_EQ(verify.exitCode, 0);
    EXPECT_TRUE(verify.out.contains("No problems found")) << verify.out.constData();
    // The MBR alone as fdisk reads it (libblkid, behind partx, takes an MBR
    // with a protective entry for no table): the partition at 2048, type 7.
    const ProcessResult fdisk =
        image.run(QStringLiteral("fdisk"), {"-t", "dos", "-l", "-o", "Start,Sectors,Id"});
    // Reads as start, sectors and type: the protective entry covers sectors 1 to 2047, then comes
    // the partition at 2048 with 8192 sectors (4 MiB), type 7. Runs of spaces and line ends are
    // folded first, so fdisk's column widths don't matter.
    EXPECT_TRUE(QString::fromUtf8(fdisk.out)
                    .section(QStringLiteral("Start Sectors Id"), 1)
                    .simplified()
                    .startsWith(QStringLiteral("1 2047 ee 2048 8192 7")))
        << fdisk.out.constData();
    backend->remove_disk(name);
    backend->settle();
}

TEST_F(ContextTest, UnknownGPTStatesAreDecidedOneOperationEach) {
    // 6 GiB: a small EFI partition just after the usable start, a small and
    // a 5 GiB partition with room after it.
    const uint64_t blocks = uint64_t(6) << 21;
    MapImage big(blocks);
    // Alignment is set to 1 so that the first partition can start at sector 40 and is not moved up
    // to a rounder one.
    ASSERT_EQ(big.run(QStringLiteral("sgdisk"),
                      {"-a", "1", "-n", "1:40:+100M", "-t", "1:ef00", "-n", "2:0:+100M", "-t",
                       "2:af00", "-n", "3:0:+5G", "-t", "3:af00"})
                  .exitCode,
              0);
    auto map = readMap<GPTPartitionMap>(big);
    ASSERT_TRUE(map);
    // Worked on as a copy, so the original map still has its unknown states when it is asked
    // below.
    auto repairing = std::static_pointer_cast<GPTPartitionMap>(map->copy());
    repairing->setRepairStateTo(1);
    EXPECT_TRUE(repairing->tieDownUnknowns().isEmpty());
    repairing->setRepairStateTo(2);
    EXPECT_TRUE(repairing->tieDownUnknowns().isEmpty());

    // Does two things: it stores the decisions in the map and returns one operation for each. That
    // is why the states read further down are already set and why a second call returns nothing.
    const auto ops = map->tieDownUnknowns();
    QStringList seen;
    for (const auto &o : ops) {
        auto *p = dynamic_cast<PartSetPropertyOperation *>(o.get());
        ASSERT_TRUE(p);
        // Built as index:key=value, for example "1:GPT Bootable=false" for the second partition.
        seen << QStringLiteral("%1:%2=%3")
                    .arg(map->indexFromID(p->partition()))
                    .arg(*p->property()->key())
                    .arg(p->value().toBool() ? "true" : "false");
    }
    // Only HFS volumes keep the installer's room: the EFI partition gets no
    // Bootable decision.
    EXPECT_EQ(seen, (QStringList{"0:GPT Reserve Space Before=true", "1:GPT Bootable=false",
                                 "2:GPT Bootable=true"}));
    auto *efi = dynamic_cast<GPTPartitionObj *>(map->partitions()[0].get());
    auto *large = dynamic_cast<GPTPartitionObj *>(map->partitions()[2].get());
    EXPECT_EQ(efi->reserveSpaceBefore(), 1);
    // -1 means still undecided. This partition offers no bootable property, so the state stays
    // unknown and yet yields no operation.
    EXPECT_EQ(efi->bootState(), -1);
    EXPECT_FALSE(efi->bootableProperty());
    EXPECT_EQ(large->bootState(), 1);
    EXPECT_TRUE(map->tieDownUnknowns().isEmpty()); // all decided now
}

class HelperWrapperTest : public FakeHelper::Test {};

// The wrappers turn their arguments into words: flags become "1" or "0", sizes become decimal
// text, and mount appends as many extra words as its count says. An answer other than zero comes
// back as -1 with the number in errno.
TEST_F(HelperWrapperTest, WrappersSendTheirWords) {
    EXPECT_EQ(FakeHelper::bounded([] { return helper_live_resize("/Volumes/Data", 1048576); }), 0);
    EXPECT_EQ(FakeHelper::bounded([] { return helper_bless("/a", "/b", "L"); }), 0);
    EXPECT_EQ(FakeHelper::bounded([] { return helper_startup_disk("sdb2", true); }), 0);
    const char *words[] = {"-t", "hfs"};
    EXPECT_EQ(FakeHelper::bounded([&] { return helper_mount(false, 2, words); }), 0);
    EXPECT_EQ(FakeHelper::bounded([] { return helper_unmount(true, "sdb2"); }), 0);
    std::vector<std::vector<std::string>> sent;
    // The first word of each request is dropped, so the comparison starts at the command's name.
    for (auto r : FakeHelper::requests()) sent.emplace_back(r.begin() + 1, r.end());
    const std::vector<std::vector<std::string>> expected{
        {"live_resize", "/Volumes/Data", "1048576"},
        {"bless", "/a", "/b", "L"},
        {"startup_disk", "sdb2", "1"},
        {"mount", "0", "-t", "hfs"},
        {"unmount", "1", "sdb2"},
    };
    EXPECT_EQ(sent, expected);

    FakeHelper::setAnswer(5);
    const auto failed = FakeHelper::bounded([] {
        // Cleared first, so that a 5 found afterwards comes from this call.
        errno = 0;
        const int r = helper_live_resize("/Volumes/Data", 1);
        // errno belongs to the thread and later calls may change it, so it is picked up inside the
        // lambda, right after the wrapper returns.
        return std::make_pair(r, errno);
    });
    EXPECT_EQ(failed.first, -1);
    EXPECT_EQ(failed.second, 5);
}

} // namespace
