/*
 * Keeps a process-wide registry of defragmentation engines and supplies the behaviour they share:
 * catalog lookups, failure reports, flushes to disk and the merging of options.
 * QVRegisterDefragEngines fills the registry in menu order, and engines and engineOfClass read it
 * back under the same mutex. safePointOrFail builds on synchroniseWithDisk and leaves a failed
 * flush on the disk controller as an error. The base versions of identifier, name and run throw,
 * so an engine needs its own name and identifier before it can be registered.
 */
#include "engine/engines/QVDefragEngine.h"

#include "JTApp/JTException.h"
#include "JTApp/JTUserDefaults.h"
#include "engine/controller/QVDiskController.h"
#include "engine/engines/QVAdvancedDefragEngine.h"
#include "engine/engines/QVCompactingDefragEngine.h"
#include "engine/engines/QVDefragFilesEngine.h"
#include "engine/engines/QVDefragFilesOnlineEngine.h"
#include "engine/engines/QVFullDefragEngine.h"
#include "engine/engines/QVMetadataDefragEngine.h"
#include "engine/engines/QVQuickDefragEngine.h"
#include "engine/engines/QVQuickOnlineDefragEngine.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_volume.h"
#include "volume/QVHFSCatalog.h"
#include "volume/QVVolumeHolder.h"

#include <cstdlib>
#include <cxxabi.h>

namespace {

// Falls back to the raw type name when demangling fails. The demangled text is allocated with
// malloc, so it is copied into the QString first and then freed; freeing a null pointer is
// harmless.
QString classNameOf(const std::type_info &type) {
    int status = 0;
    char *demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    QString name = QString::fromLatin1(status == 0 && demangled ? demangled : type.name());
    std::free(demangled);
    return name;
}

// Created empty at the first registration and never emptied.
std::mutex registryLock;
// Guarded by registryLock. No value means that nothing has been registered, which callers of
// engines() can tell from an empty list.
std::optional<std::vector<QVDefragEngineRegistration>> registry;

} // namespace

void QVDefragEngine::raiseAbstractClassInstantiated(const std::type_info &engineClass) {
    throw JTException(QStringLiteral("abstractClassInstantiated"),
                      QStringLiteral("The class %1 is abstract and cannot be instantiated.")
                          .arg(classNameOf(engineClass)));
}

QVariantMap QVDefragEngine::defragmentFailure(const QString &text) {
    return {{QStringLiteral("NSLocalizedDescription"), text},
            {QString::fromLatin1(kQVDCFailedOperationKey), QStringLiteral("Defragment")}};
}

// Yields null when there is no volume holder or no catalog, so callers have one check to make for
// every case.
QVCatalogObjectRef QVDefragEngine::catalogObjectOf(uint32_t cnid) const {
    auto holder = diskController()->diskVolumeHolder();
    auto catalog = holder ? holder->catalog() : nullptr;
    return catalog ? catalog->catalogObjectForCNID(cnid) : nullptr;
}

QString QVDefragEngine::pathOfCNID(uint32_t cnid) const {
    QVCatalogObjectRef object = catalogObjectOf(cnid);
    // The first path ends with the name already.
    return object ? object->displayPath() : QString();
}

// This and the next two methods throw unless overridden. typeid(*this) gives the dynamic type, so
// the message names the concrete engine that lacks the method and not this base class.
QString QVDefragEngine::identifier() const {
    throw JTUnimplementedMethodException::forMethod(classNameOf(typeid(*this)),
                                                    QStringLiteral("identifier"));
}

QString QVDefragEngine::name() const {
    throw JTUnimplementedMethodException::forMethod(classNameOf(typeid(*this)),
                                                    QStringLiteral("name"));
}

bool QVDefragEngine::run() {
    throw JTUnimplementedMethodException::forMethod(classNameOf(typeid(*this)),
                                                    QStringLiteral("run"));
}

void QVDefragEngine::clearingSpaceAtOfLengthDoneSoFar(uint32_t, uint32_t, uint32_t) {}

// Drops the two move counts and passes the rest on, so an engine that handles only the shorter
// report needs no second version.
void QVDefragEngine::clearingSpaceAtOfLengthDoneSoFarMovedSoFarTotalToMove(uint32_t start,
                                                                           uint32_t length,
                                                                           uint32_t doneSoFar,
                                                                           uint32_t, uint32_t) {
    clearingSpaceAtOfLengthDoneSoFar(start, length, doneSoFar);
}

