/*
 * Answers script queries and commands about algorithms, class sets, disks and volumes, mostly by
 * asking the main controller, which is looked up anew on each call. Algorithms and class sets are
 * known by their index, disks and volumes by the disk object they hold. The selecting methods do
 * nothing when there is no controller. Starting a defragmentation is the longest path: it checks
 * for refusals, selects the disk, applies the given algorithm and class set through their own
 * select methods, then suspends the command and hands it to the controller before the start.
 */
#include "app/scripting/QVAppleScriptObjects.h"

#include "JTApp/JTException.h"
#include "JTApp/JTLog.h"
#include "app/controller/QVMainController.h"
#include "app/scripting/QVScriptCommand.h"

namespace {

QVMainController *controller() {
    return QVMainController::mainController();
}

QVScriptSpecifier named(const QString &key, const QString &name) {
    // A specifier by name carries index -1. Class sets do the reverse and give an index with an
    // empty name.
    return {key, name, -1, {}};
}

bool busy() {
    return controller() && controller()->isBusy();
}

QString mediaContentOf(const JTDiskPtr &disk) {
    return disk ? disk->mediaContent() : QString();
}

// The disk would not be shown in the volume list: logged and refused.
bool refuseUnsupported(QVScriptCommand *command, const JTDiskPtr &disk, const QString &message) {
    // The controller is used unchecked, so callers must have made sure there is one. A result of
    // true means the command, if given, has already been failed and the caller has to stop.
    if (!disk || controller()->shouldShowDisk(disk)) return false;
    JTLog("Media content is \"%s\"", qUtf8Printable(mediaContentOf(disk)));
    if (command) command->failWith(2, message);
    return true;
}

} // namespace

QString QVScriptNormalisedDevicePath(const QString &name) {
    // The naming module's device path: a path stays, a name gets "/dev/".
    return JTDiskValues::rawDiskDeviceName(name);
}

// ---- algorithms

QVScriptSpecifier QVAppleScriptAlgorithm::objectSpecifier() const {
    return named(QStringLiteral("algorithms"), name_);
}

bool QVAppleScriptAlgorithm::selected() const {
    return controller() && controller()->selectedAlgorithmIndex() == int64_t(index_);
}

void QVAppleScriptAlgorithm::handleSelectCommand(QVScriptCommand *command) const {
    if (!controller()) return;
    // The selection stays as it is during a run. The error can be reported only when there is a
    // command, but the call ends here either way.
    if (busy()) {
        if (command)
            command->failWith(
                1, QStringLiteral("Cannot select a different algorithm whilst Korvane is busy"));
        return;
    }
    controller()->selectAlgorithmByIndex(int(index_));
}

QVScriptDescriptor QVAppleScriptAlgorithm::parameters() const {
    return QVScriptRecordFromOptions(
        controller() ? controller()->algorithmScriptingParametersByIndex(index_) : QVariantMap());
}

void QVAppleScriptAlgorithm::setParameters(const QVScriptDescriptor &record) const {
    // Converted in full first: a bad item leaves the options as they were.
    const QVariantMap options = QVScriptOptionsFromRecord(record);
    if (controller()) controller()->setAlgorithmScriptingParametersByIndex(options, index_);
}

// ---- class sets

QVScriptSpecifier QVAppleScriptClassSet::objectSpecifier() const {
    return {QStringLiteral("classSets"), {}, int64_t(index_), {}};
}

bool QVAppleScriptClassSet::selected() const {
    // The cast makes a negative index huge, -1 becoming 2^64 - 1, so it matches no real class set.
    return controller() && uint64_t(controller()->selectedClassSetIndex()) == index_;
}

void QVAppleScriptClassSet::handleSelectCommand(QVScriptCommand *command) const {
    if (!controller()) return;
    if (busy()) {
        if (command)
            command->failWith(
                1, QStringLiteral("Cannot select a different class set whilst Korvane is busy"));
        return;
    }
    controller()->selectClassSetByIndex(int(index_));
}

// ---- disks

QString QVAppleScriptDisk::name() const {
    return theDisk ? theDisk->rawDiskDeviceName() : QString();
}

QVScriptSpecifier QVAppleScriptDisk::objectSpecifier() const {
    return named(QStringLiteral("disks"), name());
}

std::vector<QVAppleScriptVolume> QVAppleScriptDisk::volumes() const {
    if (!controller() || !theDisk) return {};
    return controller()->volumesWithinDisk(theDisk);
}

// Pairs each mount point with the volume on the same device. Both device names go through the same
// normalisation, so a bare name and a full path can match. Entries that belong to none of this
// disk's volumes are left out, and a volume mounted in two places appears twice.
std::vector<QVScriptMount> QVAppleScriptDisk::mountList() const {
    std::vector<QVScriptMount> list;
    if (!theDisk) return list;
    // Fetched once, since each call to volumes() asks the controller again.
    const std::vector<QVAppleScriptVolume> all = volumes();
    for (const JTMountEntry &entry :
         theDisk->currentMounts().value_or(std::vector<JTMountEntry>{})) {
        const QString partition = QVScriptNormalisedDevicePath(entry.partition);
        for (const QVAppleScriptVolume &volume : all)
            if (QVScriptNormalisedDevicePath(volume.name()) == partition) {
                list.push_back({volume.name(), entry.mountedAt});
                // One mount entry yields at most one pair, for the first volume that matches.
                break;
            }
    }
    return list;
}

