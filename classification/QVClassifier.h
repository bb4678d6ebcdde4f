// A class set compiled for one open volume: a flat program of small
// instructions. Each instruction fetches one property of the file (only when
// it differs from the last one fetched), calls a comparison and jumps, or
// stops with a class. Paths named by the rules are resolved against the volume
// when the program is built, which makes the program specific to that volume.
#pragma once

#include "classification/QVPatternPrefilter.h"

#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

class JTFolderTree;
class QVAbortObject;
class QVCatalog;
class QVCatalogObject;
class QVClassificationClass;
class QVClassificationEngine;
class QVClassificationExpr;
class QVOperationTextSink;
class QVVolumeHolder;
struct re_pattern_buffer;

// A compiled pattern as an operand; it logs once when a search was stopped
// by the retry limits.
struct QVClassifierPattern {
    re_pattern_buffer *regexp = nullptr; // the expression's, not owned
    QString text;
    // Names that cannot match are answered without a search.
    QVPatternPrefilter prefilter;
    std::atomic<bool> logged{false};
    // Unique over the process's patterns, so that a remembered result never
    // answers for another pattern at the same address.
    uint64_t serial = 0;
};

// A folder-membership test: the folder, the folder tree while it is built
// and the folders found below the folder so far (sorted once the tree is
// complete).
class QVClassifierWithin {
  public:
    QVClassifierWithin(uint32_t cnid, std::shared_ptr<JTFolderTree> tree);
    ~QVClassifierWithin();
    QVClassifierWithin(const QVClassifierWithin &) = delete;
    QVClassifierWithin &operator=(const QVClassifierWithin &) = delete;

    // Whether a file whose parent folder is `parent` lies within the folder.
    bool contains(uint32_t parent) {
        // While the tree is built an answer never changes (links are never
        // changed), so the last one holds for the next file of the same
        // folder. 0 is no folder: it is never remembered.
        if (parent != 0 && parent == lastParent_ && !isComplete()) return lastAnswer_;
        return containsAfresh(parent);
    }
    uint32_t cnid() const { return cnid_; }
    bool isComplete() const { return complete_.load(std::memory_order_acquire); }
    const std::vector<uint32_t> &subFolders() const { return subFolders_; }
    const std::shared_ptr<JTFolderTree> &tree() const { return tree_; }

    // The tree's callback: a new link, or (0, 0) at the end of its scan.
    void folderAdded(uint32_t parent, uint32_t child);

  private:
    // Walks up from `folder`; true when it reaches the test's folder. With
    // `passed`, the folders walked through are collected. A missing record
    // (0), the root's parent (1), the root (2), a cycle or a path deeper than
    // any volume holds all end the walk with "not within".
    bool below(uint32_t folder, std::vector<uint32_t> *passed);

    // Appends the folders not yet known to lie below.
    void addBelow(const std::vector<uint32_t> &folders);
    // contains without the last answer.
    bool containsAfresh(uint32_t parent);
    // contains while the tree is built, without the last answer.
    bool walkContains(uint32_t parent);

    uint32_t cnid_;
    std::shared_ptr<JTFolderTree> tree_;
    std::vector<uint32_t> subFolders_;
    // While the tree is built: subFolders_ as a set, the folders found not to
    // lie below, and the folders of the last walk.
    std::unordered_set<uint32_t> known_;
    std::unordered_set<uint32_t> outside_;
    std::vector<uint32_t> passed_;
    // The last folder asked about and its answer: the files of a folder
    // come one after another in a catalog walk.
    uint32_t lastParent_ = 0;
    bool lastAnswer_ = false;
    std::atomic<bool> complete_{false};
};

// A chain of folder tests, each leading to its own place when true and to the
// next test when false: one step looks the file's folder up for the whole
// chain and goes where the first test that holds would have led.
class QVClassifierWithinRun {
  public:
    // `targets`: where each test leads when true, relative to the step.
    QVClassifierWithinRun(std::vector<QVClassifierWithin *> tests, std::vector<int32_t> targets,
                          std::shared_ptr<JTFolderTree> tree);
    ~QVClassifierWithinRun();
    QVClassifierWithinRun(const QVClassifierWithinRun &) = delete;
    QVClassifierWithinRun &operator=(const QVClassifierWithinRun &) = delete;

