// The scripting interface: application keys, element lookup, the selected
// volume, the engines' script options and the error state of script
// commands.
#include "app/controller/QVMainController.h"

#include "InterfaceKit/JTXCStatusBar.h"
#include "JTApp/JTLog.h"
#include "app/controller/QVVolumeListModel.h"
#include "app/scripting/QVScriptCommand.h"
#include "engine/engines/QVDefragEngine.h"

#include <QItemSelectionModel>
#include <QTreeView>

#include <cmath>

namespace {

// The four keys whose value is a list of elements. The lookups by name and by index refuse other
// keys, so "progress" or "status" can't be searched as if it were a list.
const QStringList kElementKeys = {QStringLiteral("algorithms"), QStringLiteral("classSets"),
                                  QStringLiteral("disks"), QStringLiteral("volumes")};

// Tries each element type in turn, as the QVariant holds exactly one of them. Anything else gives
// an empty name.
QString nameOf(const QVariant &element) {
    if (const auto a = QVScriptObjectAs<QVAppleScriptAlgorithm>(element)) return a->name();
    if (const auto c = QVScriptObjectAs<QVAppleScriptClassSet>(element)) return c->name();
    if (const auto d = QVScriptObjectAs<QVAppleScriptDisk>(element)) return d->name();
    if (const auto v = QVScriptObjectAs<QVAppleScriptVolume>(element)) return v->name();
    return {};
}

// The error goes to the command being handled.
void failCurrentCommand(int32_t number, const QString &message) {
    // Outside a script command there is no current command, and the error is dropped here without
    // touching lastScriptError.
    if (QVScriptCommand *command = QVScriptCommand::currentCommand())
        command->failWith(number, message);
}

// The index is the position in QVDefragEngine::engines(), the same number that
// scriptElementsForKey gives each algorithm, so both must keep walking that list in its own order.
// An index past the end, or no engine list at all, gives null, which callers have to check.
std::shared_ptr<QVDefragEngine> engineAt(uint64_t index) {
    const auto engines = QVDefragEngine::engines();
    if (!engines || index >= engines->size()) return nullptr;
    return (*engines)[index].instance;
}

} // namespace

bool QVMainController::applicationDelegateHandlesKey(const QString &key) {
    // Built once, on the first call. The match is exact, including case.
    static const QStringList keys = {QStringLiteral("algorithms"),
                                     QStringLiteral("classSets"),
                                     QStringLiteral("disks"),
                                     QStringLiteral("volumes"),
                                     QStringLiteral("selectedVolume"),
                                     QStringLiteral("selectedAlgorithm"),
                                     QStringLiteral("selectedClassSet"),
                                     QStringLiteral("progress"),
                                     QStringLiteral("progressText"),
                                     QStringLiteral("status"),
                                     QStringLiteral("errorCode"),
                                     QStringLiteral("errorMessage")};
    return keys.contains(key);
}