QVariantMap QVAppleScriptDisk::properties() const {
    // Guards the reference below, which needs a disk. A script then gets an empty record.
    if (!theDisk) return {};
    JTDADisk &d = *theDisk;
    return {
        {QStringLiteral("name"), d.rawDiskDeviceName()},
        {QStringLiteral("displayedName"), d.bestName()},
        {QStringLiteral("isRootDevice"), d.isRootDevice()},
        {QStringLiteral("mediaBlockSize"), d.mediaBlockSize()},
        {QStringLiteral("mediaBSDMajor"), d.mediaBSDMajor()},
        {QStringLiteral("mediaBSDMinor"), d.mediaBSDMinor()},
        {QStringLiteral("mediaBSDUnit"), d.mediaBSDUnit()},
        {QStringLiteral("mediaBSDName"), d.mediaBSDName()},
        {QStringLiteral("mediaIsEjectable"), d.mediaIsEjectable()},
        {QStringLiteral("mediaIsRemovable"), d.mediaIsRemovable()},
        {QStringLiteral("mediaIsWritable"), d.mediaIsWritable()},
        {QStringLiteral("deviceIsInternal"), d.deviceIsInternal()},
        {QStringLiteral("deviceModel"), d.deviceModel()},
        {QStringLiteral("devicePath"), d.devicePath()},
        {QStringLiteral("deviceProtocol"), d.deviceProtocol()},
        {QStringLiteral("deviceRevision"), d.deviceRevision()},
        {QStringLiteral("deviceVendor"), d.deviceVendor()},
        {QStringLiteral("deviceUnit"), d.deviceUnit()},
        {QStringLiteral("busName"), d.busName()},
        {QStringLiteral("busPath"), d.busPath()},
    };
}

// ---- volumes

QString QVAppleScriptVolume::contentType() const {
    return mediaContentOf(theDisk);
}

QString QVAppleScriptVolume::name() const {
    return theDisk ? theDisk->rawDiskDeviceName() : QString();
}

QString QVAppleScriptVolume::displayedName() const {
    return theDisk ? theDisk->volumeName() : QString();
}

bool QVAppleScriptVolume::selected() const {
    if (!controller() || !theDisk) return false;
    const JTDiskPtr chosen = controller()->selectedDisk;
    // The device name is compared as well, so a different object for the same device still counts
    // as selected.
    return chosen && (chosen == theDisk || chosen->rawDiskDeviceName() == name());
}

std::vector<QString> QVAppleScriptVolume::mountList() const {
    std::vector<QString> list;
    if (!theDisk) return list;
    const QString device = QVScriptNormalisedDevicePath(theDisk->mediaBSDName());
    // The loop runs over the vector that value_or returns, so it does not depend on how long the
    // optional lives. Having no mount list is treated like an empty one.
    for (const JTMountEntry &entry : theDisk->currentMounts().value_or(std::vector<JTMountEntry>{}))
        if (QVScriptNormalisedDevicePath(entry.partition) == device)
            list.push_back(entry.mountedAt);
    return list;
}

QVScriptSpecifier QVAppleScriptVolume::objectSpecifier() const {
    QVScriptSpecifier specifier = named(QStringLiteral("volumes"), name());
    // Places the volume inside its disk, so the specifier names both: this volume of that disk.
    specifier.container.push_back(parentDisk().objectSpecifier());
    return specifier;
}

void QVAppleScriptVolume::handleSelectCommand(QVScriptCommand *) const {
    if (controller()) controller()->setSelectedVolume(*this);
}

QVariantMap QVAppleScriptVolume::properties() const {
    return {
        {QStringLiteral("name"), name()},
        {QStringLiteral("displayedName"), displayedName()},
        {QStringLiteral("contentType"), contentType()},
        {QStringLiteral("selected"), selected()},
        {QStringLiteral("parentDisk"), parentDisk().name()},
    };
}

// Makes both refusals before it touches the controller's state, so a refused command leaves the
// current selection alone. The command is shared because the controller is given it as well and
// may need it after this call returns.
void QVAppleScriptVolume::handleDefragmentCommand(const std::shared_ptr<QVScriptCommand> &command,
                                                  const QVariant &algorithm,
                                                  const QVariant &classSet) const {
    QVMainController *c = controller();
    if (!c || !command) return;
    // The select methods used below check for a running operation too, but only after the disk
    // would have been changed.
    if (c->isBusy()) {
        command->failWith(1, QStringLiteral("Must stop existing defragmentation operation first"));
        return;
    }
    // Fails with number 2, where a busy controller gives 1, so a script can tell the two refusals
    // apart.
    if (refuseUnsupported(command.get(), theDisk,
                          QStringLiteral("Cannot defragment a volume with an unsupported content "
                                         "type.")))
        return;
    c->setAboutToDefrag();
    c->setSelectedDisk(theDisk);
    // A value that is not an algorithm, such as an omitted argument, converts to null and the
    // current algorithm stays.
    if (const auto chosen = QVScriptObjectAs<QVAppleScriptAlgorithm>(algorithm))
        chosen->handleSelectCommand(command.get());
    // The class set may come as text or as an object. Text is looked up among the controller's
    // class sets with case respected, so "Basic" does not find "basic". Any other value falls
    // through both branches and changes nothing.
    if (classSet.typeId() == QMetaType::QString) {
        // A name must match exactly; none matching keeps the current set.
        for (const QVariant &element : c->scriptElementsForKey(QStringLiteral("classSets"))) {
            const auto set = QVScriptObjectAs<QVAppleScriptClassSet>(element);
            if (set && set->name() == classSet.toString()) {
                set->handleSelectCommand(command.get());
                break;
            }
        }
    } else if (const auto set = QVScriptObjectAs<QVAppleScriptClassSet>(classSet)) {
        set->handleSelectCommand(command.get());
    }
    // Suspending and handing over the command come before the start, so the controller already
    // holds it even if the operation were to end at once.
    command->suspendExecution();
    c->setCurrentDefragCommand(command);
    c->goFromScript();
}
