// The script model over the main controller: the application's keys and
// element lookup, "status" and "progress", the errors of commands while
// busy, the disk and volume objects over the in-process disk back end, the
// engines' script options, and "defragment" resumed by the end of a run.
#include "AppFixture.h"
#include "ProgressTestSupport.h"
#include "RunTestSupport.h"

#include "DiskServices/JTDiskArbitration.h"
#include "InterfaceKit/JTXCStatusBar.h"
#include "JTApp/JTException.h"
#include "app/scripting/QVAppleScriptObjects.h"
#include "app/scripting/QVScriptCommand.h"
#include "app/scripting/QVScriptingServer.h"
#include "app/views/QVPopUpButton.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace apptest;
using namespace diskarb;

namespace {

// The smallest description that makes a disk an HFS volume: its kind and a name. Tests add further
// keys with with().
Description hfs(const char *name = "Work") {
    return {{kDADiskDescriptionVolumeKindKey, std::string("hfs")},
            {kDADiskDescriptionVolumeNameKey, std::string(name)}};
}

// Works on its own copy and replaces a key that is already there: with(hfs("Data"),
// kDADiskDescriptionVolumeKindKey, "msdos") keeps the name but is no longer HFS.
Description with(Description d, const char *key, DescValue value) {
    d[key] = std::move(value);
    return d;
}

// An engine that takes script options.
class OptionsEngine : public FakeEngine {
  public:
    using FakeEngine::FakeEngine;
    // The plain fake engine used for "Quick" ignores script options; this override is the whole
    // difference between the two.
    bool takesScriptingParameters() const override { return true; }
};

// Tries each of the four script types in turn, since a list of elements does not say what it
// holds. An element of another type adds no name, so the result can be shorter than the input.
QStringList namesOf(const QVariantList &elements) {
    QStringList names;
    for (const QVariant &e : elements) {
        if (auto a = QVScriptObjectAs<QVAppleScriptAlgorithm>(e)) names << a->name();
        if (auto c = QVScriptObjectAs<QVAppleScriptClassSet>(e)) names << c->name();
        if (auto d = QVScriptObjectAs<QVAppleScriptDisk>(e)) names << d->name();
        if (auto v = QVScriptObjectAs<QVAppleScriptVolume>(e)) names << v->name();
    }
    return names;
}

// A null string stands for an invalid or unknown element, so a failed lookup shows up as a failed
// comparison and not as a crash on an empty list.
QString nameOf(const QVariant &element) {
    const QStringList names = namesOf({element});
    return names.isEmpty() ? QString() : names.first();
}

// Builds the controller over three fake off-line engines whose places the tests rely on: 0 is
// "Compact", 1 is "Full Defrag" and 2 is "Quick". The engine lists are filled before initialize()
// and the controller's construction, so both already see the fakes.
class ScriptingTest : public testing::Test, protected StagedDisks {
  protected:
    ScriptingTest() : env(folder.path()) {
        QVAppServices::shared().offlineEngines = fakeEngines(
            {QStringLiteral("Compact"), QStringLiteral("Full Defrag"), QStringLiteral("Quick")});
        // Replaces the factory at index 1 with one of the same name whose engine takes options, so
        // names and order stay as they were.
        QVAppServices::shared().offlineEngines[1] = [](QVDiskController *c) {
            return std::make_shared<OptionsEngine>(c, QStringLiteral("Full Defrag"));
        };
        QVAppServices::shared().onlineEngines.clear();
        // The controller class keeps static state across tests, so it is reset before it is
        // initialised again with this test's engines.
        QVMainController::resetClassForTesting();
        QVMainController::initialize();
        controller = std::make_unique<QVMainController>();
        controller->awakeFromNib();
    }
    ~ScriptingTest() override {
        // The controller goes first, while the staged disks it may still have selected exist; only
        // then are they taken away.
        controller.reset();
        unstage();
    }