// Either test mode or the preference is enough to turn durable copies off.
bool QVDefragEngine::copiesAreMadeDurable() const {
    return !(hfs_get_options() & HFS_OPTION_TEST_MODE) &&
           !JTUserDefaults::standardUserDefaults().boolForKey(
               QStringLiteral("DisableDiskSynchronisation"));
}

// True means that the caller may go on, not that something was written: test mode succeeds before
// the volume is even looked at.
bool QVDefragEngine::synchroniseWithDisk() {
    if (hfs_get_options() & HFS_OPTION_TEST_MODE) return true;
    auto holder = diskController_ ? diskController_->diskVolumeHolder() : nullptr;
    QVHFSVolumeBorrow borrow(holder.get());
    // Comes before the preference check, so a volume that cannot be borrowed is a failure even
    // when synchronisation is turned off.
    if (!borrow) return false;
    if (!copiesAreMadeDurable()) return true;
    // Every tree, not only the catalog and extents trees: an attribute or
    // hot-file node left in memory could name a run whose bits this flush
    // frees. Outside a transaction this is the durable flush, after which
    // the runs released since the last one become free. In place, their
    // cleared bits and the free count that has them go with the flush's
    // own header, so that the disk needs no repair after a safe point and
    // no second flush is spent on them. On a journaled volume they are
    // durable with the next safe point.
    return hfs_fs_flush(borrow.get()) == 0;
}

// Turns a failed flush into an error on the controller that carries the given cnid. Callers have
// to stop on false, which is also the result when there is no controller to hold the error.
bool QVDefragEngine::safePointOrFail(uint32_t cnid) {
    if (synchroniseWithDisk()) return true;
    QVDiskController *controller = diskController();
    // An error that is already set stays, so the first cause is not hidden by a later flush that
    // fails because of it.
    if (controller && !controller->failureError())
        controller->setFailureError(controller->errorFromHFSErrorWithFileID(cnid));
    return false;
}

namespace {

// A static inside a function is built on first use, so a factory can be set even while other
// static objects are still being initialised. The reference from paneFactory may be used only
// while this lock is held.
std::mutex &paneFactoryLock() {
    static std::mutex lock;
    return lock;
}

QVDefragEngine::PreferencePaneFactory &paneFactory() {
    static QVDefragEngine::PreferencePaneFactory factory;
    return factory;
}

} // namespace

void QVDefragEngine::setPreferencePaneFactory(PreferencePaneFactory factory) {
    std::lock_guard lock(paneFactoryLock());
    paneFactory() = std::move(factory);
}

std::shared_ptr<JTPreferencePane>
QVDefragEngine::preferencePaneWithIdentifier(const QString &identifier) {
    // The factory is copied under the lock and called after its release. Called under the lock, a
    // factory that itself set a new factory would deadlock, as std::mutex is not recursive.
    PreferencePaneFactory factory;
    {
        std::lock_guard lock(paneFactoryLock());
        factory = paneFactory();
    }
    if (!hasPreferencePane() || !factory) return nullptr;
    return factory(*this, identifier);
}

QVariantMap QVDefragEngine::scriptingParameters() const {
    std::lock_guard<std::mutex> g(parametersLock_);
    return scriptingParameters_;
}

// Replaces the whole map; keys from an earlier call do not survive.
void QVDefragEngine::setScriptingParameters(const QVariantMap &parameters) {
    std::lock_guard<std::mutex> g(parametersLock_);
    scriptingParameters_ = parameters;
}

// Script values win over the defaults, but only while the controller runs from a script. With
// defaults {verifyWrites: true} and script parameters {verifyWrites: false, x: 1}, the result is
// {verifyWrites: false, x: 1}; outside a script it is the defaults alone.
QVariantMap QVDefragEngine::optionsWithDefaults(const QVariantMap &fromDefaults) const {
    QVariantMap options = fromDefaults;
    if (diskController_ && diskController_->isRunningFromScript()) {
        // Iterates over a private copy, so the parameters can be replaced meanwhile without
        // disturbing the loop.
        const QVariantMap script = scriptingParameters();
        for (auto it = script.begin(); it != script.end(); ++it)
            options.insert(it.key(), it.value());
    }
    return options;
}

// The engine must not be null. The entry is built before the lock is taken, so name and identifier
// run without it, and if either throws the registry stays unchanged. Duplicates are not filtered
// out.
void QVDefragEngine::registerEngine(const std::shared_ptr<QVDefragEngine> &engine) {
    QVDefragEngineRegistration entry{engine->name(), engine->identifier(),
                                     std::type_index(typeid(*engine)), engine};
    std::lock_guard<std::mutex> g(registryLock);
    if (!registry) registry.emplace();
    registry->push_back(std::move(entry));
}

