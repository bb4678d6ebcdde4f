/*
 * Builds the whole window in its constructor and fills the controller's outlets with the widgets
 * it makes. Most menu items only get an object name here, while a few, such as Quit and those of
 * the Window menu, are connected on the spot. The central area nests a vertical splitter, main
 * view over log, inside a horizontal one between the volume list and the information panel. Build
 * order matters, because the file pane reads an outlet that the constructor sets earlier.
 * Afterwards the window itself handles little: key presses go on to the block map, and the
 * controller decides whether it may close.
 */
#include "app/views/QVMainWindow.h"

#include "InterfaceKit/JTFadeView.h"
#include "InterfaceKit/JTUnitTextField.h"
#include "InterfaceKit/JTXCStatusBar.h"
#include "app/controller/QVMainController.h"
#include "app/views/QVDiskView.h"
#include "app/views/QVMainView.h"
#include "app/views/QVPanels.h"
#include "app/views/QVScrollyDiskBlockView.h"
#include "app/views/QVSplitView.h"

#include <QCloseEvent>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QSplitter>
#include <QTabWidget>
#include <QTableView>
#include <QTextEdit>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

namespace {

// A label rather than an edit field, but its text can still be selected with the mouse and copied.
QLabel *field(QWidget *parent) {
    auto *label = new QLabel(parent);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// The form of the statistics or file fields: a title and a field per row.
QLabel *addRow(QFormLayout *form, const QString &title) {
    // The form was made on its pane, so parentWidget() is that pane, and the field belongs to it
    // from the start.
    QLabel *f = field(form->parentWidget());
    form->addRow(title, f);
    return f;
}

} // namespace

QVMainWindow::QVMainWindow(QVMainController *controller)
    : controller_(controller), toolbar_(new QToolBar(this)) {
    setWindowTitle(QStringLiteral("Korvane"));
    resize(1000, 680);
    toolbar_->setObjectName(QStringLiteral("MainToolbar"));
    toolbar_->setMovable(false);
    toolbar_->setIconSize(QSize(24, 24));
    addToolBar(toolbar_);
    controller->statusBar = new JTXCStatusBar(toolbar_, QRect(0, 0, 128, 24));

    buildMenus();

    // The volume list, the main area over the log, and the side pane's tab
    // view (the kit's tab view takes this place), side by side.
    auto *horizontal = new QVSplitView(Qt::Horizontal);
    horizontal->setObjectName(QStringLiteral("HorizontalSplitView"));
    auto *vertical = new QVSplitView(Qt::Vertical);
    vertical->setObjectName(QStringLiteral("VerticalSplitView"));
    vertical->addWidget(buildMainView());
    vertical->addWidget(buildLogPane());
    // Sizes apply to panes already added, so this follows both addWidget calls. They act as
    // weights: 520 and 160 add up to the window's 680, but the menu bar and toolbar take some of
    // that height, and the splitter shares out what is left in proportion.
    vertical->setSizes({520, 160});
    horizontal->addWidget(buildVolumeList());
    horizontal->addWidget(vertical);
    // The information panel is the side pane: placed in the split view it
    // is no window of its own.
    auto *info = new QVInfoPanel;
    info->setObjectName(QStringLiteral("InfoPanel"));
    auto *infoLayout = new QVBoxLayout(info);
    infoLayout->setContentsMargins(0, 0, 0, 0);
    controller->tabView = new QTabWidget(info);
    controller->tabView->setObjectName(QStringLiteral("SidePaneTabs"));
    controller->tabView->setIconSize(QSize(16, 16));
    infoLayout->addWidget(controller->tabView);
    horizontal->addWidget(info);
    // Must be set before buildFileInfoPane() runs, which makes the floating paths panel a child of
    // this panel and registers the path field with it.
    controller->infoPanel = info;
    // The three weights add up to the window's initial width of 1000.
    horizontal->setSizes({200, 520, 280});
    // These three panes are made without a parent and are not put into the tab view here; the
    // controller gets them through its outlets.
    controller->diskInfoPane = buildDiskInfoPane();
    controller->classKeyPane = buildClassKeyPane();
    controller->fileInfoPane = buildFileInfoPane();
    controller->horizSplitView = horizontal;
    controller->vertSplitView = vertical;
    // The window takes ownership of the splitter, and with it of the panes added above.
    setCentralWidget(horizontal);
}

// Items the controller connects are named after their action.
QAction *QVMainWindow::addItem(QMenu *menu, const QString &title, const char *action,
                               const QKeySequence &key) {
    // The menu owns the new action. The object name is the handle by which it can be found later,
    // so changing an action string here means changing it wherever it is looked up.
    QAction *item = menu->addAction(title);
    item->setObjectName(QLatin1String(action));
    if (!key.isEmpty()) item->setShortcut(key);
    return item;
}

void QVMainWindow::buildMenus() {
    QVMainController *c = controller_;
    QMenu *app = menuBar()->addMenu(QStringLiteral("Korvane"));
    addItem(app, QStringLiteral("About Korvane"), "orderFrontAboutPanel:");
    addItem(app, QStringLiteral("Check for Updates…"), "checkForUpdates:");
    app->addSeparator();
    addItem(app, QStringLiteral("Preferences…"),
            "orderFrontPreferencePanel:", QKeySequence(Qt::CTRL | Qt::Key_Comma));
    app->addSeparator();
    c->quitMenuItem = app->addAction(QStringLiteral("Quit Korvane"));
    c->quitMenuItem->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    // Quit has no object name and is connected right here. With the controller as context, the
    // connection ends when the controller is destroyed.
    QObject::connect(c->quitMenuItem, &QAction::triggered, c, [c] { c->terminate(); });

    QMenu *disk = menuBar()->addMenu(QStringLiteral("Disk"));
    c->stopGoMenuItem = disk->addAction(QStringLiteral("Go"));
    c->stopGoMenuItem->setObjectName(QStringLiteral("go:"));
    // Pause turns into Resume while paused; the toolbar shows the same item.
    QAction *pause = addItem(disk, QStringLiteral("Pause"), "pause:");
    pause->setToolTip(QStringLiteral("Pause defragmentation"));
    // Stored as a plain QObject pointer, so a reader has to take it out of the variant as QObject
    // * and cast it to QAction.
    c->toolbarItems.insert(QStringLiteral("Pause"), QVariant::fromValue<QObject *>(pause));
    disk->addSeparator();
    addItem(disk, QStringLiteral("Check for Errors"), "checkForErrors:");
    disk->addSeparator();
    c->algorithmsMenuItem = disk->addAction(QStringLiteral("Algorithm"));
    c->algorithmsMenuItem->setObjectName(QStringLiteral("changeDefragEngine:"));
    c->classSetsMenuItem = disk->addAction(QStringLiteral("Class Set"));
    c->classSetsMenuItem->setObjectName(QStringLiteral("changeClassSet:"));
    disk->addSeparator();
    addItem(disk, QStringLiteral("Jump to File…"),
            "runJumpToFilePanel:", QKeySequence(Qt::CTRL | Qt::Key_J));

    QMenu *view = menuBar()->addMenu(QStringLiteral("View"));
    // The titles begin with Hide because the panes are part of the window from the start.
    c->showVolumesMenuItem =
        addItem(view, QStringLiteral("Hide Volumes"), "toggleShowHideVolumes:");
    c->showInfoPanelMenuItem = addItem(view, QStringLiteral("Hide Info Pane"), "toggleInfo:");
    c->showLogMenuItem = addItem(view, QStringLiteral("Hide Messages"), "toggleLog:");
    view->addSeparator();
    addItem(view, QStringLiteral("Increase Block Size"),
            "increaseBlockSize:", QKeySequence(Qt::CTRL | Qt::Key_Plus));
    addItem(view, QStringLiteral("Decrease Block Size"),
            "decreaseBlockSize:", QKeySequence(Qt::CTRL | Qt::Key_Minus));
    addItem(view, QStringLiteral("Smallest Block Size"), "minimizeBlockSize:");
    addItem(view, QStringLiteral("Largest Block Size"), "maximizeBlockSize:");

    debugMenu_ = menuBar()->addMenu(QStringLiteral("Debug"));
    c->launchMenuItem = addItem(debugMenu_, QStringLiteral("Launch…"), "launchProgram:");
    c->showDebugInfoMenuItem = debugMenu_->addAction(QStringLiteral("Show Debug Info"));

    // The Window menu: this window's item carries its check mark.
    QMenu *windows = menuBar()->addMenu(QStringLiteral("Window"));
    QAction *minimize = addItem(windows, QStringLiteral("Minimize"),
                                "performMiniaturize:", QKeySequence(Qt::CTRL | Qt::Key_M));
    QObject::connect(minimize, &QAction::triggered, this, [this] { showMinimized(); });
    windows->addSeparator();
    QAction *self = addItem(windows, QStringLiteral("Korvane"), "makeKeyAndOrderFront:");
    self->setCheckable(true);
    // The state is read afresh each time the menu opens, so nothing has to follow activation or
    // minimising. It also corrects the check mark that a click on this checkable item flips by
    // itself.
    QObject::connect(windows, &QMenu::aboutToShow, this, [this, self] {
        const Qt::CheckState state = windowMenuItemState();
        self->setChecked(state != Qt::Unchecked);
        // An action's check mark is only on or off, so the partial state of a minimised window is
        // shown as checked, with the difference told by the title.
        self->setText(state == Qt::PartiallyChecked ? QStringLiteral("Korvane (minimised)")
                                                    : QStringLiteral("Korvane"));
    });
    QObject::connect(self, &QAction::triggered, this, [this] {
        // showNormal() brings the window back from the minimised state, raise() puts it above the
        // others, and activateWindow() asks for the keyboard focus.
        showNormal();
        raise();
        activateWindow();
    });

    QMenu *help = menuBar()->addMenu(QStringLiteral("Help"));
    c->helpMenuItem = addItem(help, QStringLiteral("Quick Start Guide"), "showQuickStartGuide:");
    c->websiteMenuItem = addItem(help, QStringLiteral("Korvane Website"), "gotoWebsite:");
    c->bugReportMenuItem =
        addItem(help, QStringLiteral("Report a Bug…"), "orderFrontBugReportPanel:");
}

QWidget *QVMainWindow::buildVolumeList() {
    auto *pane = new QWidget;
    auto *layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    auto *table = new QTreeView(pane);
    table->setObjectName(QStringLiteral("VolumeList"));
    table->setHeaderHidden(true);
    // Without a header and branch decorations the tree looks like a plain list.
    table->setRootIsDecorated(false);
    layout->addWidget(table, 1);
    auto *progress = new QProgressBar(pane);
    // An empty range from 0 to 0 makes Qt show a busy indicator instead of a share done.
    progress->setRange(0, 0);
    progress->setMaximumHeight(6);
    progress->setTextVisible(false);
    layout->addWidget(progress);
    controller_->partitionTable = table;
    controller_->volumeListProgressIndicator = progress;
    return pane;
}

QWidget *QVMainWindow::buildMainView() {
    // The strip, the block map and the most-fragmented list lie in a fade
    // view, so that an overlay can take their place.
    auto *main = new QVMainView;
    main->setObjectName(QStringLiteral("MainView"));
    // The fade view has to be among the first two direct child widgets of the main view, because
    // QVMainView::fadeView() looks no further. The grid layout is no widget and does not count.
    auto *fade = new JTFadeView(main);
    main->setContent(fade);
    auto *layout = new QVBoxLayout(fade);
    layout->setContentsMargins(4, 4, 4, 4);
    auto *strip = new QVDiskView(fade);
    strip->setObjectName(QStringLiteral("DiskView"));
    strip->setFixedHeight(36);
    auto *blocks = new QVScrollyDiskBlockView(fade);
    blocks->setObjectName(QStringLiteral("ScrollyBlockView"));
    // The strip and the block map know each other: the strip scrolls the map, and the map can
    // reach the strip.
    strip->setBlockView(blocks);
    blocks->setDiskView(strip);
    auto *list = new QTableView(fade);
    list->setObjectName(QStringLiteral("MostFragmented"));
    list->horizontalHeader()->setStretchLastSection(true);
    list->verticalHeader()->hide();
    layout->addWidget(strip);
    // The strip has a fixed height of 36; the rest is shared 3 to 2, so 500 spare pixels give
    // about 300 to the map and 200 to the list, as far as their size limits allow.
    layout->addWidget(blocks, 3);
    layout->addWidget(list, 2);
    // Comes after setContent(), since it looks up the fade view to turn on its image mode.
    main->awakeFromNib();
    blocks->awakeFromNib(controller_);
    strip->setMainController(controller_);
    controller_->mainView = main;
    controller_->diskView = strip;
    controller_->scrollyBlockView = blocks;
    controller_->mostFragmentedTableView = list;
    // Called once the four outlets above are set; it takes no arguments, so the views have to be
    // in place by then.
    controller_->connectBlockMapViews();
    // The offscreen platform (tests, pictures) has no GL: a shown window with
    // a GL view in it cannot be flushed there, so the map is left out.
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        QWidget *view = blocks->blockView();
        view->hide();
        view->setParent(nullptr);
        // Taken out of its parent, the view would no longer be deleted with it, so the end of the
        // block map widget deletes it. Using the view as context drops the connection should the
        // view go first, which prevents a second delete.
        QObject::connect(blocks, &QObject::destroyed, view, [view] { delete view; });
    }
    return main;
}