// Builds a fresh list on each call, so elements are snapshots: a later change of engines, class
// sets or disks shows only in the next call. An unknown key gives an empty list.
QVariantList QVMainController::scriptElementsForKey(const QString &key) {
    QVariantList elements;
    if (key == QLatin1String("algorithms")) {
        // With no engine list the fallback is an empty vector, so scripts see no algorithms rather
        // than an error.
        const auto engines =
            QVDefragEngine::engines().value_or(std::vector<QVDefragEngineRegistration>{});
        for (size_t i = 0; i < engines.size(); ++i)
            elements << QVariant::fromValue(QVAppleScriptAlgorithm(engines[i].name, i));
    } else if (key == QLatin1String("classSets")) {
        // The built-in set always takes index 0, which shifts the entries of classSetsList up by
        // one: with two entries in the list, the elements have indexes 0, 1 and 2, and
        // classSetsList[1] is element 2.
        elements << QVariant::fromValue(
            QVAppleScriptClassSet(QStringLiteral("Default"), QStringLiteral("Default.classes"), 0));
        for (qsizetype i = 0; i < classSetsList.size(); ++i) {
            const QVariantMap entry = classSetsList[i].toMap();
            elements << QVariant::fromValue(QVAppleScriptClassSet(
                entry.value(QStringLiteral("Name")).toString(),
                entry.value(QStringLiteral("Path")).toString(), uint64_t(i) + 1));
        }
    } else if (key == QLatin1String("disks")) {
        // The pointers are copied under the lock and the disks are asked about themselves only
        // after it is released, so the list's mutex is held no longer than the copy takes. Without
        // a lock or a list the result is empty.
        std::vector<JTDiskPtr> listed;
        if (volumeListLock && disks) {
            std::lock_guard<std::mutex> g(volumeListLock->mutex);
            listed = *disks;
        }
        for (const JTDiskPtr &disk : listed)
            if (disk->mediaIsWhole()) elements << QVariant::fromValue(QVAppleScriptDisk(disk));
    } else if (key == QLatin1String("volumes")) {
        for (const QVAppleScriptVolume &volume : volumesWithinDisk(nullptr))
            elements << QVariant::fromValue(volume);
    }
    return elements;
}

// Element keys return the whole list; the others are worked out from the controller's present
// state. An unknown key gives an invalid QVariant.
QVariant QVMainController::scriptValueForKey(const QString &key) {
    if (kElementKeys.contains(key)) return scriptElementsForKey(key);
    if (key == QLatin1String("selectedVolume")) {
        // The chosen disk is the one source of truth, as for each volume's
        // "selected": the table's rows may be empty without a window.
        for (const QVAppleScriptVolume &volume : volumesWithinDisk(nullptr))
            if (volume.selected()) return QVariant::fromValue(volume);
        return {};
    }
    // The index is looked up in the element list, so one that names no element gives an invalid
    // QVariant. A negative index would be caught as well: -1 turns into the largest uint64_t,
    // which is past the end of the list.
    if (key == QLatin1String("selectedAlgorithm"))
        return valueAtIndexInPropertyWithKey(uint64_t(selectedAlgorithmIndex()),
                                             QStringLiteral("algorithms"));
    // Counts in element indexes, where 0 is the "Default" set and the entries of classSetsList
    // start at 1.
    if (key == QLatin1String("selectedClassSet"))
        return valueAtIndexInPropertyWithKey(uint64_t(selectedClassSetIndex()),
                                             QStringLiteral("classSets"));
    if (key == QLatin1String("progress")) {
        // No visible indicator counts as finished, so a script polling this value sees 100 both
        // before a run and after it.
        if (!statusBar || !statusBar->showsProgressIndicator()) return 100.0;
        // Indicator style 1 has no amount to report; -1 lets a script tell that apart from a real
        // value of 0.
        if (statusBar->progressIndicatorStyle() == 1) return -1.0;
        return statusBar->doubleValue();
    }
    if (key == QLatin1String("progressText"))
        return statusBar && statusBar->showsProgressIndicator() ? statusBar->message() : QString();
    if (key == QLatin1String("status")) {
        // The order decides when several conditions hold. A pending start hides an older error,
        // and an error hides both "idle" and "work": with lastScriptError at 2 and nothing
        // waiting, the answer is "fail" whether or not the controller is busy.
        const char *status = waitingToGo       ? "wait"
                             : lastScriptError ? "fail"
                             : !isBusy()       ? "idle"
                                               : "work";
        return QString::fromLatin1(status);
    }
    if (key == QLatin1String("errorCode")) return lastScriptError;
    if (key == QLatin1String("errorMessage")) return lastScriptErrorString;
    if (key == QLatin1String("terminateWhenDone")) return terminateWhenDone;
    return {};
}

