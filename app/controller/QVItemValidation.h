// Whether a menu item or toolbar item of the main window may be used, from
// the run state and the selected disk as the controller gathers them. Kept
// apart from the widgets so that every rule can be tested on its own.
#pragma once

#include <cstdint>

enum class QVItemAction {
    Other,
    GotoWebsite,
    OrderFrontBugReportPanel,
    CheckForUpdates,
    ShowQuickStartGuide,
    CheckForErrors,
    Go,
    Stop,
    Pause,
    Resume,
    RunJumpToFilePanel,
    ChangeDefragEngine,
    ChangeClassSet,
    IncreaseBlockSize,
    DecreaseBlockSize,
};

struct QVItemValidationState {
    bool kioskMode = false;
    int updaterState = 0; // 1 idle; 0 without an updater
    bool weAreBusy = false;
    bool waitingToGo = false;
    bool waitingToStop = false;
    bool haveSelectedDisk = false;
    bool volumeIsNetworked = false;
    bool mediaIsWritable = true;
    bool canAbortOrPause = false;
    bool haveHFSVolume = false;
    int64_t diskViewBlockSize = 1;
};

bool validateItemAction(QVItemAction action, const QVItemValidationState &state);
