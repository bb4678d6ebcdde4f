#include "classification/QVClassifier.h"

#include "JTApp/JTLog.h"
#include "classification/QVClassificationClass.h"
#include "classification/QVClassificationEngine.h"
#include "classification/QVClassificationExpr.h"
#include "libhfs/hfs_volume.h"
#include "volume/HFSDate.h"
#include "volume/JTFolderTree.h"
#include "volume/QVCatalog.h"
#include "volume/QVCatalogObject.h"
#include "volume/QVDiskControllerRoles.h"
#include "volume/QVHFSCatalog.h"
#include "volume/QVVolumeHolder.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <oniguruma.h>
#include <typeinfo>

namespace P = QVClassificationProperty;
using Expr = QVClassificationExpr;

namespace {

// Expressions nested deeper than this (a long chain of "and" is as deep as it
// is long) fail to compile rather than exhaust the machine stack.
constexpr int kMaxExpressionDepth = 2000;

void setRetryLimits() {
    static std::once_flag once;
    std::call_once(once, [] {
        onig_set_retry_limit_in_match(kQVClassifierRetryLimitInMatch);
        onig_set_retry_limit_in_search(kQVClassifierRetryLimitInSearch);
    });
}

QString parentPath(const QString &path) {
    if (path.isNull()) return path;
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0) return QString();
    if (slash == 0) return QStringLiteral("/");
    return path.left(slash);
}

int64_t msecsOf(const QDateTime &date, bool *ok) {
    *ok = date.isValid();
    return *ok ? date.toMSecsSinceEpoch() : 0;
}

// What names the folder path of an ordinary file: its catalog, the volume's
// sequence and its parent folder. The path is the same for every file of
// that folder, for one open of one volume. No catalog: not an ordinary file.
struct FolderKey {
    const QVCatalog *catalog = nullptr;
    uint32_t sequence = 0, parent = 0;
    bool operator==(const FolderKey &) const = default;
};

FolderKey folderKeyOf(QVCatalogObject &file) {
    if (file.kind() != QVCatalogObjectKindRecord) return {};
    const QVCatalog *catalog = file.catalog().get();
    if (!catalog) return {};
    return {catalog, QVVolumeSequenceOfHolder(catalog->volume().get()), file.cnidParent()};
}

// The folder path of a file; each thread keeps the last one it built for an
// ordinary file.
QString containingFolderPath(QVCatalogObject &file, const FolderKey &key) {
    if (!key.catalog) return parentPath(file.firstPath());
    struct Last {
        FolderKey key;
        QString path;
    };
    static thread_local Last last;
    if (last.key == key && key.parent != 0) return last.path;
    const QString path = parentPath(file.firstPath());
    last = {key, path};
    return path;
}

// One of the five dates of a catalog record, as the record holds it.
uint32_t recordDate(const QVHFSCatalogObject &record, uint32_t property) {
    switch (property) {
    case P::contentModificationDate:
        return record.contentModificationDateValue();
    case P::attributeModificationDate:
        return record.attributeModificationDateValue();
    case P::accessDate:
        return record.accessDateValue();
    case P::creationDate:
        return record.creationDateValue();
    default:
        return record.backupDateValue();
    }
}

// The same date of any other object.
QDateTime objectDate(QVCatalogObject &file, uint32_t property) {
    switch (property) {
    case P::contentModificationDate:
        return file.contentModificationDate();
    case P::attributeModificationDate:
        return file.attributeModificationDate();
    case P::accessDate:
        return file.accessDate();
    case P::creationDate:
        return file.creationDate();
    default:
        return file.backupDate();
    }
}

// A property's value slot while a file is classified: the low bits of each
// property differ.
constexpr uint32_t kSlots = 0x20;
constexpr uint32_t slotOf(uint32_t property) {
    return property & (kSlots - 1);
}
constexpr uint32_t kDateSlots =
    ((1u << (slotOf(P::backupDate) + 1)) - 1) & ~((1u << slotOf(P::contentModificationDate)) - 1);
// The slots of every number and date.
constexpr uint32_t kFileSlots =
    kDateSlots | 1u << slotOf(P::id) | 1u << slotOf(P::size) | 1u << slotOf(P::creator) |
    1u << slotOf(P::type) | 1u << slotOf(P::owner) | 1u << slotOf(P::group) |
    1u << slotOf(P::mode) | 1u << slotOf(P::adminFlags) | 1u << slotOf(P::ownerFlags) |
    1u << slotOf(P::parentFolderID) | 1u << slotOf(P::resourceForkSize) |
    1u << slotOf(P::dataForkSize) | 1u << slotOf(P::fragmented);

// The file being classified and what has been fetched of it: each property
// once per file, however often the classes come back to it. The property
// number (low byte) picks a value's slot.
class Run {
  public:
    explicit Run(QVCatalogObject &file) : file(file) {}
    // The copies are made only for strings not read in place: most runs
    // make none, and have none to destroy.
    ~Run() {
        if (copiesMade_) destroyCopies();
    }
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;

    QVCatalogObject &file;

    uint64_t number(uint32_t property) { return numberAt(slotOf(property)); }
    uint64_t numberAt(uint32_t slot) {
        if (!(fetched_ & (1u << slot))) {
            numbers_[slot] = fetchNumber(slot);
            fetched_ |= 1u << slot;
        }
        return numbers_[slot];
    }

    // numberAt and dateAt, knowing whether fetchAll has read them all.
    template <bool kFetched> uint64_t numberIn(uint32_t slot) {
        if constexpr (kFetched)
            return numbers_[slot];
        else
            return numberAt(slot);
    }
    template <bool kFetched> bool dateIn(uint32_t slot, int64_t *msecs) {
        if constexpr (kFetched) {
            *msecs = int64_t(numbers_[slot]);
            return true;
        } else {
            return dateAt(slot, msecs);
        }
    }

    // False when the object has no such date.
    bool date(uint32_t property, int64_t *msecs) { return dateAt(slotOf(property), msecs); }
    bool dateAt(uint32_t slot, int64_t *msecs) {
        if (!(fetched_ & (1u << slot))) fetchDate(slot);
        *msecs = int64_t(numbers_[slot]);
        return present_ & (1u << slot);
    }