    // Runs `body` as the handling of a command; answers the command.
    template <class F> std::shared_ptr<QVScriptCommand> handle(F body) {
        // While the Current object lives, this command is the one being handled, so errors raised
        // by code that is not given a command still land on it. It is a shared pointer because
        // handlers may keep the command beyond the call.
        auto command = std::make_shared<QVScriptCommand>();
        QVScriptCommand::Current current(command.get());
        body(command);
        return command;
    }

    // Takes the key first and the name second, the reverse of the controller's method.
    QVariant element(const QString &key, const QString &name) {
        return controller->valueWithNameInPropertyWithKey(name, key);
    }

    AppFolder folder;
    AppEnvironment env;
    std::unique_ptr<QVMainController> controller;
};

} // namespace

// ---- application keys and element lookup

TEST_F(ScriptingTest, TheTwelveKeysAndLookupByNameIndexAndCoercion) {
    // Walks through the three ways a script names an element: by name, by index, and by a plain
    // value that is coerced to one or the other.
    QVMainController &c = *controller;
    for (const char *key :
         {"algorithms", "classSets", "disks", "volumes", "selectedVolume", "selectedAlgorithm",
          "selectedClassSet", "progress", "progressText", "status", "errorCode", "errorMessage"})
        EXPECT_TRUE(QVMainController::applicationDelegateHandlesKey(QLatin1String(key))) << key;
    EXPECT_FALSE(QVMainController::applicationDelegateHandlesKey(QStringLiteral("name")));

    EXPECT_EQ(namesOf(c.scriptElementsForKey(QStringLiteral("algorithms"))),
              (QStringList{"Compact", "Full Defrag", "Quick"}));
    const QVariantList sets = c.scriptElementsForKey(QStringLiteral("classSets"));
    ASSERT_FALSE(sets.isEmpty());
    // The built-in class set comes first in the script's list but is not in classSetsList, hence
    // the one extra element in the size check below.
    const auto builtIn = QVScriptObjectAs<QVAppleScriptClassSet>(sets[0]);
    ASSERT_TRUE(builtIn);
    EXPECT_EQ(builtIn->name(), QStringLiteral("Default"));
    EXPECT_EQ(builtIn->path(), QStringLiteral("Default.classes"));
    EXPECT_EQ(builtIn->index(), 0u);
    EXPECT_EQ(sets.size(), c.classSetsList.size() + 1);

    const QString algorithms = QStringLiteral("algorithms");
    // Names match without regard to case but only as a whole: "fULL dEFRAG" is found and "Full" is
    // not. An unknown key such as "engines" gives an invalid value and no error.
    EXPECT_EQ(nameOf(element(algorithms, QStringLiteral("fULL dEFRAG"))),
              QStringLiteral("Full Defrag"));
    EXPECT_FALSE(element(algorithms, QStringLiteral("Full")).isValid());
    EXPECT_FALSE(element(QStringLiteral("engines"), QStringLiteral("Quick")).isValid());
    // Indexes start at zero, so with three engines 2 is the last and 3 gives an invalid value.
    EXPECT_EQ(nameOf(c.valueAtIndexInPropertyWithKey(2, algorithms)), QStringLiteral("Quick"));
    EXPECT_FALSE(c.valueAtIndexInPropertyWithKey(3, algorithms).isValid());
    // A string is looked up as a name and a number as an index. The number's type does not matter
    // as long as it is whole and in range, so 2.0 works like 2.
    EXPECT_EQ(nameOf(c.coerceValueForKey(QStringLiteral("quick"), algorithms)),
              QStringLiteral("Quick"));
    EXPECT_EQ(nameOf(c.coerceValueForKey(1, algorithms)), QStringLiteral("Full Defrag"));
    EXPECT_EQ(nameOf(c.coerceValueForKey(qulonglong(2), algorithms)), QStringLiteral("Quick"));
    EXPECT_EQ(nameOf(c.coerceValueForKey(2.0, algorithms)), QStringLiteral("Quick"));
    EXPECT_EQ(nameOf(c.coerceValueForKey(uint8_t(0), QStringLiteral("classSets"))),
              QStringLiteral("Default"));
    // A number that names no element as it stands never reaches another one
    // by wrapping, truncating or rounding.
    const double inf = std::numeric_limits<double>::infinity();
    // Cut to 32 bits, 0x100000001 and -4294967295 would both become 1 and select "Full Defrag";
    // 1.5 truncated would do the same, and -0.5 would become 0. A boolean is not a number here
    // either, although true converts to 1.
    for (const QVariant &value :
         {QVariant(qulonglong(0x100000001ULL)), QVariant(qulonglong(0x100000000ULL)),
          QVariant(qlonglong(0x100000002LL)), QVariant(qlonglong(-1)), QVariant(-4294967295LL),
          QVariant(1000), QVariant(uint(1000)), QVariant(-1), QVariant(1.5), QVariant(-0.5),
          QVariant(4294967297.0), QVariant(1e300), QVariant(std::nan("")), QVariant(inf),
          QVariant(-inf), QVariant(true), QVariant(QVariantList{1}), QVariant(QByteArray("1"))}) {
        for (const char *key : {"algorithms", "classSets", "disks", "volumes"})
            EXPECT_FALSE(c.coerceValueForKey(value, QLatin1String(key)).isValid())
                << key << " " << qPrintable(value.toString()) << " " << value.typeName();
    }

    // The selected algorithm follows the menu; "selected" follows it too.
    c.selectAlgorithmByIndex(2);
    EXPECT_EQ(nameOf(c.scriptValueForKey(QStringLiteral("selectedAlgorithm"))),
              QStringLiteral("Quick"));
    EXPECT_TRUE(QVScriptObjectAs<QVAppleScriptAlgorithm>(element(algorithms, "Quick"))->selected());
    EXPECT_EQ(nameOf(c.scriptValueForKey(QStringLiteral("selectedClassSet"))),
              QStringLiteral("Default"));
    // No disk has been selected yet, so the key reads as an invalid value and not as some first
    // volume.
    EXPECT_FALSE(c.scriptValueForKey(QStringLiteral("selectedVolume")).isValid());
}

