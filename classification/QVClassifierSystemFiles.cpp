// The system-file matchers: their tests, and the leading run of them that
// an ordinary file passes in one step.
#include "classification/QVClassifier.h"

#include "classification/QVClassifierInternal.h"
#include "volume/QVCatalogObject.h"

using namespace qv_classifier;

bool qv_classifier::isSystemFileTest(const QVClassifierInstruction &ins, bool *namesJournal) {
    using Op = QVClassifierOp;
    *namesJournal = ins.op == Op::journal || ins.op == Op::journalInfoBlock;
    return *namesJournal || ins.op == Op::kind || ins.op == Op::systemFile;
}

// The test of a system-file matcher: headers by kind, the journal's files by
// name, the others by CNID.
QVClassifierInstruction
qv_classifier::systemFileTest(QVClassificationSystemFileMatcher::Kind kind) {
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