    // Every number and date of a file object of a catalog, read at once from
    // its fields: as cheap as a single fetch, and no test checks for them.
    void fetchAll(QVHFSCatalogFile &f) {
        using F = QVHFSCatalogFile;
        numbers_[slotOf(P::id)] = f.F::cnid();
        const uint64_t data = f.F::dataForkSize(), resource = f.F::resourceForkSize();
        numbers_[slotOf(P::size)] = data ? data : resource;
        numbers_[slotOf(P::creator)] = f.F::creator();
        numbers_[slotOf(P::type)] = f.F::type();
        numbers_[slotOf(P::owner)] = f.F::owner();
        numbers_[slotOf(P::group)] = f.F::group();
        numbers_[slotOf(P::mode)] = f.F::fileMode() & 0xFFFFu;
        numbers_[slotOf(P::adminFlags)] = f.F::adminFlags() & 0xFFu;
        numbers_[slotOf(P::ownerFlags)] = f.F::ownerFlags() & 0xFFu;
        numbers_[slotOf(P::parentFolderID)] = f.F::cnidParent();
        numbers_[slotOf(P::resourceForkSize)] = resource;
        numbers_[slotOf(P::dataForkSize)] = data;
        numbers_[slotOf(P::fragmented)] = f.F::isFragmented() ? 1 : 0;
        auto msecs = [](uint32_t seconds) {
            return uint64_t(HFSDate::msecsSinceEpochOf1904Seconds(seconds));
        };
        numbers_[slotOf(P::contentModificationDate)] = msecs(f.contentModificationDateValue());
        numbers_[slotOf(P::attributeModificationDate)] = msecs(f.attributeModificationDateValue());
        numbers_[slotOf(P::accessDate)] = msecs(f.accessDateValue());
        numbers_[slotOf(P::creationDate)] = msecs(f.creationDateValue());
        numbers_[slotOf(P::backupDate)] = msecs(f.backupDateValue());
        fetched_ = kFileSlots;
        present_ = kDateSlots;
        // An ordinary record's name is its stored name, as fetchString has it.
        const int kind = f.F::kind();
        if (kind == QVCatalogObjectKindRecord || kind == QVCatalogObjectKindFolderLink) {
            strings_[0] = f.F::storedName().isNull() ? nullptr : &f.F::storedName();
            stringsFetched_ |= 1u;
        }
    }

    // The name, the full path or the folder path; null when there is none.
    const QString *string(uint32_t property) { return stringAt(stringIndex(property)); }
    // By stringIndex.
    const QString *stringAt(int i) {
        if (!(stringsFetched_ & (1u << i))) {
            stringsFetched_ |= 1u << i;
            strings_[i] = fetchString(kStringProperties[i], i);
        }
        return strings_[i];
    }

    // The characterSet of a string fetched before.
    uint64_t characters(uint32_t property) { return charactersAt(stringIndex(property)); }
    uint64_t charactersAt(int i) {
        if (!(charactersKnown_ & (1u << i))) {
            charactersKnown_ |= 1u << i;
            characters_[i] = QVPatternPrefilter::characterSet(*strings_[i]);
        }
        return characters_[i];
    }

    const FolderKey &folderKey() {
        if (!folderKeyKnown_) {
            folderKey_ = folderKeyOf(file);
            folderKeyKnown_ = true;
        }
        return folderKey_;
    }

    static int stringIndex(uint32_t property) {
        return property == P::name ? 0 : property == P::fullPath ? 1 : 2;
    }

  private:
    static constexpr uint32_t kStringProperties[3] = {P::name, P::fullPath, P::containingFolder};

    QVHFSCatalogObject *asRecord() {
        if (!recordLooked_) {
            record_ = file.hfsCatalogObject();
            recordLooked_ = true;
        }
        return record_;
    }

    // Out of line: the loop inlines only the check for a string fetched
    // before.
    [[gnu::noinline]] const QString *fetchString(uint32_t property, int i) {
        if (property == P::name) {
            // An ordinary record's name is its stored name: read in place.
            const int kind = file.kind();
            QVHFSCatalogObject *record = asRecord();
            if (record &&
                (kind == QVCatalogObjectKindRecord || kind == QVCatalogObjectKindFolderLink))
                return record->storedName().isNull() ? nullptr : &record->storedName();
        }
        QString *copy = new (copies_[i])
            QString(property == P::name       ? file.name()
                    : property == P::fullPath ? file.firstPath()
                                              : containingFolderPath(file, folderKey()));
        copiesMade_ |= 1u << i;
        return copy->isNull() ? nullptr : copy;
    }

    [[gnu::noinline]] void destroyCopies() {
        for (int i = 0; i < 3; ++i)
            if (copiesMade_ & (1u << i))
                std::launder(reinterpret_cast<QString *>(copies_[i]))->~QString();
    }

    [[gnu::noinline]] uint64_t fetchNumber(uint32_t slot) {
        switch (slot) {
        case slotOf(P::id):
            return file.cnid();
        case slotOf(P::creator):
            return file.creator();
        case slotOf(P::type):
            return file.type();
        case slotOf(P::owner):
            return file.owner();
        case slotOf(P::group):
            return file.group();
        case slotOf(P::mode):
            return file.fileMode() & 0xFFFFu;
        case slotOf(P::adminFlags):
            return file.adminFlags() & 0xFFu;
        case slotOf(P::ownerFlags):
            return file.ownerFlags() & 0xFFu;
        case slotOf(P::parentFolderID):
            return file.cnidParent();
        case slotOf(P::size): {
            const uint64_t data = file.dataForkSize();
            return data ? data : file.resourceForkSize();
        }
        case slotOf(P::resourceForkSize):
            return file.resourceForkSize();
        case slotOf(P::dataForkSize):
            return file.dataForkSize();
        case slotOf(P::fragmented):
            return file.isFragmented() ? 1 : 0;
        default:
            return 0;
        }
    }

    [[gnu::noinline]] void fetchDate(uint32_t slot) {
        const uint32_t property = (P::contentModificationDate & ~(kSlots - 1)) | slot;
        bool ok = true;
        // A catalog record's date is its whole seconds since 1904: its
        // milliseconds come straight from them, without making the date
        // (and taking the object's lock) for every file of a read.
        if (QVHFSCatalogObject *record = asRecord())
            numbers_[slot] =
                uint64_t(HFSDate::msecsSinceEpochOf1904Seconds(recordDate(*record, property)));
        else
            numbers_[slot] = uint64_t(msecsOf(objectDate(file, property), &ok));
        fetched_ |= 1u << slot;
        if (ok) present_ |= 1u << slot;
    }

    uint32_t fetched_ = 0, present_ = 0;
    uint64_t numbers_[kSlots]; // numbers, and dates in milliseconds since 1970
    uint32_t stringsFetched_ = 0, charactersKnown_ = 0;
    const QString *strings_[3];
    alignas(QString) unsigned char copies_[3][sizeof(QString)];
    uint32_t copiesMade_ = 0;
    uint64_t characters_[3];
    QVHFSCatalogObject *record_ = nullptr;
    bool recordLooked_ = false;
    bool folderKeyKnown_ = false;
    FolderKey folderKey_;
};

// --- tests ---