// Sets the controller's flags by hand to show their order of precedence, with no run taking place.
TEST_F(ScriptingTest, StatusAndProgressFollowTheRunAndTheStoredError) {
    QVMainController &c = *controller;
    // Reads the key anew on each call, so every check sees the state as just changed.
    auto status = [&] { return c.scriptValueForKey(QStringLiteral("status")).toString(); };
    EXPECT_EQ(status(), QStringLiteral("idle"));
    // Without a progress indicator the value is 100, not 0, so a script polling for completion
    // sees a finished state.
    EXPECT_EQ(c.scriptValueForKey(QStringLiteral("progress")).toDouble(), 100.0);
    EXPECT_EQ(c.scriptValueForKey(QStringLiteral("progressText")).toString(), QString());

    c.failWithScriptErrorCode(1005, QStringLiteral("it broke"));
    EXPECT_EQ(status(), QStringLiteral("fail")); // idle, but failed until the next run
    EXPECT_EQ(c.scriptValueForKey(QStringLiteral("errorCode")).toInt(), 1005);
    EXPECT_EQ(c.scriptValueForKey(QStringLiteral("errorMessage")).toString(),
              QStringLiteral("it broke"));
    // The error 1005 is still stored at this point: a run waiting to go outranks it, so the status
    // is "wait" and not "fail".
    c.waitingToGo = true;
    EXPECT_EQ(status(), QStringLiteral("wait"));
    c.waitingToGo = false;
    // Clearing the flag alone would bring "fail" back; the stored error has to be reset before the
    // status is "idle" again.
    c.resetScriptingErrors();
    EXPECT_EQ(status(), QStringLiteral("idle"));
    c.weAreBusy = true;
    EXPECT_EQ(status(), QStringLiteral("work"));
    c.weAreBusy = false;

    c.statusBar->setShowsProgressIndicator(true);
    c.statusBar->setMessage(QStringLiteral("Defragmenting"));
    // Style 1 has no measurable progress and reads as -1, which no real percentage can be. Style 0
    // passes the bar's own value through.
    c.statusBar->setProgressIndicatorStyle(1);
    EXPECT_EQ(c.scriptValueForKey(QStringLiteral("progress")).toDouble(), -1.0);
    c.statusBar->setProgressIndicatorStyle(0);
    c.statusBar->setDoubleValue(42.5);
    EXPECT_EQ(c.scriptValueForKey(QStringLiteral("progress")).toDouble(), 42.5);
    EXPECT_EQ(c.scriptValueForKey(QStringLiteral("progressText")).toString(),
              QStringLiteral("Defragmenting"));
}