// Returns a copy, so callers can walk the list without the lock; the engine instances in it are
// shared with the registry.
std::optional<std::vector<QVDefragEngineRegistration>> QVDefragEngine::engines() {
    std::lock_guard<std::mutex> g(registryLock);
    return registry;
}

// Matches the exact class only: asking for a base class does not find an engine derived from it.
// If a class was registered twice, the earlier instance is returned.
std::shared_ptr<QVDefragEngine> QVDefragEngine::engineOfClass(const std::type_info &engineClass) {
    std::lock_guard<std::mutex> g(registryLock);
    if (!registry) return nullptr;
    for (const auto &entry : *registry)
        if (entry.engineClass == std::type_index(engineClass)) return entry.instance;
    return nullptr;
}

// Sets the current registry aside until the destructor puts it back; registrations made in between
// belong to the scope. Nested scopes must end in reverse order, or the wrong registry is restored.
QVDefragEngineRegistryScope::QVDefragEngineRegistryScope() {
    std::lock_guard<std::mutex> g(registryLock);
    saved_.swap(registry);
}

QVDefragEngineRegistryScope::~QVDefragEngineRegistryScope() {
    // The scope's engines go after the lock is let go: an engine's
    // destructor may look the registry up.
    std::optional<std::vector<QVDefragEngineRegistration>> scoped;
    // Must stay declared after scoped: locals are destroyed in reverse order, so the mutex is
    // released before the engines go. The other way round, a lookup from an engine's destructor
    // would deadlock.
    std::lock_guard<std::mutex> g(registryLock);
    scoped.swap(registry);
    registry.swap(saved_);
}

// The limit itself is excluded: 10.12.4 qualifies, 10.12.5 does not. An unknown system version
// counts as unavailable, as does snapshot mode.
bool QVOnlineEnginesAvailable(bool snapshotMode, const std::optional<JTVersion> &system) {
    static const std::optional<JTVersion> limit =
        JTVersion::versionFromString(QStringLiteral("10.12.5"));
    return !snapshotMode && system && limit && *system < *limit;
}

// Each call appends to the registry, so a second call without a new registry scope would list
// every engine twice.
void QVRegisterDefragEngines(QVDiskController *controller, bool snapshotMode,
                             const std::optional<JTVersion> &system) {
    // The menu's order.
    QVDefragEngine::registerEngine(
        QVDefragEngine::engineWithDiskController<QVCompactingDefragEngine>(controller));
    QVDefragEngine::registerEngine(
        QVDefragEngine::engineWithDiskController<QVMetadataDefragEngine>(controller));
    QVDefragEngine::registerEngine(
        QVDefragEngine::engineWithDiskController<QVAdvancedDefragEngine>(controller));
    QVDefragEngine::registerEngine(
        QVDefragEngine::engineWithDiskController<QVFullDefragEngine>(controller));
    QVDefragEngine::registerEngine(
        QVDefragEngine::engineWithDiskController<QVQuickDefragEngine>(controller));
    QVDefragEngine::registerEngine(
        QVDefragEngine::engineWithDiskController<QVDefragFilesEngine>(controller));
    // The online engines come last, so leaving them out does not shift the position of the six
    // before them.
    if (!QVOnlineEnginesAvailable(snapshotMode, system)) return;
    QVDefragEngine::registerEngine(
        QVDefragEngine::engineWithDiskController<QVQuickOnlineDefragEngine>(controller));
    QVDefragEngine::registerEngine(
        QVDefragEngine::engineWithDiskController<QVDefragFilesOnlineEngine>(controller));
}

// The DisableDiskSynchronisation key read by copiesAreMadeDurable gets no default here.
void QVRegisterDefragEngineDefaults() {
    JTUserDefaults::standardUserDefaults().registerDefaults({
        {QStringLiteral("verifyWrites"), true},
        {QStringLiteral("simpleCompactRespectsMetadata"), true},
        {QStringLiteral("simpleCompactAllowUnsafeMoves"), false},
        {QStringLiteral("simpleCompactFullyCompact"), true},
        {QStringLiteral("simpleCompactCompactsBTrees"), false},
        {QStringLiteral("compactUseOldEngine"), false},
        {QStringLiteral("metadataReservationsAreHardLimits"), false},
        {QStringLiteral("metadataCompactsBTrees"), false},
        {QStringLiteral("advancedDefragPerClassSort"), true},
    });
}
