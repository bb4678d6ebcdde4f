// Compiling a class set for a volume and classifying files with it.
#include "JTApp/JTException.h"
#include "classification/QVClassificationEngine.h"
#include "classification/QVClassifier.h"
#include "volume/QVCatalog.h"
#include "volume/QVCatalogObject.h"
#include "volume/QVDiskControllerRoles.h"
#include "volume/QVVolumeHolder.h"

#include <chrono>
#include <thread>

QVClassificationEngine::~QVClassificationEngine() {
    release(false, false);
}

void QVClassificationEngine::release(bool onlyVolumeSpecific, bool compiling) {
    // New readers see null from here on; readers that counted themselves
    // before may still hold the old ones, so wait for the count to drain.
    // Every reader counts itself before it loads a classifier, so a count
    // of 0 once they are detached means no reader holds one: no fixed grace
    // period is needed on top of the count.
    auto detach = [onlyVolumeSpecific](std::atomic<QVClassifier *> &which) -> QVClassifier * {
        QVClassifier *current = which.load();
        if (!current || (onlyVolumeSpecific && !current->isVolumeSpecific())) return nullptr;
        return which.exchange(nullptr);
    };
    QVClassifier *main = detach(classifier_);
    QVClassifier *display = detach(displayClassifier_);
    // Nothing taken out, nothing any reader can still hold.
    if (!main && !display) return;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    while (useCount.load() != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(compiling ? 100 : 1));
    delete main;
    delete display;
}

bool QVClassificationEngine::compileForVolume(const std::shared_ptr<QVVolumeHolder> &holder,
                                              QVAbortObject *abort, QVOperationTextSink *texts,
                                              const std::shared_ptr<JTFolderTree> &tree) {
    std::lock_guard lock(compileMutex_);
    release(false, true);

    QVClassifierContext context;
    context.engine = this;
    context.abortObject = abort;
    context.textSink = texts;
    context.volumeHolder = holder;
    context.folderTree = tree;

    std::unique_ptr<QVClassifier> main = QVClassifier::classifierWithEngine(this);
    if (!main || !main->compileWithContext(context, false)) return false;
    if (abort && abort->shouldAbort()) return false;
    std::unique_ptr<QVClassifier> display = QVClassifier::classifierWithEngine(this);
    if (!display || !display->compileWithContext(context, true)) return false;
    if (abort && abort->shouldAbort()) return false;
    classifier_.store(main.release());
    displayClassifier_.store(display.release());
    return true;
}

QVClassificationClass *
QVClassificationEngine::classFromCatalogFileUsingClassifier(QVCatalogObject &file,
                                                            const QVClassifier *classifier) {
    if (!classifier || !classifier->hasProgram()) return nullptr;
    // The callers compile for the volume first. Only this classifier is
    // asked: the other may be between compilations.
    if (classifier->isVolumeSpecific()) {
        // The catalog's holder by reference: no count taken for every file.
        const QVCatalog *catalog = file.catalog().get();
        const QVVolumeHolder *holder = catalog ? catalog->volume().get() : nullptr;
        if (holder && holder->volume() &&
            classifier->volumeSequence() != QVVolumeSequenceOfHolder(holder))
            JTAssertionFailed(
                QStringLiteral("Classification engine not compiled for correct volume"), __func__,
                __FILE__, __LINE__);
    }
    return classifier->classify(file);
}

QVClassificationClass *QVClassificationEngine::classifyCounted(std::atomic<QVClassifier *> &which,
                                                               QVCatalogObject &file) {
    if (!which.load()) return nullptr;
    // Count first, then read: a compilation that detached the classifier
    // before the count waits for it; one after it is seen here as null.
    useCount.fetch_add(1);
    struct Uncount {
        std::atomic<int32_t> &count;
        ~Uncount() { count.fetch_sub(1); }
    } uncount{useCount};
    return classFromCatalogFileUsingClassifier(file, which.load());
}

QVClassificationClass *QVClassificationEngine::classFromCatalogFile(QVCatalogObject &file) {
    return classifyCounted(classifier_, file);
}

QVClassificationClass *QVClassificationEngine::displayClassFromCatalogFile(QVCatalogObject &file) {
    return classifyCounted(displayClassifier_, file);
}

QVClassificationClass *
QVClassificationEngine::classesFromCatalogFile(QVCatalogObject &file,
                                               QVClassificationClass **display) {
    *display = nullptr;
    if (!classifier_.load() && !displayClassifier_.load()) return nullptr;
    useCount.fetch_add(1);
    struct Uncount {
        std::atomic<int32_t> &count;
        ~Uncount() { count.fetch_sub(1); }
    } uncount{useCount};
    QVClassificationClass *main = classFromCatalogFileUsingClassifier(file, classifier_.load());
    *display = classFromCatalogFileUsingClassifier(file, displayClassifier_.load());
    return main;
}

bool QVClassificationEngine::needsRecompileForVolume(const QVVolumeHolder *holder) {
    useCount.fetch_add(1);
    struct Uncount {
        std::atomic<int32_t> &count;
        ~Uncount() { count.fetch_sub(1); }
    } uncount{useCount};
    const QVClassifier *classifiers[] = {classifier_.load(), displayClassifier_.load()};
    bool needed = false;
    for (const QVClassifier *classifier : classifiers) {
        if (!classifier) return true;
        if (!classifier->isVolumeSpecific()) continue;
        if (!holder || !holder->volume()) continue;
        if (classifier->volumeSequence() != QVVolumeSequenceOfHolder(holder)) needed = true;
    }
    return needed;
}

void QVClassificationEngine::flushCompiledEngine() {
    std::lock_guard lock(compileMutex_);
    release(false, false);
}

void QVClassificationEngine::flushCompiledEngineIfVolumeSpecific() {
    std::lock_guard lock(compileMutex_);
    release(true, false);
}

void QVClassificationEngine::setSequence(uint32_t sequence) {
    std::lock_guard lock(compileMutex_);
    for (QVClassifier *classifier : {classifier_.load(), displayClassifier_.load()})
        if (classifier) classifier->setVolumeSequence(sequence);
}