TEST_F(ScriptingTest, CommandsWhileBusyFailWithErrorOne) {
    QVMainController &c = *controller;
    const JTDiskPtr disk = add("image41", hfs());
    // An unpartitioned image: the disk is given both as the volume and as its parent.
    const QVAppleScriptVolume volume(disk, disk);
    c.weAreBusy = true;
    const auto algorithm = QVScriptObjectAs<QVAppleScriptAlgorithm>(element("algorithms", "Quick"));
    const auto set =
        QVScriptObjectAs<QVAppleScriptClassSet>(c.valueAtIndexInPropertyWithKey(0, "classSets"));
    // Some handlers are given the command and others, like setSelectedVolume, are not. The table
    // covers both kinds, because handle() also makes the command the current one.
    const std::vector<
        std::pair<std::function<void(const std::shared_ptr<QVScriptCommand> &)>, QString>>
        cases = {
            {[&](auto &cmd) { algorithm->handleSelectCommand(cmd.get()); },
             "Cannot select a different algorithm whilst Korvane is busy"},
            {[&](auto &cmd) { set->handleSelectCommand(cmd.get()); },
             "Cannot select a different class set whilst Korvane is busy"},
            {[&](auto &) { c.setSelectedVolume(volume); },
             "Cannot select a different volume whilst Korvane is busy"},
            {[&](auto &cmd) { volume.handleDefragmentCommand(cmd, {}, {}); },
             "Must stop existing defragmentation operation first"},
        };
    for (const auto &[body, text] : cases) {
        const auto command = handle(body);
        EXPECT_EQ(command->scriptErrorNumber(), 1) << qPrintable(text);
        EXPECT_EQ(command->scriptErrorString(), text);
        // A refused command must not stay suspended, because no run will end later to resume it.
        EXPECT_FALSE(command->isSuspended());
    }
    QVAppleScriptGoCommand go;
    // Run without a Current object: the command puts the error on itself.
    go.performDefaultImplementation();
    EXPECT_EQ(go.scriptErrorNumber(), 1);
    EXPECT_EQ(go.scriptErrorString(),
              QStringLiteral("Must stop existing defragmentation operation first"));
    // Index 0 is what was selected before. The attempt to select "Quick" would have made it 2, so
    // the refusal came before any change.
    EXPECT_EQ(c.selectedAlgorithmIndex(), 0);
    EXPECT_FALSE(c.currentDefragCommand);
    c.weAreBusy = false;
}

// Asking for the status turns a stored failure into the error of the asking command, so a script
// that polls is stopped by it.
TEST_F(ScriptingTest, CheckStatusRaisesTheStoredErrorOnlyWhenThereIsOne) {
    QVMainController &c = *controller;
    QVAppleScriptCheckStatusCommand clean;
    {
        QVScriptCommand::Current current(&clean);
        clean.performDefaultImplementation();
    }
    EXPECT_EQ(clean.scriptErrorNumber(), 0);

    c.failWithScriptErrorCode(1004, QStringLiteral("extents"));
    QVAppleScriptCheckStatusCommand failed;
    {
        QVScriptCommand::Current current(&failed);
        failed.performDefaultImplementation();
    }
    EXPECT_EQ(failed.scriptErrorNumber(), 1004);
    EXPECT_EQ(failed.scriptErrorString(), QStringLiteral("extents"));

    // The stored 1004 is not cleared here, only held back while a run is waiting to go.
    c.waitingToGo = true; // a run about to start: nothing is raised
    QVAppleScriptCheckStatusCommand waiting;
    {
        QVScriptCommand::Current current(&waiting);
        waiting.performDefaultImplementation();
    }
    EXPECT_EQ(waiting.scriptErrorNumber(), 0);
    c.waitingToGo = false;
}