// The result tells only whether the key is known. A value of the wrong type is ignored and a
// refused selection is reported through the script command, yet both still return true.
bool QVMainController::setScriptValueForKey(const QVariant &value, const QString &key) {
    QVScriptCommand *command = QVScriptCommand::currentCommand();
    if (key == QLatin1String("selectedVolume")) {
        if (const auto volume = QVScriptObjectAs<QVAppleScriptVolume>(value))
            setSelectedVolume(*volume);
        return true;
    }
    if (key == QLatin1String("selectedAlgorithm")) {
        // The element handles its own selection and is given the command, which is null when no
        // script command is being handled.
        if (const auto algorithm = QVScriptObjectAs<QVAppleScriptAlgorithm>(value))
            algorithm->handleSelectCommand(command);
        return true;
    }
    if (key == QLatin1String("selectedClassSet")) {
        if (const auto set = QVScriptObjectAs<QVAppleScriptClassSet>(value))
            set->handleSelectCommand(command);
        return true;
    }
    // Read at the end of a run and by the quit handling; scripts may set it.
    if (key == QLatin1String("terminateWhenDone")) {
        terminateWhenDone = value.toBool();
        return true;
    }
    return false;
}

QVariant QVMainController::valueWithNameInPropertyWithKey(const QString &name, const QString &key) {
    if (!kElementKeys.contains(key)) return {};
    // The first match wins, so of two elements whose names differ only in case, the later one can
    // be reached by index alone.
    for (const QVariant &element : scriptElementsForKey(key))
        if (nameOf(element).compare(name, Qt::CaseInsensitive) == 0) return element;
    return {};
}

QVariant QVMainController::valueAtIndexInPropertyWithKey(uint64_t index, const QString &key) {
    if (!kElementKeys.contains(key)) return {};
    const QVariantList elements = scriptElementsForKey(key);
    // Compared as unsigned 64-bit numbers before narrowing to qsizetype, so a huge index can't
    // wrap round onto an existing element.
    return index < uint64_t(elements.size()) ? elements[qsizetype(index)] : QVariant();
}

// Turns what a script wrote into an element of the list under the key. Text is taken as a name
// even when it looks like a number: "2" searches for an element called 2, while the number 2 picks
// the third element.
QVariant QVMainController::coerceValueForKey(const QVariant &value, const QString &key) {
    if (value.typeId() == QMetaType::QString)
        return valueWithNameInPropertyWithKey(value.toString(), key);
    // A number is an index only when it names an element as it stands:
    // never wrapped, truncated or rounded onto another one.
    switch (value.typeId()) {
    case QMetaType::UChar:
    case QMetaType::UShort:
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        return valueAtIndexInPropertyWithKey(value.toULongLong(), key);
    case QMetaType::Short:
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong: {
        const qlonglong n = value.toLongLong();
        return n < 0 ? QVariant() : valueAtIndexInPropertyWithKey(uint64_t(n), key);
    }
    case QMetaType::Float:
    case QMetaType::Double: {
        const double d = value.toDouble();
        // 3.0 passes and picks index 3; 2.5, -1.0, NaN and infinity give nothing. The bound of 2
        // to the power of 32 keeps the conversion to uint64_t well inside its range, since
        // converting a double that doesn't fit is undefined.
        if (!std::isfinite(d) || d < 0 || d != std::floor(d) || d >= 0x1p32) return {};
        return valueAtIndexInPropertyWithKey(uint64_t(d), key);
    }
    default:
        return {};
    }
}

void QVMainController::setSelectedVolume(const QVAppleScriptVolume &volume) {
    // The busy check comes first, so during a run error 1 is reported even for a volume that would
    // also fail the content check. Either failure leaves the selection as it was.
    if (isBusy()) {
        failCurrentCommand(
            1, QStringLiteral("Cannot select a different volume whilst Korvane is busy"));
        return;
    }
    // A volume without a disk skips this check, and its null disk goes on to setSelectedDisk.
    if (volume.disk() && !shouldShowDisk(volume.disk())) {
        JTLog("Media content is \"%s\"", qUtf8Printable(volume.contentType()));
        failCurrentCommand(
            2, QStringLiteral("Cannot select a volume with an unsupported content type."));
        return;
    }
    setSelectedDisk(volume.disk());
}

