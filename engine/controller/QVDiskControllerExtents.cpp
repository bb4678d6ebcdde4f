// Reading the extent map of the open volume: the class set compiled when it
// must be, the build retried while a mounted volume changes under it, every
// extent classified before the window sees it, and the most fragmented
// files named.
#include "engine/controller/QVDiskController.h"

#include "JTApp/JTException.h"
#include "classification/QVClassificationEngine.h"
#include "engine/controller/volume_errors_description.h"
#include "engine/engines/QVDefragEngine.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_volume.h"
#include "volume/JTFolderTree.h"
#include "volume/QVHFSCatalog.h"
#include "volume/QVHFSExtentMap.h"
#include "volume/QVVolumeHolder.h"

namespace {

// Builds the extent map of the open volume and stamps its extents with classes. QVDCreadExtents
// holds a reference to the volume while it works, settles the class set, then runs the build,
// during which the map reports extents back to extentMapGotExtentForObject. The two share
// currentClassifier_ and lastClassified_, which are therefore set before the controller becomes
// the map's delegate. The list of fragmented files is made only after a build succeeded, and is
// published under monitor_.
constexpr int kAttempts = 3;

// The text names the number of tries in words and has to be changed together with kAttempts.
const char *const kChangingTooMuch =
    "Unable to read consistent data from the volume because the volume is changing too much. "
    "Korvane has tried to read the disk three times but found spurious problems on all occasions. "
    "This is because the volume is being modified by Mac OS X. Try stopping any other running "
    "applications or unmount the volume. This can occur if Spotlight is reindexing the volume in "
    "which case you should wait a short while until Spotlight has finished and try again.";

QVariantMap readExtentsInfo(const QString &text) {
    return {{QStringLiteral("NSLocalizedDescription"), text},
            {QString::fromLatin1(kQVDCFailedOperationKey), QStringLiteral("Read Extents")}};
}

} // namespace

// The job sets ignoreMinorErrors_ beforehand: true for a plain read or an engine that works on the
// mounted volume, false for an off-line run.
bool QVDiskController::buildExtentMap(QVHFSExtentMap *map, JTFolderTree *folderTree) {
    return map->buildExtentMapWithBitmap(this, ignoreMinorErrors_.load(), folderTree);
}

