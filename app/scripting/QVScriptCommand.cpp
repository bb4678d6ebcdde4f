/*
 * Carries a script command from its handling to its answer. A command records an error with
 * failWith and, if it was suspended, hands its result to the transport's handler on resuming. Go,
 * stop and check status act through the main controller and return an empty value.
 */
#include "app/scripting/QVScriptCommand.h"

#include "JTApp/JTLog.h"
#include "app/controller/QVMainController.h"

#include <QCoreApplication>

namespace {
QVScriptCommand *current = nullptr;
}

QVScriptCommand::~QVScriptCommand() = default;

QString QVLocalizedString(const QString &key) {
    return QCoreApplication::translate("Korvane", key.toUtf8().constData());
}

void QVScriptCommand::failWith(int32_t number, const QString &message) {
    setScriptErrorNumber(number);
    setScriptErrorString(QVLocalizedString(message));
}

void QVScriptCommand::resumeExecutionWithResult(const QVariant &result) {
    suspended_ = false;
    // The handler is taken out before it is called, so a second resume, even from inside the
    // handler, finds none and sends no second answer.
    if (ResumeHandler handler = std::exchange(onResume_, nullptr)) handler(*this, result);
}

QVScriptCommand *QVScriptCommand::currentCommand() {
    return current;
}

// Nested scopes must end in reverse order, since each puts back the command it found.
QVScriptCommand::Current::Current(QVScriptCommand *command) : previous_(current) {
    current = command;
}

QVScriptCommand::Current::~Current() {
    current = previous_;
}

QVariant QVAppleScriptGoCommand::performDefaultImplementation() {
    QVMainController *controller = QVMainController::mainController();
    if (!controller) return {};
    if (controller->isBusy())
        failWith(1, QStringLiteral("Must stop existing defragmentation operation first"));
    else
        controller->goFromScript();
    return {};
}

QVariant QVAppleScriptStopCommand::performDefaultImplementation() {
    if (QVMainController *controller = QVMainController::mainController()) controller->stop();
    return {};
}

QVariant QVAppleScriptCheckStatusCommand::performDefaultImplementation() {
    JTLog("check status");
    if (QVMainController *controller = QVMainController::mainController())
        controller->raiseLastScriptError();
    return {};
}