// Lists the volumes of one whole disk, or of all disks when the argument is null. The order is
// that of the disk list, and like the element lists it works on a copy taken under the lock.
std::vector<QVAppleScriptVolume> QVMainController::volumesWithinDisk(const JTDiskPtr &whole) {
    std::vector<JTDiskPtr> listed;
    if (volumeListLock && disks) {
        std::lock_guard<std::mutex> g(volumeListLock->mutex);
        listed = *disks;
    }
    std::vector<QVAppleScriptVolume> volumes;
    for (const JTDiskPtr &disk : listed) {
        const JTDiskPtr itsWhole = disk->wholeDisk();
        if (whole && itsWhole != whole) continue;
        if (disk->rawDiskDeviceName().isEmpty()) continue;
        // Snapshot devices are let in without the "hfs" test; other disks have to pass it.
        if (!disk->mightContainKind(QStringLiteral("hfs")) && !disk->isSnapshotDevice()) continue;
        volumes.emplace_back(disk, itsWhole);
    }
    return volumes;
}

QVariantMap QVMainController::algorithmScriptingParametersByIndex(uint64_t index) {
    const auto engine = engineAt(index);
    // An index out of range, a registration without an instance and an engine that takes no
    // parameters all give an empty map, so the caller can't tell them apart.
    return engine && engine->takesScriptingParameters() ? engine->scriptingParameters()
                                                        : QVariantMap();
}

void QVMainController::setAlgorithmScriptingParametersByIndex(const QVariantMap &parameters,
                                                              uint64_t index) {
    const auto engine = engineAt(index);
    if (engine && engine->takesScriptingParameters()) engine->setScriptingParameters(parameters);
}

void QVMainController::resetScriptingErrors() {
    lastScriptError = 0;
    lastScriptErrorString.clear();
}

// Records the error for later "errorCode" and "errorMessage" queries, then ends the suspended
// command if there is one. The number and message have to be set before the command is resumed, as
// resuming hands back its result.
void QVMainController::failWithScriptErrorCode(int32_t code, const QString &message) {
    runningFromScript = false;
    lastScriptError = code;
    lastScriptErrorString = message;
    // The member is emptied before the command is resumed, so a call that comes back into the
    // controller meanwhile finds nothing pending and can't resume the same command twice.
    if (const std::shared_ptr<QVScriptCommand> command =
            std::exchange(currentDefragCommand, nullptr)) {
        command->setScriptErrorNumber(code);
        command->setScriptErrorString(message);
        command->resumeExecutionWithResult({});
    }
}

// Ends the suspended command normally. lastScriptError is left alone; resetScriptingErrors is what
// clears it.
void QVMainController::finishedScriptCommand() {
    runningFromScript = false;
    if (const std::shared_ptr<QVScriptCommand> command =
            std::exchange(currentDefragCommand, nullptr))
        command->resumeExecutionWithResult({});
}

// Copies the stored error onto a command without resuming it or clearing the error. The suspended
// command takes precedence over the one being handled, and nothing is raised while a start is
// still pending.
void QVMainController::raiseLastScriptError() {
    if (waitingToGo || !lastScriptError) return;
    QVScriptCommand *command =
        currentDefragCommand ? currentDefragCommand.get() : QVScriptCommand::currentCommand();
    if (!command) return;
    command->setScriptErrorNumber(lastScriptError);
    command->setScriptErrorString(lastScriptErrorString);
}

// The shared ownership keeps the command alive until failWithScriptErrorCode or
// finishedScriptCommand takes it out and resumes it.
void QVMainController::setCurrentDefragCommand(std::shared_ptr<QVScriptCommand> command) {
    currentDefragCommand = std::move(command);
}