// The bits of the places (0 below, 1 equal, 2 above) that make a comparison
// of TYPE true; a mask or a pattern stands at 2 when found.
uint8_t outcomesOf(int type) {
    switch (type) {
    case Expr::equal:
        return 0b010;
    case Expr::notEqual:
        return 0b101;
    case Expr::greater:
        return 0b100;
    case Expr::less:
        return 0b001;
    case Expr::greaterOrEqual:
        return 0b110;
    case Expr::lessOrEqual:
        return 0b011;
    case Expr::matches:
        return 0b100;
    case Expr::notMatches:
        return 0b001;
    default:
        return 0;
    }
}

// QString's equality (the same UTF-16 units), in place.
bool sameText(const QString &a, const QString &b) {
    if (a.size() != b.size()) return false;
    // Names of one length mostly differ within their first few units: a
    // loop in place ends there, without a call.
    const char16_t *x = reinterpret_cast<const char16_t *>(a.constData());
    const char16_t *y = reinterpret_cast<const char16_t *>(b.constData());
    for (qsizetype i = 0, n = a.size(); i < n; ++i)
        if (x[i] != y[i]) return false;
    return true;
}

template <class T> bool holds(uint8_t outcomes, T a, T b) {
    return (outcomes >> ((a > b) - (a < b) + 1)) & 1;
}
bool holds(uint8_t outcomes, bool found) {
    return (outcomes >> (found ? 2 : 0)) & 1;
}

// 1 found, 0 not found, -1 stopped by the retry limits.
int search(Run &run, uint32_t property, const QString &subject, QVClassifierPattern *pattern) {
    if (pattern->prefilter.needsCharacters()
            ? !pattern->prefilter.mayMatch(subject, run.characters(property))
            : !pattern->prefilter.mayMatch(subject))
        return 0;
    const auto *start = reinterpret_cast<const OnigUChar *>(subject.utf16());
    const auto *end = start + subject.size() * 2;
    const int r = onig_search(pattern->regexp, start, end, start, end, nullptr, ONIG_OPTION_NONE);
    if (r >= 0) return 1;
    if (r == ONIG_MISMATCH) return 0;
    if (!pattern->logged.exchange(true))
        JTLogString(QStringLiteral("Pattern \"%1\" stopped after too many steps (error %2); "
                                   "treated as not found")
                        .arg(pattern->text, QString::number(r)));
    return -1;
}

// As search, -1 also for a file without a folder path. The folder path is
// the same for every file of a folder: each thread keeps the last answer of
// a few patterns, by folder and by path.
// The folder paths of the answers below: read only when the folder differs,
// which keeps the answers plain data that a thread reaches directly.
QString &answeredFolderPath(size_t slot) {
    static thread_local QString paths[8];
    return paths[slot];
}

struct FolderAnswer {
    uint64_t serial = 0;
    FolderKey key;
    int found = 0;
};
thread_local FolderAnswer folderAnswers[8];

// searchFolderPath when the folder is not the one last answered for.
[[gnu::noinline]] int searchFolderPathAfresh(Run &run, QVClassifierPattern *pattern,
                                             FolderAnswer &answer, QString &path) {
    const FolderKey &key = run.folderKey();
    const QString *subject = run.string(P::containingFolder);
    if (!subject) return -1;
    if (answer.serial == pattern->serial && path == *subject) {
        answer.key = key;
        return answer.found;
    }
    const int found = search(run, P::containingFolder, *subject, pattern);
    answer = {pattern->serial, key, found};
    path = *subject;
    return found;
}

inline int searchFolderPath(Run &run, QVClassifierPattern *pattern) {
    const size_t slot = pattern->serial % 8;
    FolderAnswer &answer = folderAnswers[slot];
    const FolderKey &key = run.folderKey();
    if (answer.serial == pattern->serial && key.catalog && key.parent != 0 && answer.key == key)
        return answer.found;
    return searchFolderPathAfresh(run, pattern, answer, answeredFolderPath(slot));
}

// Whether a pattern test holds: a missing string, like a stopped search,
// is false for both operators.
inline bool patternHolds(Run &run, const QVClassifierInstruction &ins) {
    int found;
    if (ins.property == P::containingFolder) {
        found = searchFolderPath(run, ins.operand.pattern);
    } else {
        const QString *subject = run.string(ins.property);
        if (!subject) return false;
        // Most names are turned away by their length and characters alone.
        const QVPatternPrefilter &prefilter = ins.operand.pattern->prefilter;
        if (!prefilter.mayFit(subject->size(), prefilter.needsCharacters()
                                                   ? run.characters(ins.property)
                                                   : ~uint64_t(0)))
            found = 0;
        else
            found = search(run, ins.property, *subject, ins.operand.pattern);
    }
    return found >= 0 && holds(ins.outcomes, found == 1);
}

// Whether the test of an instruction holds for the file: the tests the
// steps make no special case of.
bool testHolds(Run &run, const QVClassifierInstruction &ins) {
    using Op = QVClassifierOp;
    QVCatalogObject &file = run.file;
    switch (ins.op) {
    case Op::jump:
        return true;
    case Op::kind:
        return file.kind() == int(ins.operand.u32);
    case Op::systemFile:
        return file.kind() != QVCatalogObjectKindMainHeader &&
               file.kind() != QVCatalogObjectKindAlternateHeader && file.cnid() == ins.operand.u32;
    case Op::journal:
        return file.isJournal();
    case Op::journalInfoBlock:
        return file.isJournalInfoBlock();
    case Op::stringEqual:
        if (const QString *value = run.string(ins.property))
            return (ins.outcomes >> (sameText(*value, *ins.operand.string) ? 1 : 0)) & 1;
        return false;
    case Op::stringOrder:
        if (const QString *value = run.string(ins.property))
            return holds(ins.outcomes, value->compare(*ins.operand.string, Qt::CaseSensitive), 0);
        return false;
    case Op::pattern:
        return patternHolds(run, ins);
    case Op::number:
        return holds(ins.outcomes, run.number(ins.property), ins.operand.u64);
    case Op::mask:
        return holds(ins.outcomes, (run.number(ins.property) & ins.operand.u64) != 0);
    case Op::date: {
        int64_t msecs = 0;
        return run.date(ins.property, &msecs) && holds(ins.outcomes, msecs, ins.operand.msecs);
    }
    case Op::within:
        return ins.operand.within->contains(uint32_t(run.number(ins.property)));
    default:
        return false;
    }
}

