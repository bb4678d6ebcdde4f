// What the classifier's source files share: a property's value slot while a
// file is classified, the codes of the steps a run follows, and the makers of
// instructions. Private to the classification library.
#pragma once

#include "classification/QVClassificationExpr.h"
#include "classification/QVClassificationMatcher.h"
#include "classification/QVClassifier.h"

#include <QDateTime>
#include <cstdint>

namespace qv_classifier {

// A property's value slot while a file is classified: the low bits of each
// property differ.
constexpr uint32_t kSlots = 0x20;
constexpr uint32_t slotOf(uint32_t property) {
    return property & (kSlots - 1);
}

// The string a string property names: 0 the name, 1 the full path, 2 the
// folder path.
inline int stringIndex(uint32_t property) {
    namespace P = QVClassificationProperty;
    return property == P::name ? 0 : property == P::fullPath ? 1 : 2;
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

// A date's milliseconds since 1970; false in *ok for an invalid date.
int64_t msecsOf(const QDateTime &date, bool *ok);
// The bits of the places (0 below, 1 equal, 2 above) that make a comparison
// of TYPE true; a mask or a pattern stands at 2 when found.
uint8_t outcomesOf(int type);

QVClassifierInstruction instruction(QVClassifierOp op, uint32_t property);
QVClassifierInstruction stopInstruction(QVClassificationClass *cls);

// Whether an instruction is a system-file matcher's test; *namesJournal when
// it picks one of the journal's files by name.
bool isSystemFileTest(const QVClassifierInstruction &ins, bool *namesJournal);
// The test of a system-file matcher: headers by kind, the journal's files by
// name, the others by CNID.
QVClassifierInstruction systemFileTest(QVClassificationSystemFileMatcher::Kind kind);

} // namespace qv_classifier
