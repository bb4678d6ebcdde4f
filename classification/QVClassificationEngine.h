// One loaded class set: the built-in rules and the chosen rule file read as
// one stream into numbered classes in priority order.
#pragma once

#include "classification/QVClassificationClass.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class JTFolderTree;
class QVAbortObject;
class QVCatalogObject;
class QVClassifier;
class QVOperationTextSink;
class QVVolumeHolder;
class RuleScanner;

class QVClassificationEngine {
  public:
    // Reads the bundle's "builtin" rules and then the rule file at PATH;
    // null when the built-in rules are missing, PATH cannot be read or the
    // rules cannot be parsed. Each mistake is logged as "file:line:text".
    static std::shared_ptr<QVClassificationEngine>
    classificationEngineFromFile(const QString &path);
    // The engine being loaded (null outside a load); the parser's actions
    // reach it here.
    static QVClassificationEngine *currentEngine();

    ~QVClassificationEngine();
    QVClassificationEngine(const QVClassificationEngine &) = delete;
    QVClassificationEngine &operator=(const QVClassificationEngine &) = delete;

    QVClassificationClass *classWithName(const QString &name) const;
    // Enters the class under its name, numbers it and appends it.
    QVClassificationClass *addClass(std::unique_ptr<QVClassificationClass> cls);
    // The class of a class number as the extent map stores it: null for 0
    // and for numbers beyond the class count.
    QVClassificationClass *classFromID(uint32_t number) const;
    QList<QVClassificationClass *> classes() const;
    const QStringList &classSortOrder() const { return classSortOrder_; }
    void setClassSortOrder(const QStringList &order) { classSortOrder_ = order; }
    // Numbers the classes in their order and gives the classes of the order
    // block their places.
    void updateClassSortOrder();
    const QString &filename() const { return filename_; }
    // Whether the built-in rules are still being read.
    bool readingBuiltins() const { return readingBuiltins_; }

    // The scanner's question at the end of each file: false when the input
    // goes on (the built-in rules are done and the chosen file is opened).
    bool doneParsing();
    void parseError(const char *message);
    void parseErrorWithArgs(const char *format, ...) __attribute__((format(printf, 2, 3)));

    // The first class whose only matcher is "files where file is fragmented";
    // null when there is none.
    QVClassificationClass *fragmentedClass() const;

    // Readers of the compiled classifiers count themselves here.
    std::atomic<int32_t> useCount{0};

    // Compiles the main and the display classes for the open volume of
    // HOLDER (paths are looked up in it, folder tests follow TREE, which may
    // be null). Waits for the readers of the old classifiers first. ABORT is
    // asked between classes, TEXTS told "Compiling (name)" before each; both
    // may be null. False leaves no classifier.
    bool compileForVolume(const std::shared_ptr<QVVolumeHolder> &holder, QVAbortObject *abort,
                          QVOperationTextSink *texts, const std::shared_ptr<JTFolderTree> &tree);
    // The class of a file (null without a classifier or when no class
    // takes it), and its display class.
    QVClassificationClass *classFromCatalogFile(QVCatalogObject &file);
    QVClassificationClass *displayClassFromCatalogFile(QVCatalogObject &file);
    // Both at once (the class, and the display class in DISPLAY), counted
    // once among the readers: a read asks them of every file.
    QVClassificationClass *classesFromCatalogFile(QVCatalogObject &file,
                                                  QVClassificationClass **display);
    // The caller keeps CLASSIFIER alive.
    QVClassificationClass *classFromCatalogFileUsingClassifier(QVCatalogObject &file,
                                                               const QVClassifier *classifier);
    bool needsRecompileForVolume(const QVVolumeHolder *holder);
    void flushCompiledEngine();
    void flushCompiledEngineIfVolumeSpecific();
    void setSequence(uint32_t sequence);
    // For tests: whether each classifier is there.
    bool hasClassifier() const { return classifier_.load() != nullptr; }
    bool hasDisplayClassifier() const { return displayClassifier_.load() != nullptr; }

  private:
    explicit QVClassificationEngine(const QString &filename);
    bool load();

    QHash<QString, QVClassificationClass *> classMap_;
    std::vector<std::unique_ptr<QVClassificationClass>> classes_;
    QStringList classSortOrder_;
    uint16_t nextClassID_ = 1;
    QString filename_;
    bool readingBuiltins_ = false;
    bool chosenFileFailed_ = false;
    bool tooManyClasses_ = false;
    mutable std::atomic<bool> fragmentedKnown_{false};
    mutable std::atomic<QVClassificationClass *> fragmentedClass_{nullptr};
    RuleScanner *scanner_ = nullptr;

    QVClassificationClass *classifyCounted(std::atomic<QVClassifier *> &which,
                                           QVCatalogObject &file);
    // Detaches the classifiers (only the volume-specific ones if asked),
    // waits for their counted readers (looking every 0.1 s while compiling,
    // every millisecond otherwise) and releases them.
    void release(bool onlyVolumeSpecific, bool compiling);

    std::atomic<QVClassifier *> classifier_{nullptr};
    std::atomic<QVClassifier *> displayClassifier_{nullptr};
    std::mutex compileMutex_; // one compilation or flush at a time
};