// What a step does. A comparison's code is its kind's base plus the places
// (0 below, 1 equal, 2 above) that make it true, as bits.
enum StepCode : uint8_t {
    stepStop,
    stepJump,
    stepTest,      // testHolds on the source instruction
    stepWithinRun, // the source instruction's chain
    stepMaskSet,   // (number & operand) != 0
    stepMaskClear, // (number & operand) == 0
    stepStringEqual,
    stepPattern,       // of a name or a full path
    stepFolderPattern, // of a folder path
    // Past the codes above.
    stepNumber = 16,
    stepDate = 24,
};

// How a number, date or mask step compares its value with its operand when
// every value has been read: the places that make it true are its outcomes.
enum QVClassifierCompare : uint8_t {
    compareNone,
    compareUnsigned, // a number
    compareSigned,   // a date in milliseconds
    compareMask,     // (value & operand) stands at 2 when nonzero, else at 0
};

// --- system files ---

bool isSystemFileTest(const QVClassifierInstruction &ins, bool *namesJournal) {
    using Op = QVClassifierOp;
    *namesJournal = ins.op == Op::journal || ins.op == Op::journalInfoBlock;
    return *namesJournal || ins.op == Op::kind || ins.op == Op::systemFile;
}

// The properties a value can be fetched for; their low bytes differ, which
// gives each its own slot while a file is classified.
bool isKnownProperty(uint32_t property) {
    return (property == P::name || property == P::id || property == P::size ||
            property == P::creator || property == P::type ||
            (property >= P::contentModificationDate && property <= P::backupDate) ||
            (property >= P::owner && property <= P::ownerFlags) ||
            property == P::resourceForkSize || property == P::dataForkSize ||
            property == P::containingFolder || property == P::parentFolderID ||
            property == P::fullPath || property == P::fragmented);
}

QVClassifierInstruction instruction(QVClassifierOp op, uint32_t property) {
    QVClassifierInstruction ins{};
    ins.op = op;
    ins.property = property;
    return ins;
}

QVClassifierInstruction stopInstruction(QVClassificationClass *cls) {
    QVClassifierInstruction ins = instruction(QVClassifierOp::stop, 0);
    ins.stopClass = cls;
    return ins;
}

// The test of a system-file matcher: headers by kind, the journal's files by
// name, the others by CNID.
QVClassifierInstruction systemFileTest(QVClassificationSystemFileMatcher::Kind kind) {
    using K = QVClassificationSystemFileMatcher::Kind;
    using Op = QVClassifierOp;
    QVClassifierInstruction ins = instruction(Op::systemFile, 0);
    switch (kind) {
    case K::volumeHeader:
        ins.op = Op::kind;
        ins.operand.u32 = QVCatalogObjectKindMainHeader;
        break;
    case K::alternateVolumeHeader:
        ins.op = Op::kind;
        ins.operand.u32 = QVCatalogObjectKindAlternateHeader;
        break;
    case K::journal:
        ins.op = Op::journal;
        break;
    case K::journalInfoBlock:
        ins.op = Op::journalInfoBlock;
        break;
    case K::catalogFile:
        ins.operand.u32 = 4;
        break;
    case K::attributesFile:
        ins.operand.u32 = 8;
        break;
    case K::extentsFile:
        ins.operand.u32 = 3;
        break;
    case K::allocationFile:
        ins.operand.u32 = 6;
        break;
    case K::badBlockFile:
        ins.operand.u32 = 5;
        break;
    case K::startupFile:
        ins.operand.u32 = 7;
        break;
    }
    return ins;
}

// Compiles one expression matcher: labels stand for instruction indexes not
// yet known, and fix-ups fill the jumps in once they are.
class ExpressionCompiler {
  public:
    ExpressionCompiler(QVClassifierContext &context, QVClassifier &classifier)
        : context_(context), classifier_(classifier) {}

    bool compile(const Expr *expression, QVClassificationClass *target) {
        labels_.clear();
        fixups_.clear();
        const uint32_t match = newLabel(), unmatched = newLabel();
        if (!compileExpr(expression, match, unmatched)) return false;
        setPC(match, classifier_.currentPC());
        if (!classifier_.emitInstruction(stopInstruction(target))) return false;
        setPC(unmatched, classifier_.currentPC());
        return doFixups();
    }

  private:
    struct Fixup {
        uint32_t pc;
        bool match; // the onTrue jump, else onFalse
        uint32_t label;
    };

    uint32_t newLabel() {
        labels_.push_back(-1);
        return uint32_t(labels_.size() - 1);
    }
    void setPC(uint32_t label, uint32_t pc) { labels_[label] = pc; }
    void addFixup(uint32_t pc, bool match, uint32_t label) {
        fixups_.push_back({pc, match, label});
    }
    bool doFixups() {
        for (const Fixup &f : fixups_) {
            QVClassifierInstruction *ins = classifier_.instructionAtAddress(f.pc);
            const int64_t target = labels_[f.label];
            if (!ins || target < 0) return false;
            (f.match ? ins->jump.onTrue : ins->jump.onFalse) = int32_t(target - int64_t(f.pc));
        }
        return true;
    }

    // One instruction leading to `onTrue` and `onFalse`.
    bool emitTest(const QVClassifierInstruction &ins, uint32_t onTrue, uint32_t onFalse) {
        const uint32_t pc = classifier_.currentPC();
        if (!classifier_.emitInstruction(ins)) return false;
        addFixup(pc, true, onTrue);
        addFixup(pc, false, onFalse);
        return true;
    }
    // The constant-true instruction: always to `target`.
    bool emitJump(uint32_t target) {
        const uint32_t pc = classifier_.currentPC();
        if (!classifier_.emitInstruction(instruction(QVClassifierOp::jump, 0))) return false;
        addFixup(pc, true, target);
        return true;
    }

    bool compileExpr(const Expr *e, uint32_t match, uint32_t unmatched, int depth = 0) {
        if (depth > kMaxExpressionDepth) tooDeep_ = true;
        if (!e || tooDeep_) return false;
        switch (e->type()) {
        case Expr::notExpr:
            return compileExpr(e->arg1(), unmatched, match, depth + 1);
        case Expr::andExpr: {
            const uint32_t next = newLabel();
            if (!compileExpr(e->arg1(), next, unmatched, depth + 1)) return false;
            setPC(next, classifier_.currentPC());
            return compileExpr(e->arg2(), match, unmatched, depth + 1);
        }
        case Expr::orExpr: {
            const uint32_t next = newLabel();
            if (!compileExpr(e->arg1(), match, next, depth + 1)) return false;
            setPC(next, classifier_.currentPC());
            return compileExpr(e->arg2(), match, unmatched, depth + 1);
        }
        default:
            return compileComparison(e, match, unmatched);
        }
    }

