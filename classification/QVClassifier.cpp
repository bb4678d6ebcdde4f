#include "classification/QVClassifier.h"

#include "JTApp/JTLog.h"
#include "classification/QVClassificationClass.h"
#include "classification/QVClassificationEngine.h"
#include "classification/QVClassificationExpr.h"
#include "engine/HFSDate.h"
#include "engine/JTFolderTree.h"
#include "engine/QVCatalog.h"
#include "engine/QVCatalogObject.h"
#include "engine/QVDiskControllerRoles.h"
#include "engine/QVHFSCatalog.h"
#include "engine/QVVolumeHolder.h"
#include "libhfs/hfs_volume.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <oniguruma.h>

namespace P = QVClassificationProperty;
using Expr = QVClassificationExpr;

namespace {

// Deeper than any path of a volume: a longer walk is a parent cycle.
constexpr int kMaxFolderDepth = 4096;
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

// The folder path of an ordinary file is its parent folder's path, the same
// for every file of that folder: each thread keeps the last one it built,
// for one open of one volume.
QString containingFolderPath(QVCatalogObject &file) {
    if (file.kind() != QVCatalogObjectKindRecord) return parentPath(file.firstPath());
    struct Last {
        const QVCatalog *catalog = nullptr;
        uint32_t sequence = 0, parent = 0;
        QString path;
    };
    static thread_local Last last;
    const QVCatalog *catalog = file.catalog().get();
    const uint32_t sequence = catalog ? QVVolumeSequenceOfHolder(catalog->volume().get()) : 0;
    if (catalog && last.catalog == catalog && last.sequence == sequence &&
        last.parent == file.cnidParent() && file.cnidParent() != 0)
        return last.path;
    const QString path = parentPath(file.firstPath());
    last = {catalog, sequence, file.cnidParent(), path};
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

// The file being classified, and the catalog record it is, once a date
// asked for it.
struct Subject {
    QVCatalogObject &file;
    QVHFSCatalogObject *record = nullptr;
    bool recordLooked = false;

    QVHFSCatalogObject *asRecord() {
        if (!recordLooked) {
            record = file.hfsCatalogObject();
            recordLooked = true;
        }
        return record;
    }
};

// STRINGS holds the run's name, folder path and full path.
void fetch(Subject &subject, uint32_t property, QVClassifierValue &value, QString *strings) {
    QVCatalogObject &file = subject.file;
    value.kind = QVClassifierValue::numberKind;
    bool ok = true;
    switch (property) {
    case P::name:
    case P::containingFolder:
    case P::fullPath: {
        QString &text = strings[property == P::name ? 0 : property == P::fullPath ? 1 : 2];
        text = property == P::name       ? file.name()
               : property == P::fullPath ? file.firstPath()
                                         : containingFolderPath(file);
        value.string = &text;
        value.kind = text.isNull() ? QVClassifierValue::none : QVClassifierValue::stringKind;
        return;
    }
    case P::id:
        value.number = file.cnid();
        return;
    case P::creator:
        value.number = file.creator();
        return;
    case P::type:
        value.number = file.type();
        return;
    case P::owner:
        value.number = file.owner();
        return;
    case P::group:
        value.number = file.group();
        return;
    case P::mode:
        value.number = file.fileMode() & 0xFFFFu;
        return;
    case P::adminFlags:
        value.number = file.adminFlags() & 0xFFu;
        return;
    case P::ownerFlags:
        value.number = file.ownerFlags() & 0xFFu;
        return;
    case P::parentFolderID:
        value.number = file.cnidParent();
        return;
    case P::size: {
        const uint64_t data = file.dataForkSize();
        value.number = data ? data : file.resourceForkSize();
        return;
    }
    case P::resourceForkSize:
        value.number = file.resourceForkSize();
        return;
    case P::dataForkSize:
        value.number = file.dataForkSize();
        return;
    case P::fragmented:
        value.number = file.isFragmented() ? 1 : 0;
        return;
    case P::contentModificationDate:
    case P::attributeModificationDate:
    case P::accessDate:
    case P::creationDate:
    case P::backupDate:
        // A catalog record's date is its whole seconds since 1904: its
        // milliseconds come straight from them, without making the date
        // (and taking the object's lock) for every file of a read.
        if (QVHFSCatalogObject *record = subject.asRecord()) {
            value.msecs = HFSDate::msecsSinceEpochOf1904Seconds(recordDate(*record, property));
            value.kind = QVClassifierValue::dateKind;
            return;
        }
        value.msecs = msecsOf(objectDate(file, property), &ok);
        break;
    default:
        value.kind = QVClassifierValue::none;
        return;
    }
    value.kind = ok ? QVClassifierValue::dateKind : QVClassifierValue::none;
}

// --- predicates ---

template <class T> bool compare(int type, T a, T b) {
    switch (type) {
    case Expr::equal:
        return a == b;
    case Expr::notEqual:
        return a != b;
    case Expr::greater:
        return a > b;
    case Expr::less:
        return a < b;
    case Expr::greaterOrEqual:
        return a >= b;
    case Expr::lessOrEqual:
        return a <= b;
    default:
        return false;
    }
}

template <int Type>
int stringPredicate(QVCatalogObject &, const QVClassifierValue &value,
                    const QVClassifierInstruction &ins) {
    if (value.kind != QVClassifierValue::stringKind) return 0;
    if constexpr (Type == Expr::equal) return *value.string == *ins.operand.string;
    if constexpr (Type == Expr::notEqual) return *value.string != *ins.operand.string;
    return compare(Type, value.string->compare(*ins.operand.string, Qt::CaseSensitive), 0);
}

// 1 found, 0 not found, -1 stopped by the retry limits.
int search(const QString &subject, QVClassifierPattern *pattern) {
    if (!pattern->prefilter.mayMatch(subject)) return 0;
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

// The folder path is the same for every file of a folder: each thread keeps
// the last answer of a few patterns for it.
int searchFolderPath(const QString &subject, QVClassifierPattern *pattern) {
    struct Answer {
        uint64_t serial = 0;
        QString subject;
        int found = 0;
    };
    static thread_local Answer answers[8];
    Answer &answer = answers[pattern->serial % 8];
    if (answer.serial == pattern->serial && answer.subject == subject) return answer.found;
    const int found = search(subject, pattern);
    answer = {pattern->serial, subject, found};
    return found;
}

template <bool Found>
int patternPredicate(QVCatalogObject &, const QVClassifierValue &value,
                     const QVClassifierInstruction &ins) {
    // A missing string, like a stopped search, is false for both operators.
    if (value.kind != QVClassifierValue::stringKind) return 0;
    const int found = ins.property == P::containingFolder
                          ? searchFolderPath(*value.string, ins.operand.pattern)
                          : search(*value.string, ins.operand.pattern);
    if (found < 0) return 0;
    return Found ? found : !found;
}

template <int Type>
int u32Predicate(QVCatalogObject &, const QVClassifierValue &value,
                 const QVClassifierInstruction &ins) {
    if (value.kind != QVClassifierValue::numberKind) return 0;
    const auto v = uint32_t(value.number);
    if constexpr (Type == Expr::matches) return (v & ins.operand.u32) != 0;
    if constexpr (Type == Expr::notMatches) return (v & ins.operand.u32) == 0;
    return compare(Type, v, ins.operand.u32);
}

template <int Type>
int u64Predicate(QVCatalogObject &, const QVClassifierValue &value,
                 const QVClassifierInstruction &ins) {
    if (value.kind != QVClassifierValue::numberKind) return 0;
    if constexpr (Type == Expr::matches) return (value.number & ins.operand.u64) != 0;
    if constexpr (Type == Expr::notMatches) return (value.number & ins.operand.u64) == 0;
    return compare(Type, value.number, ins.operand.u64);
}

template <int Type>
int datePredicate(QVCatalogObject &, const QVClassifierValue &value,
                  const QVClassifierInstruction &ins) {
    if (value.kind != QVClassifierValue::dateKind) return 0;
    return compare(Type, value.msecs, ins.operand.msecs);
}

template <bool Set>
int fragmentedPredicate(QVCatalogObject &, const QVClassifierValue &value,
                        const QVClassifierInstruction &) {
    if (value.kind != QVClassifierValue::numberKind) return 0;
    return Set ? value.number != 0 : value.number == 0;
}

int withinPredicate(QVCatalogObject &, const QVClassifierValue &value,
                    const QVClassifierInstruction &ins) {
    if (value.kind != QVClassifierValue::numberKind) return 0;
    return ins.operand.within->contains(uint32_t(value.number));
}

template <QVClassifierPredicate... Ps> struct Table {
    static constexpr QVClassifierPredicate at[] = {Ps...};
};
// By type, "=" to "~!=".
using StringTable = Table<stringPredicate<16>, stringPredicate<17>, stringPredicate<18>,
                          stringPredicate<19>, stringPredicate<20>, stringPredicate<21>,
                          patternPredicate<true>, patternPredicate<false>>;
using U32Table = Table<u32Predicate<16>, u32Predicate<17>, u32Predicate<18>, u32Predicate<19>,
                       u32Predicate<20>, u32Predicate<21>, u32Predicate<22>, u32Predicate<23>>;
using U64Table = Table<u64Predicate<16>, u64Predicate<17>, u64Predicate<18>, u64Predicate<19>,
                       u64Predicate<20>, u64Predicate<21>, u64Predicate<22>, u64Predicate<23>>;
using DateTable = Table<datePredicate<16>, datePredicate<17>, datePredicate<18>, datePredicate<19>,
                        datePredicate<20>, datePredicate<21>>;

// --- system files ---

template <int Kind>
int kindPredicate(QVCatalogObject &file, const QVClassifierValue &,
                  const QVClassifierInstruction &) {
    return file.kind() == Kind;
}
template <uint32_t CNID>
int cnidPredicate(QVCatalogObject &file, const QVClassifierValue &,
                  const QVClassifierInstruction &) {
    return file.kind() != QVCatalogObjectKindMainHeader &&
           file.kind() != QVCatalogObjectKindAlternateHeader && file.cnid() == CNID;
}
int journalPredicate(QVCatalogObject &file, const QVClassifierValue &,
                     const QVClassifierInstruction &) {
    return file.isJournal();
}
int journalInfoBlockPredicate(QVCatalogObject &file, const QVClassifierValue &,
                              const QVClassifierInstruction &) {
    return file.isJournalInfoBlock();
}

// Whether the predicate is one of the system-file tests above, and which.
bool isSystemFileTest(QVClassifierPredicate p, bool *namesJournal) {
    *namesJournal = p == journalPredicate || p == journalInfoBlockPredicate;
    return *namesJournal || p == kindPredicate<QVCatalogObjectKindMainHeader> ||
           p == kindPredicate<QVCatalogObjectKindAlternateHeader> || p == cnidPredicate<3> ||
           p == cnidPredicate<4> || p == cnidPredicate<5> || p == cnidPredicate<6> ||
           p == cnidPredicate<7> || p == cnidPredicate<8>;
}

QVClassifierPredicate systemFilePredicate(QVClassificationSystemFileMatcher::Kind kind) {
    using K = QVClassificationSystemFileMatcher::Kind;
    switch (kind) {
    case K::volumeHeader:
        return kindPredicate<QVCatalogObjectKindMainHeader>;
    case K::alternateVolumeHeader:
        return kindPredicate<QVCatalogObjectKindAlternateHeader>;
    case K::journal:
        return journalPredicate;
    case K::journalInfoBlock:
        return journalInfoBlockPredicate;
    case K::catalogFile:
        return cnidPredicate<4>;
    case K::attributesFile:
        return cnidPredicate<8>;
    case K::extentsFile:
        return cnidPredicate<3>;
    case K::allocationFile:
        return cnidPredicate<6>;
    case K::badBlockFile:
        return cnidPredicate<5>;
    case K::startupFile:
        return cnidPredicate<7>;
    }
    return nullptr;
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

QVClassifierInstruction instruction(QVClassifierPredicate predicate, uint32_t property) {
    QVClassifierInstruction ins{};
    ins.predicate = predicate;
    ins.property = property;
    return ins;
}

QVClassifierInstruction stopInstruction(QVClassificationClass *cls) {
    QVClassifierInstruction ins = instruction(QVClassifierStopPredicate, 0);
    ins.stopClass = cls;
    return ins;
}

void folderTreeCallback(JTFolderTree *, uint32_t parent, uint32_t child, void *context) {
    static_cast<QVClassifierWithin *>(context)->folderAdded(parent, child);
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
        if (!classifier_.emitInstruction(instruction(QVClassifierTruePredicate, 0))) return false;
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
            QVClassifierInstruction ins = instruction(withinPredicate, P::parentFolderID);
            ins.operand.within = classifier_.keepWithin(folder->cnid(), tree);
            return emitTest(ins, in, out);
        }
        if (equality && isString && (property == P::containingFolder || property == P::fullPath)) {
            QVCatalogObjectRef object = lookUp(value.toString());
            if (!object || (property == P::containingFolder && !object->isFolder()))
                return emitJump(type == Expr::equal ? unmatched : match);
            QVClassifierInstruction ins =
                instruction(U32Table::at[type - Expr::equal],
                            property == P::containingFolder ? P::parentFolderID : P::id);
            ins.operand.u32 = object->cnid();
            return emitTest(ins, match, unmatched);
        }

        if (!isKnownProperty(property)) return false;
        QVClassifierInstruction ins = instruction(nullptr, property);
        const bool ordered = type >= Expr::equal && type <= Expr::lessOrEqual;
        const bool masked = type == Expr::matches || type == Expr::notMatches;
        switch (P::valueType(property)) {
        case P::stringValue:
            if (ordered && isString) {
                ins.operand.string = classifier_.keepString(value.toString());
            } else if (masked && e->regexp()) {
                ins.operand.pattern = classifier_.keepPattern(e->regexp(), value.toString());
            } else {
                return false;
            }
            ins.predicate = StringTable::at[type - Expr::equal];
            break;
        case P::u32Value:
            if (!(ordered || masked) || !isNumber) return false;
            ins.operand.u32 = uint32_t(value.toLongLong());
            ins.predicate = U32Table::at[type - Expr::equal];
            break;
        case P::u64Value:
            if (!(ordered || masked) || !isNumber) return false;
            ins.operand.u64 = uint64_t(value.toLongLong());
            ins.predicate = U64Table::at[type - Expr::equal];
            break;
        case P::dateValue: {
            if (!ordered || value.typeId() != QMetaType::QDateTime) return false;
            bool ok = false;
            ins.operand.msecs = msecsOf(value.toDateTime(), &ok);
            if (!ok) return false;
            ins.predicate = DateTable::at[type - Expr::equal];
            break;
        }
        case P::boolValue:
            if (property != P::fragmented ||
                (type != Expr::fragmented && type != Expr::notFragmented))
                return false;
            ins.predicate =
                type == Expr::fragmented ? fragmentedPredicate<true> : fragmentedPredicate<false>;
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
        QVClassifierInstruction test = instruction(systemFilePredicate(system->kind()), 0);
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

int QVClassifierStopPredicate(QVCatalogObject &, const QVClassifierValue &,
                              const QVClassifierInstruction &) {
    return 2;
}

int QVClassifierTruePredicate(QVCatalogObject &, const QVClassifierValue &,
                              const QVClassifierInstruction &) {
    return 1;
}

uint32_t QVVolumeSequenceOfHolder(const QVVolumeHolder *holder) {
    const HFSVolume *volume = holder ? holder->hfsVolume() : nullptr;
    return volume ? hfs_volume_sequence(volume) : 0;
}

// --- within tests ---

QVClassifierWithin::QVClassifierWithin(uint32_t cnid, std::shared_ptr<JTFolderTree> tree)
    : cnid_(cnid), tree_(std::move(tree)) {
    subFolders_.push_back(cnid_);
    known_.insert(cnid_);
    tree_->addCallbackContext(folderTreeCallback, this);
}

QVClassifierWithin::~QVClassifierWithin() {
    tree_->removeCallbackWithContext(this);
}

bool QVClassifierWithin::below(uint32_t folder, std::vector<uint32_t> *passed) {
    for (int depth = 0; depth < kMaxFolderDepth; ++depth) {
        if (folder == cnid_) return true;
        if (folder <= 2) return false;
        if (passed) passed->push_back(folder);
        folder = tree_->parentOf(folder);
    }
    return false;
}

void QVClassifierWithin::folderAdded(uint32_t parent, uint32_t child) {
    if (parent == 0 && child == 0) {
        // The scan is over: from now on the sorted list answers. The tree
        // stays until this test goes (it is calling us right now).
        std::sort(subFolders_.begin(), subFolders_.end());
        subFolders_.erase(std::unique(subFolders_.begin(), subFolders_.end()), subFolders_.end());
        known_ = {};
        outside_ = {};
        passed_ = {};
        complete_.store(true, std::memory_order_release);
        return;
    }
    if (isComplete()) return;
    std::vector<uint32_t> passed;
    if (below(parent, &passed)) {
        passed.push_back(child);
        addBelow(passed);
    }
}

void QVClassifierWithin::addBelow(const std::vector<uint32_t> &folders) {
    for (uint32_t folder : folders)
        if (known_.insert(folder).second) subFolders_.push_back(folder);
}

bool QVClassifierWithin::contains(uint32_t parent) {
    if (isComplete()) return std::binary_search(subFolders_.begin(), subFolders_.end(), parent);
    // An answer never changes (links are never changed), so the last one
    // holds for the next file of the same folder. 0 is no folder: it is
    // never remembered.
    if (parent != 0 && parent == lastParent_) return lastAnswer_;
    lastAnswer_ = walkContains(parent);
    lastParent_ = parent;
    return lastAnswer_;
}

bool QVClassifierWithin::walkContains(uint32_t parent) {
    // The walk runs on the thread that builds the tree; the folders it
    // passes on the way to the test's folder are below it too (they may have
    // been stored by a lookup, which calls no callback).
    if (known_.count(parent)) return true;
    if (outside_.count(parent)) return false;
    passed_.clear();
    if (!below(parent, &passed_)) {
        // A link stored later cannot move a folder: links are never changed.
        outside_.insert(passed_.begin(), passed_.end());
        return false;
    }
    addBelow(passed_);
    return true;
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
    QVClassifierInstruction ins = instruction;
    if (ins.predicate != QVClassifierStopPredicate) {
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
    return true;
}

void QVClassifier::findLeadingSystemFileTests() {
    // The built-in classes come first: one test and its stop for each.
    uint32_t pc = 0;
    bool journal = false;
    for (bool names = false; pc + 1 < curLen_ && isSystemFileTest(program_[pc].predicate, &names) &&
                             program_[pc].jump.onTrue == 1 && program_[pc].jump.onFalse == 2 &&
                             program_[pc + 1].predicate == QVClassifierStopPredicate;
         pc += 2)
        journal |= names;
    systemFileTestsEnd_ = pc >= 4 ? pc : 0;
    systemFileTestsNameJournal_ = journal;
}

QVClassificationClass *QVClassifier::classify(QVCatalogObject &file) const {
    if (!program_) return nullptr;
    // Each property is fetched once per file, however often the classes
    // come back to it; the property number (low byte) picks its slot.
    constexpr uint32_t kSlots = 0x20;
    QVClassifierValue values[kSlots];
    QString strings[3];
    Subject subject{file};
    uint32_t fetched = 0;
    static const QVClassifierValue none{QVClassifierValue::none, nullptr, 0, 0};
    int64_t pc = 0;
    // An ordinary file answers no to each of the leading system-file tests
    // (headers by kind, system files by CNIDs below 16, the journal's two
    // files by name in the root): it skips them in one step.
    if (systemFileTestsEnd_ && file.kind() == QVCatalogObjectKindRecord && file.cnid() >= 16 &&
        !(systemFileTestsNameJournal_ && (file.isJournal() || file.isJournalInfoBlock())))
        pc = systemFileTestsEnd_;
    while (pc >= 0 && pc < int64_t(curLen_)) {
        const QVClassifierInstruction &ins = program_[pc];
        const QVClassifierValue *value = &none;
        if (ins.property != 0) {
            const uint32_t slot = ins.property & (kSlots - 1);
            if (!(fetched & (1u << slot))) {
                fetch(subject, ins.property, values[slot], strings);
                fetched |= 1u << slot;
            }
            value = &values[slot];
        }
        switch (ins.predicate(file, *value, ins)) {
        case 2:
            return ins.stopClass;
        case 1:
            pc += ins.jump.onTrue;
            break;
        case 0:
            pc += ins.jump.onFalse;
            break;
        default:
            return nullptr;
        }
    }
    return nullptr;
}
