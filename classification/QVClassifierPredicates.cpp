// The tests a classifier makes of a file: the file's values, each fetched
// once (Run), the predicates on them, and the run through the steps. The run
// is here with the tests so that they inline into its loop.
#include "classification/QVClassifier.h"

#include "JTApp/JTLog.h"
#include "classification/QVClassificationExpr.h"
#include "classification/QVClassifierInternal.h"
#include "libhfs/hfs_volume.h"
#include "volume/HFSDate.h"
#include "volume/QVCatalog.h"
#include "volume/QVCatalogObject.h"
#include "volume/QVHFSCatalog.h"
#include "volume/QVVolumeHolder.h"

#include <new>
#include <oniguruma.h>
#include <typeinfo>

using namespace qv_classifier;
namespace P = QVClassificationProperty;
using Expr = QVClassificationExpr;

int64_t qv_classifier::msecsOf(const QDateTime &date, bool *ok) {
    *ok = date.isValid();
    return *ok ? date.toMSecsSinceEpoch() : 0;
}

// The bits of the places (0 below, 1 equal, 2 above) that make a comparison
// of TYPE true; a mask or a pattern stands at 2 when found.
uint8_t qv_classifier::outcomesOf(int type) {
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

uint32_t QVVolumeSequenceOfHolder(const QVVolumeHolder *holder) {
    const HFSVolume *volume = holder ? holder->hfsVolume() : nullptr;
    return volume ? hfs_volume_sequence(volume) : 0;
}

namespace {

QString parentPath(const QString &path) {
    if (path.isNull()) return path;
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0) return QString();
    if (slash == 0) return QStringLiteral("/");
    return path.left(slash);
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

// --- the run ---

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
} // namespace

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