// ---- disks and volumes

TEST_F(ScriptingTest, DisksListOnlyHfsCapableVolumesWithTheirPropertiesAndMounts) {
    QVMainController &c = *controller;
    // The whole disk has no volume kind or content type and so is not a volume itself; its
    // partitions are told apart by the entries below.
    const JTDiskPtr whole =
        add("image42", {{kDADiskDescriptionDeviceModelKey, std::string("Disk Image")},
                        {kDADiskDescriptionDeviceVendorKey, std::string("Veltrane")},
                        {kDADiskDescriptionBusNameKey, std::string("virtual")},
                        {kDADiskDescriptionMediaBSDUnitKey, uint64_t(42)}});
    const JTDiskPtr mac = add("image42p1", hfs("Mac"));
    // Looks like a volume in every way but its kind, so it must be left out of the lists and,
    // further down, of the mounts too.
    add("image42p2", with(hfs("Data"), kDADiskDescriptionVolumeKindKey, std::string("msdos")));
    // Has no volume kind at all and counts as HFS through its content type alone, as a partition
    // without a recognised file system would.
    const JTDiskPtr byContent =
        add("image42p3", {{kDADiskDescriptionMediaContentKey, std::string("Apple_HFS")}});
    ASSERT_TRUE(whole && mac && byContent);

    const QVAppleScriptDisk disk(whole);
    QStringList volumes;
    for (const QVAppleScriptVolume &v : disk.volumes()) volumes << v.name();
    EXPECT_EQ(volumes, (QStringList{"/dev/image42p1", "/dev/image42p3"}));
    // Checked with contains and not as a full list, so other disks known to the back end do not
    // matter. A partition belongs under its disk and is no disk of its own.
    EXPECT_TRUE(namesOf(c.scriptElementsForKey(QStringLiteral("disks"))).contains("/dev/image42"));
    EXPECT_FALSE(
        namesOf(c.scriptElementsForKey(QStringLiteral("disks"))).contains("/dev/image42p1"));

    const QVariantMap p = disk.properties();
    EXPECT_EQ(p.value("name"), whole->rawDiskDeviceName());
    EXPECT_EQ(p.value("displayedName"), whole->bestName());
    EXPECT_EQ(p.value("deviceModel"), QStringLiteral("Disk Image"));
    EXPECT_EQ(p.value("deviceVendor"), QStringLiteral("Veltrane"));
    EXPECT_EQ(p.value("busName"), QStringLiteral("virtual"));
    EXPECT_EQ(p.value("mediaBSDUnit").toUInt(), 42u);
    EXPECT_EQ(p.value("mediaBSDName"), QStringLiteral("image42"));
    EXPECT_EQ(p.value("mediaBlockSize").toUInt(), whole->mediaBlockSize());

    // A partition mounted twice is listed twice.
    setMounts({{QStringLiteral("/dev/image42p1"), QStringLiteral("/mnt/a"), 0},
               {QStringLiteral("/dev/image42p1"), QStringLiteral("/mnt/b"), 0},
               {QStringLiteral("/dev/image42p2"), QStringLiteral("/mnt/c"), 0}});
    // Both objects may hold what they read before the mounts were set, so they are flushed to make
    // them look at the new table.
    mac->flushCachedInformation();
    whole->flushCachedInformation();
    const QVAppleScriptVolume volume(mac, whole);
    EXPECT_EQ(volume.mountList(), (std::vector<QString>{"/mnt/a", "/mnt/b"}));
    QStringList diskMounts;
    for (const QVScriptMount &m : disk.mountList()) diskMounts << m.volume + " " + m.path;
    // The mount of image42p2 at /mnt/c is missing on purpose: the disk lists mounts only for the
    // volumes it offers to scripts.
    EXPECT_EQ(diskMounts, (QStringList{"/dev/image42p1 /mnt/a", "/dev/image42p1 /mnt/b"}));

    EXPECT_EQ(volume.displayedName(), QStringLiteral("Mac"));
    EXPECT_EQ(volume.parentDisk().name(), QStringLiteral("/dev/image42"));
    // Device names contain slashes, which would split the path, so each is written as an
    // underscore and its hex code: "/dev/image42" becomes "_2fdev_2fimage42".
    EXPECT_EQ(QVScriptingServer::pathForElement(QVariant::fromValue(volume)),
              QStringLiteral("/disks/_2fdev_2fimage42/volumes/_2fdev_2fimage42p1"));
}

