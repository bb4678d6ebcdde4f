// The file information panel's paths: the field shows one path of the shown
// files, the button beside it lists them all in the floating paths panel,
// and the path chosen there becomes the shown one.
#include "app/controller/QVMainController.h"
#include "app/views/QVPanels.h"

#include <QHeaderView>
#include <QLineEdit>
#include <QTableView>
#include <QToolButton>

#include <algorithm>

void QVMainController::showSelectedFilePath() {
    if (selectedFilePath >= uint64_t(filePaths.size())) selectedFilePath = 0;
    const QString path = filePaths.value(qsizetype(selectedFilePath));
    if (filePathsView) {
        filePathsView->setText(path);
        filePathsView->setToolTip(path);
        // The file's name is at the end.
        filePathsView->setCursorPosition(int(path.size()));
    }
    if (filePathsButton) filePathsButton->setEnabled(!filePaths.isEmpty());
    if (filePaths.isEmpty() && filePathsPanel) filePathsPanel->hide();
}

void QVMainController::toggleFilePathsPanel() {
    if (!filePathsPanel || !filePathsTable || !filePathsView) return;
    if (filePathsPanel->isVisible() || filePaths.isEmpty()) {
        filePathsPanel->hide();
        return;
    }
    // Up to eight rows in view; more scroll.
    const int rows = std::min<int>(int(filePaths.size()), 8);
    const int height = rows * filePathsTable->verticalHeader()->defaultSectionSize() +
                       2 * filePathsTable->frameWidth();
    filePathsTable->selectRow(int(selectedFilePath));
    filePathsPanel->showBelow(filePathsView->parentWidget(), height);
    filePathsTable->setFocus();
}

void QVMainController::chooseFilePath(int row) {
    if (row < 0 || row >= filePaths.size()) return;
    selectedFilePath = uint64_t(row);
    showSelectedFilePath();
    if (filePathsPanel) filePathsPanel->hide();
}