QWidget *QVMainWindow::buildDiskInfoPane() {
    auto *pane = new QWidget;
    auto *form = new QFormLayout(pane);
    QVMainController *c = controller_;
    // Each row creates its field and stores it in an outlet; the fields stay empty until text is
    // set.
    c->fileCountField = addRow(form, QStringLiteral("Files:"));
    c->folderCountField = addRow(form, QStringLiteral("Folders:"));
    c->fragmentedFileCountField = addRow(form, QStringLiteral("Fragmented files:"));
    c->totalBlocksField = addRow(form, QStringLiteral("Total blocks:"));
    c->usedBlocksField = addRow(form, QStringLiteral("Used blocks:"));
    c->freeSpaceFragmentsField = addRow(form, QStringLiteral("Free space fragments:"));
    c->percentFileFragmentationField = addRow(form, QStringLiteral("File fragmentation:"));
    c->percentFreeSpaceFragmentationField =
        addRow(form, QStringLiteral("Free space fragmentation:"));
    c->percentMetadataFragmentationField = addRow(form, QStringLiteral("Metadata fragmentation:"));
    c->compressedCountField = addRow(form, QStringLiteral("Compressed files:"));
    c->uncompressedSizeField = addRow(form, QStringLiteral("Uncompressed size:"));
    c->compressedSizeField = addRow(form, QStringLiteral("Compressed size:"));
    return pane;
}

