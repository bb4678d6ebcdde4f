/*
 * Loads a class set by running one parse over two files and keeps the resulting classes. With the
 * load lock held, load opens the built-in rules and starts the parser. When a file ends,
 * doneParsing either switches the same scanner to the chosen file or sorts and renumbers the
 * classes. Mistakes are logged through parseError, and flags collected on the way decide at the
 * end of load whether the set is usable.
 */
#include "classification/QVClassificationEngine.h"

#include "JTApp/JTBundle.h"
#include "JTApp/JTLog.h"
#include "rule_parser.h"
#include "rule_scanner.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>

namespace {
// One load at a time: the parser reaches its engine through the class-wide
// current engine, and the priority counters are class-wide too.
std::mutex &loadMutex() {
    static std::mutex m;
    return m;
}
QVClassificationEngine *current = nullptr;
} // namespace

std::shared_ptr<QVClassificationEngine>
QVClassificationEngine::classificationEngineFromFile(const QString &path) {
    // The constructor is private, so std::make_shared could not reach it.
    std::shared_ptr<QVClassificationEngine> engine(new QVClassificationEngine(path));
    std::lock_guard lock(loadMutex());
    if (!engine->load()) return nullptr;
    return engine;
}

QVClassificationEngine *QVClassificationEngine::currentEngine() {
    return current;
}

QVClassificationEngine::QVClassificationEngine(const QString &filename) : filename_(filename) {}

bool QVClassificationEngine::load() {
    nextClassID_ = 1;
    QVClassificationClass::resetLastPriority();
    readingBuiltins_ = true;
    const QString builtin = JTBundle::mainBundle().pathForResourceOfType(QStringLiteral("builtin"),
                                                                         QStringLiteral("classes"));
    if (builtin.isEmpty()) {
        JTLogString(QStringLiteral("No built-in class rules in %1")
                        .arg(JTBundle::mainBundle().resourcePath()));
        return false;
    }
    RuleScanner scanner(this);
    int error = 0;
    if (!scanner.openFile(builtin, &error)) {
        JTLogString(
            QStringLiteral("%1: unable to read: (%2) %3")
                .arg(builtin, QString::number(error), QString::fromLocal8Bit(strerror(error))));
        return false;
    }
    scanner_ = &scanner;
    current = this;
    scanner.reset();
    const int result = parseRules(scanner, *this);
    current = nullptr;
    scanner_ = nullptr;
    // The chosen file must have been read to its end: a parse that stopped
    // in the built-in rules, or a chosen file that could not be opened, is no
    // class set.
    return result == 0 && !readingBuiltins_ && !chosenFileFailed_ && !tooManyClasses_;
}

QVClassificationClass *QVClassificationEngine::classWithName(const QString &name) const {
    return classMap_.value(name, nullptr);
}

QVClassificationClass *
QVClassificationEngine::addClass(std::unique_ptr<QVClassificationClass> cls) {
    QVClassificationClass *added = cls.get();
    // Class numbers are 16 bits wide in the extent map, and 0 means none.
    if (classes_.size() >= 0xFFFF && !tooManyClasses_) {
        // Logged once, and load then fails, but the parse goes on: number 65535 makes nextClassID_
        // wrap, so the 65536th class gets 0.
        tooManyClasses_ = true;
        parseError("too many classes");
    }
    // A second class of the same name replaces the first in the map, while both stay in classes_.
    classMap_.insert(added->name(), added);
    added->setClassID(nextClassID_++);
    classes_.push_back(std::move(cls));
    fragmentedKnown_ = false;
    return added;
}

QVClassificationClass *QVClassificationEngine::classFromID(uint32_t number) const {
    // A number from an older class set or a damaged map may lie beyond the
    // classes of this one.
    if (number == 0 || number > classes_.size()) return nullptr;
    // Works because a number is the index plus 1: addClass numbers while appending, and
    // updateClassSortOrder renumbers after the sort.
    return classes_[number - 1].get();
}

QList<QVClassificationClass *> QVClassificationEngine::classes() const {
    QList<QVClassificationClass *> list;
    list.reserve(qsizetype(classes_.size()));
    for (const auto &cls : classes_) list.append(cls.get());
    return list;
}

// A name without a class still uses up a place: for the order A, missing, B the classes A and B
// get 0 and 2. A name listed twice leaves its class at the later place, and unlisted classes keep
// 0xFFFFFFFF.
void QVClassificationEngine::updateClassSortOrder() {
    uint16_t number = 1;
    for (const auto &cls : classes_) {
        cls->setClassID(number++);
        cls->setClassOrder(0xFFFFFFFF);
    }
    uint32_t order = 0;
    for (const QString &name : classSortOrder_) {
        if (QVClassificationClass *cls = classWithName(name)) cls->setClassOrder(order);
        ++order;
    }
}

bool QVClassificationEngine::doneParsing() {
    if (readingBuiltins_) {
        // Cleared even if the open below fails; chosenFileFailed_ then tells load, and returning
        // true ends the input.
        readingBuiltins_ = false;
        int error = 0;
        if (!scanner_->openFile(filename_, &error)) {
            chosenFileFailed_ = true;
            parseErrorWithArgs("unable to open class set \"%s\": (%d) %s",
                               filename_.toLocal8Bit().constData(), error, strerror(error));
            return true;
        }
        scanner_->reset();
        return false;
    }
    // Stable, so classes of equal priority keep the order in which they were added. Only the
    // owning pointers move, so those in classMap_ stay valid, but the numbers are stale until
    // updateClassSortOrder runs.
    std::stable_sort(classes_.begin(), classes_.end(),
                     [](const auto &a, const auto &b) { return a->priority() < b->priority(); });
    updateClassSortOrder();
    fragmentedKnown_ = false;
    return true;
}

void QVClassificationEngine::parseError(const char *message) {
    JTLogString(QStringLiteral("%1:%2:%3")
                    .arg(scanner_ ? scanner_->path() : filename_,
                         QString::number(scanner_ ? scanner_->line() : 0),
                         QString::fromUtf8(message)));
}

void QVClassificationEngine::parseErrorWithArgs(const char *format, ...) {
    va_list args;
    va_start(args, format);
    const QString message = QString::vasprintf(format, args);
    va_end(args);
    parseError(message.toUtf8().constData());
}

// The search result is cached under a flag of its own, because null is a valid answer too.
QVClassificationClass *QVClassificationEngine::fragmentedClass() const {
    if (fragmentedKnown_) return fragmentedClass_;
    QVClassificationClass *found = nullptr;
    for (const auto &cls : classes_) {
        if (cls->matchers().size() != 1) continue;
        const auto *matcher =
            dynamic_cast<const QVClassificationExpressionMatcher *>(cls->matchers()[0].get());
        const QVClassificationExpr *expr = matcher ? matcher->expression() : nullptr;
        if (expr && expr->type() == QVClassificationExpr::fragmented &&
            expr->property() == QVClassificationProperty::fragmented) {
            found = cls.get();
            break;
        }
    }
    // The pointer is stored before the flag, so a thread that sees the flag set also sees the
    // pointer.
    fragmentedClass_ = found;
    fragmentedKnown_ = true;
    return found;
}