TEST_F(ScriptingTest, DeviceNamesNormaliseWithoutRawTwins) {
    // Only a bare name gets "/dev/" in front. A string that already starts with a slash comes back
    // unchanged, even outside /dev.
    const std::vector<std::pair<const char *, const char *>> cases = {
        {"sdb1", "/dev/sdb1"},
        {"/dev/sdb1", "/dev/sdb1"},
        {"/dev/ram0", "/dev/ram0"}, // not "/dev/am0": Linux has no raw devices
        {"/dev/rdisk1s2", "/dev/rdisk1s2"},
        {"/Volumes/x", "/Volumes/x"},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(QVScriptNormalisedDevicePath(QLatin1String(in)), QLatin1String(out)) << in;
}

TEST_F(ScriptingTest, AVolumeIsSelectedByItsDeviceAndAnUnsupportedOneIsRefused) {
    QVMainController &c = *controller;
    const JTDiskPtr disk = add("image43", hfs());
    ASSERT_TRUE(disk);
    const QVAppleScriptVolume volume(disk, disk);
    auto command = handle([&](auto &cmd) { volume.handleSelectCommand(cmd.get()); });
    EXPECT_EQ(command->scriptErrorNumber(), 0);
    EXPECT_EQ(c.selectedDisk, disk);
    // Read back, the selected volume is the one chosen, as its "selected" says.
    const auto chosen = QVScriptObjectAs<QVAppleScriptVolume>(
        c.scriptValueForKey(QStringLiteral("selectedVolume")));
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->disk(), disk);
    EXPECT_TRUE(chosen->selected());
    // Another object for the same device is selected as well.
    const auto twin = std::make_shared<JTDADisk>(disk->diskRef());
    ASSERT_NE(twin, disk);
    EXPECT_TRUE(QVAppleScriptVolume(twin, twin).selected());

    // The kind is still HFS; the content type alone makes it unsupported, so the refusal cannot
    // rest on the volume kind.
    const JTDiskPtr boot =
        add("image44", with(hfs(), kDADiskDescriptionMediaContentKey, std::string("Apple_Boot")));
    command = handle([&](auto &) { c.setSelectedVolume(QVAppleScriptVolume(boot, boot)); });
    EXPECT_EQ(command->scriptErrorNumber(), 2);
    EXPECT_EQ(command->scriptErrorString(),
              QStringLiteral("Cannot select a volume with an unsupported content type."));
    // The refusal leaves the earlier selection alone.
    EXPECT_EQ(c.selectedDisk, disk);
    // Defragmenting is refused with the same number 2 but a text of its own, and before the
    // command is suspended.
    command = handle(
        [&](auto &cmd) { QVAppleScriptVolume(boot, boot).handleDefragmentCommand(cmd, {}, {}); });
    EXPECT_EQ(command->scriptErrorNumber(), 2);
    EXPECT_EQ(command->scriptErrorString(),
              QStringLiteral("Cannot defragment a volume with an unsupported content type."));
    EXPECT_FALSE(command->isSuspended());
}

// ---- script options