    QVCatalogObjectRef lookUp(const QString &path) {
        classifier_.markSpecificToVolume(context_.volumeHolder.get());
        if (!context_.catalog) {
            auto *holder = dynamic_cast<QVHFSVolumeHolder *>(context_.volumeHolder.get());
            if (!holder) return nullptr;
            context_.catalog = holder->catalog();
        }
        return context_.catalog->catalogObjectForPath(path);
    }

    bool compileComparison(const Expr *e, uint32_t match, uint32_t unmatched) {
        const int type = e->type();
        const uint32_t property = e->property();
        const QVariant &value = e->value();
        const bool isString = value.typeId() == QMetaType::QString;
        const bool isNumber = value.typeId() == QMetaType::LongLong;
        const bool equality = type == Expr::equal || type == Expr::notEqual;

        // Paths resolved now, against this volume.
        if (type == Expr::within || type == Expr::notWithin) {
            if (property != P::containingFolder || !isString) return false;
            const uint32_t in = type == Expr::within ? match : unmatched;
            const uint32_t out = type == Expr::within ? unmatched : match;
            QVCatalogObjectRef folder = lookUp(value.toString());
            if (!folder || !folder->isFolder()) return emitJump(out);
            std::shared_ptr<JTFolderTree> tree = context_.folderTree;
            if (!tree)
                tree = context_.folderTree =
                    JTFolderTree::folderTreeWithVolume(context_.volumeHolder);
            if (!tree) return false;
            QVClassifierInstruction ins = instruction(QVClassifierOp::within, P::parentFolderID);
            ins.operand.within = classifier_.keepWithin(folder->cnid(), tree);
            return emitTest(ins, in, out);
        }
        if (equality && isString && (property == P::containingFolder || property == P::fullPath)) {
            QVCatalogObjectRef object = lookUp(value.toString());
            if (!object || (property == P::containingFolder && !object->isFolder()))
                return emitJump(type == Expr::equal ? unmatched : match);
            QVClassifierInstruction ins =
                instruction(QVClassifierOp::number,
                            property == P::containingFolder ? P::parentFolderID : P::id);
            ins.outcomes = outcomesOf(type);
            ins.operand.u64 = object->cnid();
            return emitTest(ins, match, unmatched);
        }

        if (!isKnownProperty(property)) return false;
        using Op = QVClassifierOp;
        QVClassifierInstruction ins = instruction(Op::stop, property);
        const bool ordered = type >= Expr::equal && type <= Expr::lessOrEqual;
        const bool masked = type == Expr::matches || type == Expr::notMatches;
        ins.outcomes = outcomesOf(type);
        switch (P::valueType(property)) {
        case P::stringValue:
            if (ordered && isString) {
                ins.operand.string = classifier_.keepString(value.toString());
                ins.op = equality ? Op::stringEqual : Op::stringOrder;
            } else if (masked && e->regexp()) {
                ins.operand.pattern = classifier_.keepPattern(e->regexp(), value.toString());
                ins.op = Op::pattern;
            } else {
                return false;
            }
            break;
        case P::u32Value:
            // Compared whole: an operand past 32 bits is above every value.
            // Rules give no negative numbers; one made otherwise is cut to
            // 32 bits.
            if (!(ordered || masked) || !isNumber) return false;
            ins.operand.u64 = value.toLongLong() < 0 ? uint32_t(value.toLongLong())
                                                     : uint64_t(value.toLongLong());
            ins.op = masked ? Op::mask : Op::number;
            break;
        case P::u64Value:
            if (!(ordered || masked) || !isNumber) return false;
            ins.operand.u64 = uint64_t(value.toLongLong());
            ins.op = masked ? Op::mask : Op::number;
            break;
        case P::dateValue: {
            if (!ordered || value.typeId() != QMetaType::QDateTime) return false;
            bool ok = false;
            ins.operand.msecs = msecsOf(value.toDateTime(), &ok);
            if (!ok) return false;
            ins.op = Op::date;
            break;
        }
        case P::boolValue:
            if (property != P::fragmented ||
                (type != Expr::fragmented && type != Expr::notFragmented))
                return false;
            // The flag is 0 or 1: "fragmented" holds when it is set.
            ins.op = Op::mask;
            ins.operand.u64 = 1;
            ins.outcomes = type == Expr::fragmented ? 0b100 : 0b001;
            break;
        default:
            return false;
        }
        return emitTest(ins, match, unmatched);
    }

  public:
    bool tooDeep() const { return tooDeep_; }

  private:
    QVClassifierContext &context_;
    QVClassifier &classifier_;
    bool tooDeep_ = false;
    std::vector<int64_t> labels_;
    std::vector<Fixup> fixups_;
};

bool compileMatcher(QVClassifierContext &context, QVClassifier &classifier,
                    const QVClassificationMatcher *matcher, QVClassificationClass *target) {
    if (const auto *system = dynamic_cast<const QVClassificationSystemFileMatcher *>(matcher)) {
        QVClassifierInstruction test = systemFileTest(system->kind());
        test.jump.onTrue = 1;
        test.jump.onFalse = 2;
        return classifier.emitInstruction(test) &&
               classifier.emitInstruction(stopInstruction(target));
    }
    if (dynamic_cast<const QVClassificationAllFilesMatcher *>(matcher))
        return classifier.emitInstruction(stopInstruction(target));
    if (const auto *e = dynamic_cast<const QVClassificationExpressionMatcher *>(matcher)) {
        ExpressionCompiler compiler(context, classifier);
        if (compiler.compile(e->expression(), target)) return true;
        // The description of a very deep expression would be as deep.
        if (compiler.tooDeep()) {
            JTLogString(
                QStringLiteral("Class \"%1\": expression nested too deeply").arg(target->name()));
            return false;
        }
        JTLogString(QStringLiteral("Class \"%1\": cannot compile %2")
                        .arg(target->name(), e->expression() ? e->expression()->description()
                                                             : QStringLiteral("(null)")));
        return false;
    }
    return false;
}

} // namespace

uint32_t QVVolumeSequenceOfHolder(const QVVolumeHolder *holder) {
    const HFSVolume *volume = holder ? holder->hfsVolume() : nullptr;
    return volume ? hfs_volume_sequence(volume) : 0;
}

// --- classifier ---

std::unique_ptr<QVClassifier> QVClassifier::classifierWithEngine(QVClassificationEngine *engine) {
    std::unique_ptr<QVClassifier> classifier(new QVClassifier(engine));
    classifier->program_ = static_cast<QVClassifierInstruction *>(
        std::malloc(sizeof(QVClassifierInstruction) * classifier->maxLen_));
    if (!classifier->program_) return nullptr;
    return classifier;
}

QVClassifier::~QVClassifier() {
    std::free(program_);
}

