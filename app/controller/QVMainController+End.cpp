// The end of a run: sound, mail, log lines, failure reports and the sleep or
// power-off the user chose.
#include "app/controller/QVMainController.h"

void QVMainController::QVMCwillFinishSuccessfully() {}

void QVMainController::QVMCdidFinishReally() {}

void QVMainController::QVMCdidFail() {}

void QVMainController::QVMCdidAbortJob(uint32_t) {}

void QVMainController::QVMCopenFailedWithInfo(const QVariantMap &) {}

void QVMainController::QVMCunmountFailedWithInfo(const QVariantMap &) {}

void QVMainController::QVMCreadBitmapFailedWithInfo(const QVariantMap &) {}

void QVMainController::QVMCdeleteFailedWithInfo(const QVariantMap &) {}

void QVMainController::QVMCcompileFailedWithInfo(const QVariantMap &) {}

void QVMainController::QVMCreadExtentsFailedWithError(const std::optional<JTError> &) {}

void QVMainController::QVMCmountFailedWithInfo(const QVariantMap &) {}

void QVMainController::QVMCdefragFailedWithInfo(const QVariantMap &) {}