TEST_F(ScriptingTest, ParametersReachTheEngineAndABadRecordChangesNothing) {
    // Four-character keywords are translated to the engine's own option names: "qvcf" arrives as
    // kCompactFully and "qvrb" as kCompactRebuildBTrees. Reading the parameters translates them
    // back to an equal record.
    const auto full =
        QVScriptObjectAs<QVAppleScriptAlgorithm>(element("algorithms", "Full Defrag"));
    const auto quick = QVScriptObjectAs<QVAppleScriptAlgorithm>(element("algorithms", "Quick"));
    ASSERT_TRUE(full && quick);
    QVScriptDescriptor record = QVScriptDescriptor::record();
    record.setDescriptorForKeyword(QVScriptDescriptor::boolean(true), QVFourCharCode("qvcf"));
    record.setDescriptorForKeyword(QVScriptDescriptor::int32(3), QVFourCharCode("qvrb"));
    full->setParameters(record);
    const QVariantMap set{{QStringLiteral("kCompactFully"), true},
                          {QStringLiteral("kCompactRebuildBTrees"), 3}};
    EXPECT_EQ(controller->algorithmScriptingParametersByIndex(1), set);
    EXPECT_EQ(full->parameters(), record);

    // Holds the two good entries and one whose value cannot be converted. The set throws, and the
    // parameters stored before remain as they were.
    QVScriptDescriptor bad = record;
    bad.setDescriptorForKeyword({QVFourCharCode("obj "), {}}, QVFourCharCode("qvmh"));
    EXPECT_THROW(full->setParameters(bad), JTException);
    EXPECT_EQ(controller->algorithmScriptingParametersByIndex(1), set);
    // An empty list is accepted and clears the options, unlike the bad record, which changes
    // nothing.
    full->setParameters(QVScriptDescriptor::list());
    EXPECT_TRUE(controller->algorithmScriptingParametersByIndex(1).isEmpty());

    // An engine without script options reads empty and ignores a set.
    quick->setParameters(record);
    EXPECT_EQ(quick->parameters(), QVScriptDescriptor::record());
    EXPECT_TRUE(QVDefragEngine::engines()->at(2).instance->scriptingParameters().isEmpty());
}

// ---- "defragment": suspended until the run ends

namespace {

// Adds to the run fixture a count of resumes, because a script hangs if its command is never
// resumed and must not be answered twice.
class ScriptDefragmentTest : public testing::Test, public RunFixture {
  protected:
    // A "defragment" command as the transport makes it: it notes when it
    // is resumed.
    std::shared_ptr<QVScriptCommand> command() {
        auto made = std::make_shared<QVScriptCommand>();
        made->setResumeHandler([this](QVScriptCommand &, const QVariant &) { ++resumed; });
        return made;
    }
    int resumed = 0;
};

Description imageDisk() {
    return with(hfs(), kDADiskDescriptionDeviceModelKey, std::string("Disk Image"));
}

} // namespace