bool QVClassifier::emitInstruction(const QVClassifierInstruction &instruction) {
    if (!program_) return false;
    if (curLen_ == maxLen_) {
        auto *grown = static_cast<QVClassifierInstruction *>(
            std::realloc(program_, sizeof(QVClassifierInstruction) * (size_t(maxLen_) + 256)));
        if (!grown) {
            std::free(program_);
            program_ = nullptr;
            return false;
        }
        program_ = grown;
        maxLen_ += 256;
    }
    steps_.clear();
    QVClassifierInstruction ins = instruction;
    if (ins.op != QVClassifierOp::stop) {
        if (ins.jump.onTrue == 0) ins.jump.onTrue = 1;
        if (ins.jump.onFalse == 0) ins.jump.onFalse = 1;
    }
    program_[curLen_++] = ins;
    return true;
}

void QVClassifier::markSpecificToVolume(const QVVolumeHolder *holder) {
    isVolumeSpecific_ = true;
    volumeSequence_ = QVVolumeSequenceOfHolder(holder);
}

const QString *QVClassifier::keepString(const QString &text) {
    strings_.push_back(std::make_unique<QString>(text));
    return strings_.back().get();
}

QVClassifierPattern *QVClassifier::keepPattern(re_pattern_buffer *regexp, const QString &text) {
    setRetryLimits();
    auto pattern = std::make_unique<QVClassifierPattern>();
    pattern->regexp = regexp;
    pattern->text = text;
    // The prefilter reads the pattern as the default syntax without options
    // does; other options leave it empty.
    if (!(onig_get_options(regexp) & (ONIG_OPTION_IGNORECASE | ONIG_OPTION_EXTEND)))
        pattern->prefilter = QVPatternPrefilter::forPattern(text);
    static std::atomic<uint64_t> serials{0};
    pattern->serial = ++serials;
    patterns_.push_back(std::move(pattern));
    return patterns_.back().get();
}

QVClassifierWithin *QVClassifier::keepWithin(uint32_t cnid, std::shared_ptr<JTFolderTree> tree) {
    withins_.push_back(std::make_unique<QVClassifierWithin>(cnid, std::move(tree)));
    return withins_.back().get();
}

bool QVClassifier::compileWithContext(QVClassifierContext &context, bool forDisplay) {
    std::vector<QVClassificationClass *> classes;
    if (engine_)
        for (QVClassificationClass *cls : engine_->classes())
            if (cls->isDisplayClass() == forDisplay) classes.push_back(cls);
    return compileClasses(context, classes);
}

bool QVClassifier::compileClasses(QVClassifierContext &context,
                                  const std::vector<QVClassificationClass *> &classes) {
    context.classifier = this;
    for (QVClassificationClass *cls : classes) {
        if (context.textSink)
            context.textSink->defragOperationText(
                QStringLiteral("Compiling (%1)").arg(cls->name()));
        for (const auto &matcher : cls->matchers())
            if (!compileMatcher(context, *this, matcher.get(), cls)) return false;
        if (context.abortObject && context.abortObject->shouldAbort()) return false;
    }
    if (!emitInstruction(stopInstruction(nullptr))) return false;
    findLeadingSystemFileTests();
    threadJumps();
    mergeWithinChains();
    makeSteps();
    return true;
}

void QVClassifier::threadJumps() {
    // Tests of folders the volume lacks compile to jumps, which would cost
    // a step for every file: whatever leads to a jump leads to its target.
    using Op = QVClassifierOp;
    const int64_t length = curLen_;
    auto through = [&](int64_t pc) {
        for (int64_t n = 0; n < length && pc >= 0 && pc < length && program_[pc].op == Op::jump;
             ++n)
            pc += program_[pc].jump.onTrue;
        return pc;
    };
    for (int64_t pc = 0; pc < length; ++pc) {
        QVClassifierInstruction &ins = program_[pc];
        if (ins.op == Op::stop) continue;
        ins.jump.onTrue = int32_t(through(pc + ins.jump.onTrue) - pc);
        if (ins.op != Op::jump) ins.jump.onFalse = int32_t(through(pc + ins.jump.onFalse) - pc);
    }
    firstStep_ = through(0);
    ordinaryFirstStep_ = systemFileTestsEnd_ ? through(systemFileTestsEnd_) : firstStep_;
}

void QVClassifier::mergeWithinChains() {
    // A chain: folder tests of one property, each leading forward to the
    // next when false. Its first test becomes the chain's step; the others
    // stay for whatever else leads to them.
    using Op = QVClassifierOp;
    const int64_t length = curLen_;
    std::vector<bool> chained(size_t(length), false);
    for (int64_t start = 0; start < length; ++start) {
        if (program_[start].op != Op::within || chained[size_t(start)]) continue;
        std::vector<QVClassifierWithin *> tests;
        std::vector<int32_t> targets;
        int64_t pc = start;
        for (;;) {
            const QVClassifierInstruction &ins = program_[pc];
            tests.push_back(ins.operand.within);
            targets.push_back(int32_t(pc + ins.jump.onTrue - start));
            chained[size_t(pc)] = true;
            const int64_t next = pc + ins.jump.onFalse;
            if (ins.jump.onFalse <= 0 || next >= length || program_[next].op != Op::within ||
                program_[next].property != program_[start].property ||
                program_[next].operand.within->tree() != program_[start].operand.within->tree())
                break;
            pc = next;
        }
        if (tests.size() < 2) continue;
        QVClassifierInstruction &first = program_[start];
        withinRuns_.push_back(std::make_unique<QVClassifierWithinRun>(
            std::move(tests), std::move(targets), first.operand.within->tree()));
        first.op = Op::withinRun;
        first.operand.withinRun = withinRuns_.back().get();
        first.jump.onFalse = int32_t(pc + program_[pc].jump.onFalse - start);
    }
}

void QVClassifier::findLeadingSystemFileTests() {
    // The built-in classes come first: one test and its stop for each.
    uint32_t pc = 0;
    bool journal = false;
    for (bool names = false; pc + 1 < curLen_ && isSystemFileTest(program_[pc], &names) &&
                             program_[pc].jump.onTrue == 1 && program_[pc].jump.onFalse == 2 &&
                             program_[pc + 1].op == QVClassifierOp::stop;
         pc += 2)
        journal |= names;
    systemFileTestsEnd_ = pc >= 4 ? pc : 0;
    systemFileTestsNameJournal_ = journal;
}