    // The first test that holds for a file whose parent folder is `parent`,
    // or -1 when none does.
    int first(uint32_t parent) {
        if (complete_.load(std::memory_order_acquire)) return lookUp(parent);
        // While the tree is built the tests' answers never change: the last
        // one holds for the next file of the same folder, as in each test.
        if (parent != 0 && parent == lastParent_) return lastIndex_;
        lastIndex_ = walk(parent);
        lastParent_ = parent;
        return lastIndex_;
    }
    int32_t target(int index) const { return targets_[size_t(index)]; }
    size_t size() const { return tests_.size(); }

    // The tree's callback: at the end of its scan the folders below every
    // test are known, and one sorted list answers for the whole chain.
    void folderAdded(uint32_t parent, uint32_t child);

  private:
    int walk(uint32_t parent);
    int lookUp(uint32_t parent) const;

    std::vector<QVClassifierWithin *> tests_;
    std::vector<int32_t> targets_;
    std::shared_ptr<JTFolderTree> tree_;
    // Once complete: each folder below a test and the first such test.
    std::vector<std::pair<uint32_t, int>> firstTest_;
    uint32_t lastParent_ = 0;
    int lastIndex_ = -1;
    std::atomic<bool> complete_{false};
};

// What an instruction does: stop with its class, or test and jump.
enum class QVClassifierOp : uint8_t {
    stop,
    jump,             // always true
    kind,             // the object's kind is operand.u32
    systemFile,       // not a header, and the CNID is operand.u32
    journal,          // the journal's file
    journalInfoBlock, // the journal info block's file
    stringEqual,      // a string property against operand.string
    stringOrder,      // the same with an ordering
    pattern,          // a string property searched with operand.pattern
    number,           // a number property against operand.u64
    mask,             // a number property ANDed with operand.u64: nonzero or not
    date,             // a date property against operand.msecs
    within,           // the parent folder lies within operand.within
    withinRun,        // the chain operand.withinRun: to its target, else onFalse
};

// One instruction of a compiled class set. A test finds where its value
// stands against the operand (0 below, 1 equal, 2 above; a mask, a pattern or
// a folder test gives 0 or 2) and `outcomes` has the bits of the places that
// make it true. A missing value is false.
struct QVClassifierInstruction {
    QVClassifierOp op;
    uint8_t outcomes;
    uint32_t property; // 0: none
    union {
        uint64_t u64;
        uint32_t u32;
        int64_t msecs;
        QVClassifierPattern *pattern;
        QVClassifierWithin *within;
        QVClassifierWithinRun *withinRun;
        const QString *string;
    } operand;
    union {
        struct {
            int32_t onTrue, onFalse; // relative, in instructions
        } jump;
        QVClassificationClass *stopClass; // for stop
    };
};

// An instruction as the run executes it: its test picked for the operator
// and property kind, its jumps to absolute places (past the program's end: a
// stop without a class), jumps followed through and tests whose answer leads
// nowhere else dropped. Made once the program is complete.
struct QVClassifierStep {
    uint8_t code;
    uint8_t slot; // the property's value slot, or a string's
    uint8_t outcomes;
    // For a number, date or mask test, how its value compares once every
    // value has been read (QVClassifierCompare); 0 for any other step.
    uint8_t compare;
    uint32_t source; // the instruction it was made from
    // Where the run goes when the test is false, and when it is true.
    const QVClassifierStep *next[2];
    union {
        uint64_t u64;
        int64_t msecs;
        const QString *string;
        QVClassifierPattern *pattern;
        QVClassificationClass *stopClass;
    } operand;
    // A compare step's test as one range of its value: true when
    // ((value & mask) - base <= span) != invert (unsigned, wrapping).
    uint64_t mask, base, span;
    bool invert;
};

// What a compilation works with.
struct QVClassifierContext {
    QVClassificationEngine *engine = nullptr;
    class QVClassifier *classifier = nullptr;
    QVAbortObject *abortObject = nullptr;    // may be null
    QVOperationTextSink *textSink = nullptr; // may be null
    std::shared_ptr<QVVolumeHolder> volumeHolder;
    std::shared_ptr<JTFolderTree> folderTree; // may be null
    std::shared_ptr<QVCatalog> catalog;       // made on first use
};