QWidget *QVMainWindow::buildClassKeyPane() {
    auto *pane = new QWidget;
    auto *layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    controller_->classKeyTableView = new QTableView(pane);
    controller_->classKeyTableView->horizontalHeader()->hide();
    controller_->classKeyTableView->verticalHeader()->hide();
    layout->addWidget(controller_->classKeyTableView);
    return pane;
}

QWidget *QVMainWindow::buildFileInfoPane() {
    auto *pane = new QWidget;
    auto *form = new QFormLayout(pane);
    QVMainController *c = controller_;
    c->fileTypeField = addRow(form, QStringLiteral("Type:"));
    // The size has a field type of its own, so it cannot come from addRow(), which makes plain
    // labels.
    c->fileSizeField = new JTUnitTextField(pane);
    form->addRow(QStringLiteral("Size:"), c->fileSizeField);
    c->fileIDField = addRow(form, QStringLiteral("ID:"));
    c->fileClassField = addRow(form, QStringLiteral("Class:"));
    // The shown path, and the button that lists all the file's paths in the
    // floating paths panel; a path chosen there is shown.
    auto *pathRow = new QWidget(pane);
    auto *pathLayout = new QHBoxLayout(pathRow);
    pathLayout->setContentsMargins(0, 0, 0, 0);
    pathLayout->setSpacing(2);
    c->filePathsView = new QLineEdit(pathRow);
    c->filePathsView->setObjectName(QStringLiteral("FilePath"));
    // Read-only still lets the field take the focus and its text be selected; QVInfoPanel ends
    // that on a click in the panel.
    c->filePathsView->setReadOnly(true);
    c->filePathsButton = new QToolButton(pathRow);
    c->filePathsButton->setObjectName(QStringLiteral("FilePathsButton"));
    c->filePathsButton->setArrowType(Qt::DownArrow);
    c->filePathsButton->setToolTip(QStringLiteral("All paths of the file"));
    c->filePathsButton->setEnabled(false);
    pathLayout->addWidget(c->filePathsView, 1);
    pathLayout->addWidget(c->filePathsButton);
    form->addRow(QStringLiteral("Path:"), pathRow);
    // Its window flags keep this panel a separate floating window although it has a parent; the
    // parent serves for ownership.
    c->filePathsPanel = new QVFilePathsPanel(c->infoPanel);
    c->filePathsPanel->setObjectName(QStringLiteral("FilePathsPanel"));
    auto *pathsLayout = new QVBoxLayout(c->filePathsPanel);
    pathsLayout->setContentsMargins(0, 0, 0, 0);
    c->filePathsTable = new QTableView(c->filePathsPanel);
    c->filePathsTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    c->filePathsTable->setSelectionMode(QAbstractItemView::SingleSelection);
    c->filePathsTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    pathsLayout->addWidget(c->filePathsTable);
    // Without an information panel the paths panel has no owner, and there is nothing to register
    // the field with.
    if (c->infoPanel) {
        c->infoPanel->setFilePathsPanel(c->filePathsPanel);
        c->infoPanel->setFilePathsView(c->filePathsView);
    }
    QObject::connect(c->filePathsButton, &QToolButton::clicked, c,
                     [c] { c->toggleFilePathsPanel(); });
    QObject::connect(c->filePathsTable, &QTableView::clicked, c,
                     [c](const QModelIndex &index) { c->chooseFilePath(index.row()); });
    // Activation covers the Enter key, but on some platforms a mouse click activates too.
    // chooseFilePath() can then run twice for one row and has to bear that.
    QObject::connect(c->filePathsTable, &QTableView::activated, c,
                     [c](const QModelIndex &index) { c->chooseFilePath(index.row()); });
    c->fileCreationDateField = addRow(form, QStringLiteral("Created:"));
    c->fileContentModDateField = addRow(form, QStringLiteral("Modified:"));
    c->fileAttrModDateField = addRow(form, QStringLiteral("Attributes modified:"));
    c->fileLastAccessDateField = addRow(form, QStringLiteral("Last accessed:"));
    c->fileLastBackupDateField = addRow(form, QStringLiteral("Last backed up:"));
    c->fileOwnerField = addRow(form, QStringLiteral("Owner:"));
    c->fileGroupField = addRow(form, QStringLiteral("Group:"));
    c->fileFileModeField = addRow(form, QStringLiteral("Mode:"));
    return pane;
}

