// What the script model asks of the main controller's run control: busy,
// Go from a script, Stop, and the algorithm and class-set choices. The
// controller's own methods answer where it has them; until then the plain
// equivalents below stand in (they queue the defragment job directly).
#pragma once

#include "app/controller/QVMainController.h"
#include "app/views/QVPopUpButton.h"
#include "engine/controller/QVDiskController.h"
#include "engine/engines/QVDefragEngine.h"

#include <QAction>

namespace QVScriptRunControl {

template <class C> bool isBusy(C &c) {
    // The test is made at compile time for the type C, and the branch not taken is never
    // instantiated. A controller with its own isBusy therefore needs neither of the two flags.
    if constexpr (requires { c.isBusy(); })
        return c.isBusy();
    else
        return c.weAreBusy || c.waitingToGo;
}

template <class C> int selectedAlgorithmIndex(C &c) {
    if constexpr (requires { c.selectedAlgorithmIndex(); }) {
        return c.selectedAlgorithmIndex();
    } else {
        QAction *item = c.defragEnginePopUp ? c.defragEnginePopUp->selectedItem() : nullptr;
        return item ? item->data().toInt() : -1;
    }
}

template <class C> void selectAlgorithmByIndex(C &c, int index) {
    if constexpr (requires { c.selectAlgorithmByIndex(index); }) {
        c.selectAlgorithmByIndex(index);
    } else {
        const auto engines = QVDefragEngine::engines();
        // The index is checked before anything changes, so a bad one leaves both the pop-up and
        // the disk controller's engine as they were.
        if (!engines || index < 0 || size_t(index) >= engines->size()) return;
        c.defragEnginePopUp->selectItemAtIndex(index);
        c.diskController->setDefragmenter((*engines)[size_t(index)].instance);
    }
}

template <class C> int selectedClassSetIndex(C &c) {
    if constexpr (requires { c.selectedClassSetIndex(); }) {
        return c.selectedClassSetIndex();
    } else {
        QAction *item = c.classSetPopUp ? c.classSetPopUp->selectedItem() : nullptr;
        const int tag = item ? item->data().toInt() : -1;
        // Index 0 stands for no tag or a negative one, and real tags move up by one: tag 2 is
        // index 3.
        return tag < 0 ? 0 : tag + 1;
    }
}

template <class C> void selectClassSetByIndex(C &c, int index) {
    if constexpr (requires { c.selectClassSetByIndex(index); }) {
        c.selectClassSetByIndex(index);
    } else {
        // Index 0 picks item 0 and index 1 picks item 2, so item 1 is passed over.
        c.classSetPopUp->selectItemAtIndex(index == 0 ? 0 : index + 1);
        c.changeClassSet();
    }
}

template <class C> void setAboutToDefrag(C &c) {
    if constexpr (requires { c.setAboutToDefrag(); })
        c.setAboutToDefrag();
    else
        c.aboutToDefrag = true;
}

template <class C> void stop(C &c) {
    if constexpr (requires { c.stop(); }) {
        c.stop();
    } else if (isBusy(c) && !c.waitingToStop) {
        // The flag goes up before the abort, so further stops do nothing while it is set.
        c.waitingToStop = true;
        c.diskController->abort();
    }
}

template <class C> void goFromScript(C &c) {
    if constexpr (requires { c.goFromScript(); }) {
        c.goFromScript();
    } else {
        c.runningFromScript = true;
        // Without a disk the script gets error 1013 and waitingToGo is left alone, so the failed
        // request does not make the controller look busy.
        if (!c.selectedDisk) {
            c.failWithScriptErrorCode(1013, QStringLiteral("You must select a disk first."));
            return;
        }
        // Set before the job is queued, so isBusy already answers true while the job waits to
        // start.
        c.waitingToGo = true;
        c.currentJobId = c.diskController->defragmentDiskInBackgroundFromScript(
            c.selectedDisk->mediaBSDName(), true);
        c.aboutToDefrag = false;
    }
}

} // namespace QVScriptRunControl