// Each failure ends a suspended "defragment" in the same way: one resume, the code on the command,
// the same code stored in the controller, and the command dropped.
TEST_F(ScriptDefragmentTest, ResumesWithTheCodeOfEachFailure) {
    QVMainController &c = *controller;
    const JTDiskPtr disk = selectDisk("image97", imageDisk());
    const QVAppleScriptVolume volume(disk, disk);
    // The code is both the expected result and, for 1012 and 1013, the switch that selects the
    // set-up in the loop.
    struct Case {
        int32_t code;
        std::function<void()> fail;
    };
    const std::vector<Case> cases = {
        {1005,
         [&] {
             c.QVMCdefragFailedWithInfo(
                 {{QStringLiteral("NSLocalizedDescription"), QStringLiteral("bad")}});
         }},
        {1007,
         [&] {
             // The job id is set first so that the abort notice is about the current job.
             c.currentJobId = 77;
             c.QVMCdidAbortJob(77);
         }},
        {1012, [&] { c.go(); }}, // a window Go while the script's run waits
        {1013, [&] {}},          // a volume without a disk: nothing selected
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.code);
        resumed = 0;
        const auto cmd = command();
        // A default-made volume has no disk. The whole handler runs here, while the other cases
        // install and suspend the command by hand.
        if (k.code == 1013) {
            QVAppleScriptVolume().handleDefragmentCommand(cmd, {}, {});
        } else {
            // Suspended while the run waits to go.
            c.currentDefragCommand.reset();
            // Only the 1012 case needs a run that is waiting to go, since its failure is a Go
            // pressed during that wait.
            c.waitingToGo = k.code == 1012;
            c.setCurrentDefragCommand(cmd);
            cmd->suspendExecution();
            k.fail();
            // Cleared before the status is read: a waiting run outranks a stored error, and "wait"
            // would hide the expected "fail".
            c.waitingToGo = false;
        }
        EXPECT_EQ(resumed, 1);
        EXPECT_EQ(cmd->scriptErrorNumber(), k.code);
        EXPECT_EQ(c.lastScriptError, k.code);
        EXPECT_FALSE(c.currentDefragCommand);
        EXPECT_EQ(c.scriptValueForKey(QStringLiteral("status")).toString(), QStringLiteral("fail"));
    }
    drainMain();
}

// "defragment" with an on-line engine where the on-line road cannot serve the
// volume (the kernel mounted it; a snapshot device) fails at once, saying
// why, and nothing runs.
TEST_F(ScriptDefragmentTest, AnOnlineEngineWhereItCannotRunIsRefused) {
    QVMainController &c = *controller;
    // Only image98 is mounted. The second case has no entry here and is refused for its media
    // path.
    std::vector<JTMountEntry> mounts{
        {QStringLiteral("/dev/image98"), QStringLiteral("/media/work"), 0, true}};
    // The source refers to the local table, so it has to be taken out again at the end of the
    // test, before the table goes out of scope.
    JTDiskArbitration::instance()->setMountTableSource(
        [&]() -> std::optional<std::vector<JTMountEntry>> { return mounts; });
    struct Case {
        const char *disk;
        Description description;
        const char *why;
    } cases[] = {
        {"image98", imageDisk(),
         "The Quick (on-line) algorithm moves files only on volumes Korvane mounts itself"},
        {"image99",
         with(imageDisk(), kDADiskDescriptionMediaPathKey,
              std::string("IOService:/x/com_veltrane_systems_SnapshotController/image99")),
         "The Quick (on-line) algorithm cannot be used on this volume whilst running in this "
         "mode."},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.disk);
        resumed = 0;
        // Emptied for each case so that the later check proves that this very refusal opened no
        // alert.
        env.alerts->alerts.clear();
        useEngine(false);
        const JTDiskPtr disk = selectDisk(k.disk, k.description);
        // The selection is cleared so that the command has to work from its own volume and not
        // from a disk the window already has.
        c.setSelectedDisk(nullptr);
        const auto cmd = command();
        QVAppleScriptVolume(disk, disk).handleDefragmentCommand(cmd, {}, {});
        // Anything the command queued gets its chance to run here, so the count of zero
        // defragmentations below means that none was started.
        drainMain();
        EXPECT_EQ(resumed, 1);
        EXPECT_EQ(cmd->scriptErrorNumber(), 1009);
        // Only the beginning is compared: the fixed sentence and the reason for this disk, with
        // room for text after them.
        EXPECT_TRUE(cmd->scriptErrorString().startsWith(
            QStringLiteral("You cannot use this algorithm on the selected volume. ") +
            QLatin1String(k.why)))
            << cmd->scriptErrorString().toStdString();
        EXPECT_TRUE(env.alerts->alerts.empty()); // a script gets no sheet
        EXPECT_FALSE(c.waitingToGo);
        EXPECT_FALSE(c.currentDefragCommand);
        EXPECT_EQ(dc->defragments.load(), 0);
        EXPECT_EQ(c.scriptValueForKey(QStringLiteral("status")).toString(), QStringLiteral("fail"));
    }
    JTDiskArbitration::instance()->setMountTableSource({});
}
