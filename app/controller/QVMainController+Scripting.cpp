// The scripting interface: application keys, commands and their errors.
#include "app/controller/QVMainController.h"

// The error state a script reads. The suspended "defragment" command is
// resumed (and forgotten) when its run fails or finishes.
void QVMainController::resetScriptingErrors() {
    lastScriptError = 0;
    lastScriptErrorString.clear();
}

void QVMainController::failWithScriptErrorCode(int32_t code, const QString &message) {
    runningFromScript = false;
    lastScriptError = code;
    lastScriptErrorString = message;
    currentDefragCommand.reset();
}

void QVMainController::finishedScriptCommand() {
    runningFromScript = false;
    currentDefragCommand.reset();
}

void QVMainController::raiseLastScriptError() {}