// The volume's sequence number: it changes whenever the volume is opened
// again. 0 without a volume.
uint32_t QVVolumeSequenceOfHolder(const QVVolumeHolder *holder);

class QVClassifier {
  public:
    static std::unique_ptr<QVClassifier> classifierWithEngine(QVClassificationEngine *engine);
    ~QVClassifier();
    QVClassifier(const QVClassifier &) = delete;
    QVClassifier &operator=(const QVClassifier &) = delete;

    // Compiles the classes whose display flag is `forDisplay` in the
    // engine's order, then the terminal instruction.
    bool compileWithContext(QVClassifierContext &context, bool forDisplay);
    // The same over a list of classes in the order given.
    bool compileClasses(QVClassifierContext &context,
                        const std::vector<QVClassificationClass *> &classes);

    // Appends; false (and no program any more) when the array cannot grow.
    bool emitInstruction(const QVClassifierInstruction &instruction);
    uint32_t currentPC() const { return curLen_; }
    QVClassifierInstruction *instructionAtAddress(uint32_t pc) {
        return pc < curLen_ ? &program_[pc] : nullptr;
    }
    // Records the volume's sequence: the program names its paths.
    void markSpecificToVolume(const QVVolumeHolder *holder);

    bool isVolumeSpecific() const { return isVolumeSpecific_; }
    uint32_t volumeSequence() const { return volumeSequence_.load(std::memory_order_relaxed); }
    void setVolumeSequence(uint32_t sequence) {
        volumeSequence_.store(sequence, std::memory_order_relaxed);
    }
    QVClassificationEngine *engine() const { return engine_; }
    bool hasProgram() const { return program_ != nullptr; }

    // Runs the program over one file: its class, or null.
    QVClassificationClass *classify(QVCatalogObject &file) const;

    // Operands the program points to, kept for its life.
    const QString *keepString(const QString &text);
    QVClassifierPattern *keepPattern(re_pattern_buffer *regexp, const QString &text);
    QVClassifierWithin *keepWithin(uint32_t cnid, std::shared_ptr<JTFolderTree> tree);

  private:
    explicit QVClassifier(QVClassificationEngine *engine) : engine_(engine) {}
    // Finds the system-file tests the program begins with.
    void findLeadingSystemFileTests();
    // Points every step that leads to a jump at the jump's target.
    void threadJumps();
    // Makes each chain of two or more folder tests one step.
    void mergeWithinChains();
    // Makes the steps the run executes from the finished program.
    void makeSteps();

    bool isVolumeSpecific_ = false;
    std::atomic<uint32_t> volumeSequence_{0};
    QVClassifierInstruction *program_ = nullptr;
    QVClassificationEngine *engine_;
    uint32_t maxLen_ = 256;
    uint32_t curLen_ = 0;
    // Where the leading system-file tests end (0: fewer than two), and
    // whether one of them names the journal's files.
    uint32_t systemFileTestsEnd_ = 0;
    bool systemFileTestsNameJournal_ = false;
    // Where a run starts, past any jumps; for an ordinary file, past the
    // leading system-file tests too.
    int64_t firstStep_ = 0, ordinaryFirstStep_ = 0;
    // The program as it runs (empty until it is complete), and where a run
    // starts in it, as firstStep_ and ordinaryFirstStep_.
    std::vector<QVClassifierStep> steps_;
    const QVClassifierStep *stepStart_ = nullptr, *ordinaryStepStart_ = nullptr;
    // Whether a run reads all of a file's numbers and dates at its start.
    bool fetchAll_ = false;
    std::vector<std::unique_ptr<QString>> strings_;
    std::vector<std::unique_ptr<QVClassifierPattern>> patterns_;
    std::vector<std::unique_ptr<QVClassifierWithin>> withins_;
    std::vector<std::unique_ptr<QVClassifierWithinRun>> withinRuns_;
};

// Oniguruma's retry limits for classification searches: a pattern that
// backtracks without end is stopped and counts as not found.
constexpr unsigned long kQVClassifierRetryLimitInMatch = 100000;
constexpr unsigned long kQVClassifierRetryLimitInSearch = 1000000;
