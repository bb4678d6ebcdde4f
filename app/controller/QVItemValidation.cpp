/*
 * Decides one action from a state snapshot: the kiosk test comes first and overrides the rest,
 * then a switch applies the action's own rule, and actions without a rule are allowed.
 */
#include "app/controller/QVItemValidation.h"

bool validateItemAction(QVItemAction action, const QVItemValidationState &s) {
    using A = QVItemAction;
    if (s.kioskMode && (action == A::GotoWebsite || action == A::OrderFrontBugReportPanel ||
                        action == A::CheckForUpdates || action == A::ShowQuickStartGuide))
        return false;
    // Shared by CheckForErrors and Go; Go also needs writable media, so a read-only disk can be
    // checked but not run.
    const bool cannotStart =
        s.weAreBusy || s.waitingToGo || !s.haveSelectedDisk || s.volumeIsNetworked;
    switch (action) {
    case A::CheckForUpdates:
        return s.updaterState == 1;
    case A::CheckForErrors:
        return !cannotStart;
    case A::Go:
        return !cannotStart && s.mediaIsWritable;
    case A::Stop:
        return s.weAreBusy && !s.waitingToStop && s.canAbortOrPause;
    // Pause and Resume act on a run that can be paused and is not stopping.
    case A::Pause:
    case A::Resume:
        return s.weAreBusy && !s.waitingToStop && s.canAbortOrPause;
    case A::RunJumpToFilePanel:
        return s.haveSelectedDisk && s.haveHFSVolume;
    case A::ChangeDefragEngine:
    case A::ChangeClassSet:
        return !s.weAreBusy && !s.waitingToGo;
    case A::IncreaseBlockSize:
        // Sizes run from 1 to 15: at 15 only the decrease stays enabled, at 1 only the increase.
        return s.diskViewBlockSize < 15;
    case A::DecreaseBlockSize:
        return s.diskViewBlockSize > 1;
    default:
        return true;
    }
}
