// The classifier: its classes compiled to a program of tests, and the program
// turned into the steps a file's run follows.
#include "classification/QVClassifier.h"

#include "JTApp/JTLog.h"
#include "classification/QVClassificationClass.h"
#include "classification/QVClassificationEngine.h"
#include "classification/QVClassificationExpr.h"
#include "classification/QVClassifierInternal.h"
#include "volume/JTFolderTree.h"
#include "volume/QVCatalog.h"
#include "volume/QVCatalogObject.h"
#include "volume/QVDiskControllerRoles.h"
#include "volume/QVHFSCatalog.h"
#include "volume/QVVolumeHolder.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <oniguruma.h>

using namespace qv_classifier;
namespace P = QVClassificationProperty;
using Expr = QVClassificationExpr;

QVClassifierInstruction qv_classifier::instruction(QVClassifierOp op, uint32_t property) {
    QVClassifierInstruction ins{};
    ins.op = op;
    ins.property = property;
    return ins;
}

QVClassifierInstruction qv_classifier::stopInstruction(QVClassificationClass *cls) {
    QVClassifierInstruction ins = instruction(QVClassifierOp::stop, 0);
    ins.stopClass = cls;
    return ins;
}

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

namespace {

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
            step.slot = uint8_t(stringIndex(ins.property));
            step.operand.string = ins.operand.string;
            break;
        case Op::pattern:
            // A folder path's answers are kept by folder (searchFolderPath).
            step.code = ins.property == P::containingFolder ? stepFolderPattern : stepPattern;
            step.slot = uint8_t(stringIndex(ins.property));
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