// False does not imply that a message was sent. A volume that cannot be retained, a missing class
// set and a stale job all return silently, and the calling job decides how to end.
bool QVDiskController::QVDCreadExtents() {
    auto holder = volumeHolder_;
    auto map = holder->extentMap();
    if (!holder->retainHFSVolume()) return false;
    // Dropped on every way out, an exception's too: the close that cleans
    // up after one waits for every reference.
    struct Reference {
        QVHFSVolumeHolder *holder;
        bool holding = true;
        // May be called repeatedly; the flag makes sure that each retain is matched by one
        // release.
        void drop() {
            if (holding) holder->releaseVolume();
            holding = false;
        }
        ~Reference() { drop(); }
    } reference{holder.get()};
    auto dropReference = [&] { reference.drop(); };
    // The allocation bits of the set's read serve this job's builds only.
    struct DropBits {
        QVDiskController *c;
        ~DropBits() { c->dropAllocationBits(); }
    } dropBits{this};

    // The old map is withdrawn first, so that a missing class set leaves the controller without a
    // map and not with an outdated one.
    setExtentMap(nullptr);
    currentClassifier_ = classifier();
    // The remembered classes belong to the previous class set and must not be reused with this
    // one.
    lastClassified_ = {};
    if (!currentClassifier_) {
        dropReference();
        return false;
    }
    setExtentMap(map);
    QVClassificationClass *fragmented = currentClassifier_->fragmentedClass();
    // Category 0 stands for a class set that has no fragmented class.
    map->setFragmentedCategory(fragmented ? fragmented->classID() : 0);
    auto engine = defragmenter();
    // Catalog details are kept only for a defragment job whose engine asks for them; a plain read
    // does without.
    map->setShouldStashCatalogInfo(defragmenting_.load() && engine && engine->wantsCatalogInfo());
    map->setDelegate(this);
    auto folderTree = JTFolderTree::folderTreeWithVolume(holder);

    if (currentClassifier_->needsRecompileForVolume(holder.get())) {
        // Names the failure message that fits the step now running; it is set back to the extents
        // message once the compile is done.
        readStepFailure_ = &QVDiskControllerDelegate::diskControllerFailedToCompileClassifier;
        send(&QVDiskControllerDelegate::diskControllerWillCompileClassifier);
        if (!currentClassifier_->compileForVolume(holder, this, this, folderTree)) {
            // A stale job records no error here, since it is ending because it was given up and
            // not because the compile went wrong.
            if (!isStale()) {
                setFailureError(
                    JTError(QString::fromLatin1(kQVDCErrorDomain), QVDCErrorClassSetCompilation,
                            {{QStringLiteral("NSLocalizedDescription"),
                              QStringLiteral("Class set compilation failed; HFS errors:\n\n%1")
                                  .arg(volume_errors_description())},
                             {QString::fromLatin1(kQVDCFailedOperationKey),
                              QStringLiteral("Compile Class Set")}}));
                weFailed_.store(true);
                sendFailure(&QVDiskControllerDelegate::diskControllerFailedToCompileClassifier);
            }
            dropReference();
            return false;
        }
        readStepFailure_ = &QVDiskControllerDelegate::diskControllerFailedToReadExtents;
        send(&QVDiskControllerDelegate::diskControllerDidCompileClassifier);
    }
    send(&QVDiskControllerDelegate::diskControllerWillReadExtents);

    // A mounted volume may change under the walk: read it again while each
    // failure differs from the one before, three times at most.
    int attemptsLeft = kAttempts;
    // Starts at 0, which no retried failure can equal, because a hash of 0 is final by itself.
    uint32_t previousHash = 0;
    bool built = false, finalFailure = false;
    // Whichever way the builds end, later reports are classified afresh.
    struct BuildClassification {
        QVDiskController *c;
        explicit BuildClassification(QVDiskController *controller) : c(controller) {
            c->classifyingBuild_ = true;
        }
        ~BuildClassification() {
            c->classifyingBuild_ = false;
            c->lastClassified_ = {};
        }
    } buildClassification(this);
    // Failures with the hashes 7, 9 and 4 use up all three tries and end in the "changing too
    // much" text. With 7 and 7 the second build already ends it, as a repeated failure is taken
    // for a real one.
    while (!(built = buildExtentMap(map.get(), folderTree.get()))) {
        const uint32_t hash = map->failureHash();
        JTDiskPtr d = disk();
        // Retrying makes sense only while the volume is mounted and someone else may be writing to
        // it; without a volume path the first failure stands.
        if (hash == 0 || hash == previousHash || !d || d->volumePath().isEmpty()) {
            finalFailure = true;
            break;
        }
        if (--attemptsLeft == 0) {
            setFailureInfo(readExtentsInfo(QString::fromLatin1(kChangingTooMuch)));
            break;
        }
        previousHash = hash;
        // The function's own reference has to go before the reload, since a close waits for every
        // reference to be returned.
        dropReference();
        holder->reloadVolume();
        // On failure the flag stays false, so the later drop releases nothing.
        if (!holder->retainHFSVolume()) {
            setFailureInfo(
                readExtentsInfo(QStringLiteral("Unable to open file system for reading.")));
            break;
        }
        // Tells the guard about the new retain; without it the reference would not be released on
        // the way out.
        reference.holding = true;
        // The class set is not compiled again inside this loop; it is given the sequence of the
        // reloaded volume instead.
        currentClassifier_->setSequence(hfs_volume_sequence(holder->hfsVolume()));
        lastClassified_ = {};
    }
    // The other two ways out of the loop have recorded their own failure, which must not be
    // replaced here.
    if (finalFailure) {
        std::optional<JTError> error = map->failureError();
        if (error && error->domain() == QString::fromLatin1(kQVExtentMapErrorDomain) &&
            error->code() == QVExtentMapErrorFailureInfo) {
            QString hfsText;
            // The library's text is added only when it holds an error, so that the message does
            // not end in an empty heading.
            if (hfs_error_code() != 0)
                hfsText = QStringLiteral("\n\nHFS errors:\n\n%1").arg(volume_errors_description());
            setFailureInfo(readExtentsInfo(
                QStringLiteral("Unable to read extents; failure reason was:\n\n%1%2")
                    .arg(error->localizedDescription(), hfsText)));
        } else if (error) {
            setFailureError(error);
        }
    }
    if (!built) {
        if (!isStale()) {
            // The unfinished map is withdrawn before the failure is announced, so the delegate
            // does not find it when it reacts.
            setExtentMap(nullptr);
            weFailed_.store(true);
            sendFailure(&QVDiskControllerDelegate::diskControllerFailedToReadExtents);
        }
        dropReference();
        return false;
    }

    send(&QVDiskControllerDelegate::diskControllerDidReadExtents);
    send(&QVDiskControllerDelegate::diskControllerWillFindMostFragmented);
    QVariantList list;
    for (const QVFragmentedFile &file : map->mostFragmented()) {
        QVariantMap entry{{QStringLiteral("fileID"), file.fileID},
                          {QStringLiteral("fragments"), file.fragments}};
        // Without a catalog object the entry carries just the identifier and the fragment count,
        // so readers must allow for missing keys.
        QVCatalogObjectRef object = catalogObjectForCNID(file.fileID);
        if (object) {
            const QString name = object->name();
            entry.insert(QStringLiteral("filename"),
                         name.isEmpty() ? QStringLiteral("<unknown>") : name);
            QString path = object->firstPath();
            if (path.isEmpty())
                path = object->kind() == QVCatalogObjectKindSystemFile
                           ? QStringLiteral("Special File")
                           : QStringLiteral("<unknown>");
            entry.insert(QStringLiteral("path"), path);
            // Counts the data fork alone, not the resource fork.
            entry.insert(QStringLiteral("size"), qulonglong(object->dataForkSize()));
        }
        list << entry;
    }
    {
        // The list is built outside the lock and put in place at once, so mostFragmented returns
        // the old list or the new one, never a part.
        std::lock_guard<std::mutex> g(monitor_);
        mostFragmented_ = list;
    }
    send(&QVDiskControllerDelegate::diskControllerDidFindMostFragmented);
    dropReference();
    return true;
}