namespace {

// The step a test leads to, chosen by a branch: a file's tests mostly come
// out as the last file's did, and the processor goes on with the predicted
// step while the test is still being worked out. Chosen by the answer as an
// index, every step would wait for the test before it.
inline const QVClassifierStep *follow(const QVClassifierStep *step, bool yes) {
    if (yes) {
        const QVClassifierStep *to = step->next[1];
        // Keeps the compiler from making the branch an indexed load again.
        asm("" : "+r"(to));
        return to;
    }
    return step->next[0];
}

// The steps of a run from `step` on; with kFetched, the file's numbers and
// dates have all been read.
template <bool kFetched>
QVClassificationClass *runSteps(const QVClassifierStep *step, Run &run,
                                const QVClassifierInstruction *program,
                                const QVClassifierStep *steps, int64_t length) {
    int64_t msecs = 0;
    for (;;) {
        if constexpr (kFetched) {
            // Most steps of a run compare a number or a date: each is taken
            // here without the switch's indirect jump, which the processor
            // mispredicts often among the other work of a read.
            while (step->compare != compareNone) {
                const uint64_t value = run.numberIn<true>(step->slot) & step->mask;
                step = follow(step, ((value - step->base) <= step->span) != step->invert);
            }
        }
        bool yes;
        switch (step->code) {
        case stepStop:
            return step->operand.stopClass;
        case stepJump:
            step = step->next[1];
            continue;
        case stepTest:
            yes = testHolds(run, program[step->source]);
            break;
        case stepWithinRun: {
            const QVClassifierInstruction &ins = program[step->source];
            QVClassifierWithinRun &chain = *ins.operand.withinRun;
            const int index = chain.first(uint32_t(run.numberIn<kFetched>(step->slot)));
            if (index < 0) {
                step = step->next[0];
            } else {
                const int64_t to = int64_t(step->source) + chain.target(index);
                step = &steps[size_t(to < 0 || to >= length ? length : to)];
            }
            continue;
        }
        case stepStringEqual: {
            const QString *value = run.stringAt(step->slot);
            yes = value &&
                  ((step->outcomes >> (sameText(*value, *step->operand.string) ? 1 : 0)) & 1);
            break;
        }
        case stepPattern: {
            // Most names are turned away by their length and characters alone;
            // a missing string is false for both operators.
            const QString *subject = run.stringAt(step->slot);
            if (!subject) {
                yes = false;
                break;
            }
            const QVPatternPrefilter &prefilter = step->operand.pattern->prefilter;
            if (prefilter.mayFit(subject->size(), prefilter.needsCharacters()
                                                      ? run.charactersAt(step->slot)
                                                      : ~uint64_t(0)))
                yes = patternHolds(run, program[step->source]);
            else
                yes = holds(step->outcomes, false);
            break;
        }
        case stepFolderPattern: {
            // A missing folder path, like a stopped search, is false.
            const int found = searchFolderPath(run, step->operand.pattern);
            yes = found >= 0 && holds(step->outcomes, found == 1);
            break;
        }
        case stepMaskSet:
            yes = (run.numberIn<kFetched>(step->slot) & step->operand.u64) != 0;
            break;
        case stepMaskClear:
            yes = (run.numberIn<kFetched>(step->slot) & step->operand.u64) == 0;
            break;
        case stepNumber + 0b001:
            yes = run.numberIn<kFetched>(step->slot) < step->operand.u64;
            break;
        case stepNumber + 0b010:
            yes = run.numberIn<kFetched>(step->slot) == step->operand.u64;
            break;
        case stepNumber + 0b011:
            yes = run.numberIn<kFetched>(step->slot) <= step->operand.u64;
            break;
        case stepNumber + 0b100:
            yes = run.numberIn<kFetched>(step->slot) > step->operand.u64;
            break;
        case stepNumber + 0b101:
            yes = run.numberIn<kFetched>(step->slot) != step->operand.u64;
            break;
        case stepNumber + 0b110:
            yes = run.numberIn<kFetched>(step->slot) >= step->operand.u64;
            break;
        // A missing date is false.
        case stepDate + 0b001:
            yes = run.dateIn<kFetched>(step->slot, &msecs) && msecs < step->operand.msecs;
            break;
        case stepDate + 0b010:
            yes = run.dateIn<kFetched>(step->slot, &msecs) && msecs == step->operand.msecs;
            break;
        case stepDate + 0b011:
            yes = run.dateIn<kFetched>(step->slot, &msecs) && msecs <= step->operand.msecs;
            break;
        case stepDate + 0b100:
            yes = run.dateIn<kFetched>(step->slot, &msecs) && msecs > step->operand.msecs;
            break;
        case stepDate + 0b101:
            yes = run.dateIn<kFetched>(step->slot, &msecs) && msecs != step->operand.msecs;
            break;
        case stepDate + 0b110:
            yes = run.dateIn<kFetched>(step->slot, &msecs) && msecs >= step->operand.msecs;
            break;
        case stepDate + 0b111:
            yes = run.dateIn<kFetched>(step->slot, &msecs);
            break;
        default:
            // makeSteps makes no other code.
            __builtin_unreachable();
        }
        step = follow(step, yes);
    }
}

// A compare step's outcomes as a range of its value (QVClassifierStep):
// each set of places below, at and above an operand is a range of values or
// what lies outside one. A signed order is the unsigned order moved by 2^63,
// which the range's base takes in.
void setRange(QVClassifierStep &step) {
    const uint64_t all = ~uint64_t(0);
    step.mask = all;
    step.base = 0;
    step.span = all;
    step.invert = false;
    if (step.compare == compareMask) {
        // Nonzero (place 2) is [1, all]; zero (place 0) is [0, 0].
        step.mask = step.operand.u64;
        if (step.outcomes == 0b100) {
            step.base = 1;
            step.span = all - 1;
        } else if (step.outcomes == 0b001) {
            step.span = 0;
        } else {
            step.invert = step.outcomes == 0;
        }
        return;
    }
    const uint64_t shift = step.compare == compareSigned ? uint64_t(1) << 63 : 0;
    const uint64_t o = step.operand.u64 + shift;
    // Below the operand, [0, o - 1], is empty when o is 0: what lies
    // outside all is then nothing.
    auto below = [&](bool invert) {
        if (o == 0)
            step.invert = !invert;
        else {
            step.span = o - 1;
            step.invert = invert;
        }
    };
    switch (step.outcomes & 0b111) {
    case 0b000:
        step.invert = true;
        break;
    case 0b001: // <
        below(false);
        break;
    case 0b010: // ==
        step.base = o;
        step.span = 0;
        break;
    case 0b011: // <=
        step.span = o;
        break;
    case 0b100: // >
        step.span = o;
        step.invert = true;
        break;
    case 0b101: // !=
        step.base = o;
        step.span = 0;
        step.invert = true;
        break;
    case 0b110: // >=
        below(true);
        break;
    default:
        break;
    }
    step.base -= shift;
}

} // namespace