QWidget *QVMainWindow::buildLogPane() {
    logPane_ = new QWidget;
    logPane_->setObjectName(QStringLiteral("LogPane"));
    auto *layout = new QVBoxLayout(logPane_);
    layout->setContentsMargins(0, 0, 0, 0);
    logView_ = new QTextEdit(logPane_);
    logView_->setReadOnly(true);
    // Long messages wrap at the pane's width instead of needing a horizontal scroll bar.
    logView_->setLineWrapMode(QTextEdit::WidgetWidth);
    layout->addWidget(logView_);
    // The outlet gets the whole pane, not just the text view, so that hiding it leaves no empty
    // frame.
    controller_->auxilliaryViews = logPane_;
    return logPane_;
}

void QVMainWindow::keyPressEvent(QKeyEvent *event) {
    // The outlet is set in buildMainView(); without it, keys get the base class's handling. The
    // handler is called directly rather than through sendEvent(), so event filters do not see the
    // key a second time.
    if (controller_->scrollyBlockView)
        controller_->scrollyBlockView->keyPressEvent(event);
    else
        JTWindow::keyPressEvent(event);
}

Qt::CheckState QVMainWindow::windowMenuItemState() const {
    // Tested first, so that a minimised window gives the mixed state whatever its activation.
    if (isMinimized()) return Qt::PartiallyChecked;
    return isActiveWindow() ? Qt::Checked : Qt::Unchecked;
}

void QVMainWindow::closeEvent(QCloseEvent *event) {
    // An ignored close event leaves the window open, so the controller can refuse.
    if (controller_->windowShouldClose(this))
        event->accept();
    else
        event->ignore();
}