QVariantList QVDiskController::mostFragmented() const {
    std::lock_guard<std::mutex> g(monitor_);
    return mostFragmented_;
}

// Gives the entry its classes and then passes it on. The delegate sees the extent after
// classification.
void QVDiskController::extentMapGotExtentForObject(QVHFSExtentMap *map, QVHFSExtentMapObject *entry,
                                                   const QVCatalogObjectRef &object) {
    // Null: free or unowned space, or a change while extents move; the
    // entry keeps the classes it has.
    if (object && currentClassifier_) {
        // The object and its identifier are both compared because a build reuses one object:
        // identifier 20 followed by 21 is classified again, while a second extent of 21 takes the
        // remembered classes.
        LastClassified &last = lastClassified_;
        // During an engine's run a file may change between two reports:
        // each is classified afresh.
        if (!classifyingBuild_ || last.object != object || last.cnid != object->cnid()) {
            last.main = currentClassifier_->classesFromCatalogFile(*object, &last.display);
            // A build reports every file through one object: kept as it is,
            // without a count taken and dropped for each file.
            if (!classifyingBuild_)
                last.object = nullptr;
            else if (last.object != object)
                last.object = object;
            last.cnid = object->cnid();
        }
        // An object without a main class gets category 0; the display category is written only
        // when there is one.
        entry->setCategory(last.main ? last.main->classID() : 0);
        if (last.display) entry->setDisplayCategory(last.display->classID());
    }
    // Sent for every extent: the cached delegate, no further check.
    if (auto *d = delegateGotExtent_.load())
        d->diskControllerGotExtentForObjectFromExtentMap(this, entry, object, map);
}