void QVClassifier::makeSteps() {
    using Op = QVClassifierOp;
    const int64_t length = curLen_;
    // One past the program: the stop without a class that a run leaving the
    // program comes to.
    steps_.assign(size_t(length) + 1, QVClassifierStep{});
    // Where each step leads when false and when true, as places.
    std::vector<std::array<uint32_t, 2>> next(size_t(length) + 1,
                                              {uint32_t(length), uint32_t(length)});
    auto place = [&](int64_t pc) { return uint32_t(pc < 0 || pc >= length ? length : pc); };
    for (int64_t pc = 0; pc <= length; ++pc) {
        QVClassifierStep &step = steps_[size_t(pc)];
        step.source = uint32_t(pc);
        if (pc == length || program_[pc].op == Op::stop) {
            step.code = stepStop;
            step.operand.stopClass = pc == length ? nullptr : program_[pc].stopClass;
            continue;
        }
        const QVClassifierInstruction &ins = program_[pc];
        uint32_t &onFalse = next[size_t(pc)][0], &onTrue = next[size_t(pc)][1];
        onTrue = place(pc + ins.jump.onTrue);
        onFalse = place(pc + ins.jump.onFalse);
        step.slot = uint8_t(slotOf(ins.property));
        uint8_t outcomes = ins.outcomes & 0b111;
        step.outcomes = outcomes;
        switch (ins.op) {
        case Op::jump:
            step.code = stepJump;
            break;
        case Op::number:
            step.operand.u64 = ins.operand.u64;
            // A number is never below 0.
            if (ins.operand.u64 == 0) outcomes &= 0b110;
            step.code = uint8_t(stepNumber + outcomes);
            if (outcomes == 0 || outcomes == (ins.operand.u64 == 0 ? 0b110 : 0b111)) {
                if (outcomes == 0) onTrue = onFalse;
                step.code = stepJump;
            }
            break;
        case Op::mask:
            step.operand.u64 = ins.operand.u64;
            step.code = outcomes == 0b100   ? stepMaskSet
                        : outcomes == 0b001 ? stepMaskClear
                                            : stepTest;
            break;
        case Op::date:
            step.operand.msecs = ins.operand.msecs;
            step.code = uint8_t(stepDate + outcomes);
            if (outcomes == 0) {
                onTrue = onFalse;
                step.code = stepJump;
            }
            break;
        case Op::withinRun:
            step.code = stepWithinRun;
            break;
        case Op::stringEqual:
            step.code = stepStringEqual;
            step.slot = uint8_t(Run::stringIndex(ins.property));
            step.operand.string = ins.operand.string;
            break;
        case Op::pattern:
            // A folder path's answers are kept by folder (searchFolderPath).
            step.code = ins.property == P::containingFolder ? stepFolderPattern : stepPattern;
            step.slot = uint8_t(Run::stringIndex(ins.property));
            step.operand.pattern = ins.operand.pattern;
            break;
        case Op::kind:
        case Op::systemFile:
        case Op::journal:
        case Op::journalInfoBlock:
        case Op::stringOrder:
        case Op::within:
            step.code = stepTest;
            break;
        default:
            // Not an instruction: the run ends without a class, as it always has.
            step.code = stepStop;
            step.operand.stopClass = nullptr;
            break;
        }
        // A test that leads to one place either way is not made: no test has
        // an effect but its answer.
        if (step.code != stepStop && step.code != stepWithinRun && onTrue == onFalse)
            step.code = stepJump;
        // The same tests as their codes make, for a run with every value read.
        if (step.code > stepNumber && step.code < stepNumber + 0b111) {
            step.compare = compareUnsigned;
            step.outcomes = uint8_t(step.code - stepNumber);
        } else if (step.code > stepDate && step.code <= stepDate + 0b111) {
            step.compare = compareSigned;
            step.outcomes = uint8_t(step.code - stepDate);
        } else if (step.code == stepMaskSet || step.code == stepMaskClear) {
            step.compare = compareMask;
            step.outcomes = step.code == stepMaskSet ? 0b100 : 0b001;
        }
        if (step.compare != compareNone) setRange(step);
    }
    // Whatever leads to a jump leads to its target.
    auto through = [&](uint32_t at) {
        for (int64_t n = 0; n <= length && steps_[at].code == stepJump; ++n) at = next[at][1];
        return at;
    };
    for (size_t pc = 0; pc < steps_.size(); ++pc)
        for (int yes = 0; yes < 2; ++yes) steps_[pc].next[yes] = &steps_[through(next[pc][yes])];
    // Reading every number and date at once costs about as much as three
    // reads one by one.
    int numberSteps = 0;
    for (const QVClassifierStep &step : steps_)
        numberSteps += step.code >= stepNumber || step.code == stepMaskSet ||
                       step.code == stepMaskClear || step.code == stepWithinRun;
    fetchAll_ = numberSteps > 3;
    stepStart_ = &steps_[through(place(firstStep_))];
    ordinaryStepStart_ = &steps_[through(place(ordinaryFirstStep_))];
}

QVClassificationClass *QVClassifier::classify(QVCatalogObject &file) const {
    if (steps_.empty()) return nullptr;
    // A file object of the catalog is read in place: it is most of what is
    // classified.
    QVHFSCatalogFile *catalogFile =
        typeid(file) == typeid(QVHFSCatalogFile) ? static_cast<QVHFSCatalogFile *>(&file) : nullptr;
    const QVClassifierStep *step = stepStart_;
    // An ordinary file answers no to each of the leading system-file tests
    // (headers by kind, system files by CNIDs below 16, the journal's two
    // files by name in the root): it skips them in one step.
    if (systemFileTestsEnd_) {
        using F = QVHFSCatalogFile;
        const int kind = catalogFile ? catalogFile->F::kind() : file.kind();
        const uint32_t cnid = catalogFile ? catalogFile->F::cnid() : file.cnid();
        // A catalog file outside the root folder is neither of the journal's.
        const bool mayBeJournal =
            systemFileTestsNameJournal_ && (!catalogFile || catalogFile->F::cnidParent() == 2);
        if (kind == QVCatalogObjectKindRecord && cnid >= 16 &&
            !(mayBeJournal && (file.isJournal() || file.isJournalInfoBlock())))
            step = ordinaryStepStart_;
    }
    // A set without other classes stops here: no run to set up for the file
    // (the display classes of most sets).
    if (step->code == stepStop) return step->operand.stopClass;
    Run run(file);
    // A file object of the catalog has its numbers and dates read at once
    // when the program tests several; otherwise each is read when a test
    // first asks.
    if (catalogFile && fetchAll_) run.fetchAll(*catalogFile);
    const int64_t length = int64_t(steps_.size() - 1);
    return catalogFile && fetchAll_ ? runSteps<true>(step, run, program_, steps_.data(), length)
                                    : runSteps<false>(step, run, program_, steps_.data(), length);
}
