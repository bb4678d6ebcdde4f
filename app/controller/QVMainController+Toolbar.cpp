// The toolbar: Go and Stop, the algorithm and class-set pop-ups, the status
// bar and the pane show/hide segments; the idle status line; and whether
// each menu item and toolbar item may be used.
#include "app/controller/QVMainController.h"

#include "DiskServices/JTDiskArbitration.h"
#include "InterfaceKit/JTPreferencePanel.h"
#include "InterfaceKit/JTToolbarItem.h"
#include "InterfaceKit/JTXCStatusBar.h"
#include "JTApp/JTBundle.h"
#include "JTApp/JTUserDefaults.h"
#include "app/style/QVStyleKit.h"
#include "app/views/QVMainWindow.h"
#include "app/views/QVPopUpButton.h"
#include "app/views/QVSegmentedControl.h"
#include "engine/controller/QVDiskController.h"
#include "volume/QVVolumeHolder.h"

#include <QAction>
#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <QPalette>
#include <QToolBar>
#include <QToolButton>

namespace {

const char *const kOSRelease = "/etc/os-release";

// The action each toolbar item stands for.
QString actionOfItem(const QString &identifier) {
    // An identifier with no action of its own, such as the status bar's, gives an empty string,
    // which itemActionFor() turns into Other.
    if (identifier == QVMainController::kGoToolbarID) return QStringLiteral("go:");
    if (identifier == QVMainController::kStopToolbarID) return QStringLiteral("stop:");
    if (identifier == QVMainController::kAlgorithmToolbarID)
        return QStringLiteral("changeDefragEngine:");
    if (identifier == QVMainController::kClassSetToolbarID)
        return QStringLiteral("changeClassSet:");
    if (identifier == QVMainController::kViewConfigToolbarID)
        return QStringLiteral("showHideViewPane:");
    return {};
}

// The match is exact and includes the colon, so "go:" is found and "go" is not. Names outside the
// table, "showHideViewPane:" among them, become Other, and validateItemAction() decides on that
// value.
QVItemAction itemActionFor(const QString &action) {
    static const std::pair<const char *, QVItemAction> table[] = {
        {"gotoWebsite:", QVItemAction::GotoWebsite},
        {"orderFrontBugReportPanel:", QVItemAction::OrderFrontBugReportPanel},
        {"checkForUpdates:", QVItemAction::CheckForUpdates},
        {"showQuickStartGuide:", QVItemAction::ShowQuickStartGuide},
        {"checkForErrors:", QVItemAction::CheckForErrors},
        {"go:", QVItemAction::Go},
        {"stop:", QVItemAction::Stop},
        {"pause:", QVItemAction::Pause},
        {"resume:", QVItemAction::Resume},
        {"runJumpToFilePanel:", QVItemAction::RunJumpToFilePanel},
        {"changeDefragEngine:", QVItemAction::ChangeDefragEngine},
        {"changeClassSet:", QVItemAction::ChangeClassSet},
        {"increaseBlockSize:", QVItemAction::IncreaseBlockSize},
        {"decreaseBlockSize:", QVItemAction::DecreaseBlockSize}};
    for (const auto &[name, value] : table)
        if (action == QLatin1String(name)) return value;
    return QVItemAction::Other;
}

// The toolbar's items ask the controller.
class ToolbarTarget : public JTToolbarItemTarget {
  public:
    // Holds a plain pointer to the controller, which in turn holds this object as toolbarTarget_.
    explicit ToolbarTarget(QVMainController *c) : c_(c) {}
    std::optional<bool> validateUserInterfaceItem(const JTToolbarItemBase &item) override {
        return c_->validateUserInterfaceItem(actionOfItem(item.itemIdentifier()));
    }
    // Both questions get the same answer, so an item cannot be enabled by one route and disabled
    // by the other.
    std::optional<bool> validateToolbarItem(const JTToolbarItemBase &item) override {
        return validateUserInterfaceItem(item);
    }

  private:
    QVMainController *c_;
};

// One value of an os-release file: KEY=value, the value maybe quoted.
QString osReleaseValue(const QString &text, const QString &key) {
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        // The key must start the line and be followed by "=", so asking for NAME passes over
        // PRETTY_NAME=, and asking for VERSION would pass over VERSION_ID=. The first matching
        // line wins.
        if (!line.startsWith(key + QLatin1Char('='))) continue;
        QString value = line.mid(key.size() + 1).trimmed();
        // VERSION_ID="12" gives 12. Quotes come off only as a matching pair, and the length test
        // keeps a single quote character from counting as both ends. Escapes inside the value are
        // left as written.
        if (value.size() >= 2 &&
            (value.front() == QLatin1Char('"') || value.front() == QLatin1Char('\'')) &&
            value.back() == value.front())
            value = value.mid(1, value.size() - 2);
        return value;
    }
    return {};
}

// Draws the Go and Stop buttons from one glyph function. Its first flag gives the disabled picture
// and its second the pressed one, as the three calls below use them.
QToolButton *runButton(QWidget *parent, QIcon (*glyph)(const QColor &, bool, bool),
                       const QColor &highlight) {
    auto *button = new QToolButton(parent);
    QIcon icon = glyph(highlight, false, false);
    // The pressed look is the highlit picture.
    const QIcon highlit = glyph(highlight, false, true);
    // The extra pictures are added to the plain icon for one mode each, so Qt picks the right one
    // as the button's state changes, with no code here to follow it.
    icon.addPixmap(highlit.pixmap(QVStyleKit::kGlyphSize), QIcon::Active, QIcon::On);
    icon.addPixmap(glyph(highlight, true, false).pixmap(QVStyleKit::kGlyphSize), QIcon::Disabled);
    button->setIcon(icon);
    button->setIconSize(QVStyleKit::kGlyphSize);
    button->setAutoRaise(true);
    button->resize(36, 28);
    button->setFixedHeight(28);
    return button;
}

} // namespace

// ---- The idle line ----

QVMainController::QVIdleStatusText QVMainController::idleStatusText(const QString &shortVersion,
                                                                    const QString &bundleVersion,
                                                                    const QString &osRelease,
                                                                    const QFont &regular,
                                                                    const QFont &bold) {
    // The part before the first dot: "5.1.2" gives "5".
    const QString major = shortVersion.section(QLatin1Char('.'), 0, 0);
    // Not each system names its release, so BUILD_ID stands in. With neither present the last
    // parentheses of the line stay empty.
    QString build = osReleaseValue(osRelease, QStringLiteral("VERSION_CODENAME"));
    if (build.isEmpty()) build = osReleaseValue(osRelease, QStringLiteral("BUILD_ID"));
    // All five values go into one arg() call, which replaces the markers in a single pass; a value
    // that itself holds "%1" is then not taken for a marker.
    const QString tail =
        QStringLiteral("| Version %1 (%2) running on %3 %4 (%5)")
            .arg(shortVersion, bundleVersion, osReleaseValue(osRelease, QStringLiteral("NAME")),
                 osReleaseValue(osRelease, QStringLiteral("VERSION_ID")), build);
    QVIdleStatusText out;
    out.text = QStringLiteral("Korvane %1 %2").arg(major, tail);
    QTextCharFormat whole;
    whole.setFont(regular);
    whole.setForeground(QColor(Qt::black));
    QTextCharFormat name;
    name.setFont(bold);
    QTextCharFormat grey;
    grey.setFont(regular);
    grey.setForeground(QColor::fromRgbF(2.0 / 3, 2.0 / 3, 2.0 / 3));
    // Counted back from the end, because the major number can have more than one digit. With major
    // "5" the name, a space, the digit and a space make 10 characters, so the tail starts at 10;
    // with "12" it starts at 11.
    const int tailStart = int(out.text.size() - tail.size());
    // The ranges go from wide to narrow: the whole line, then the 7 letters of the name in bold,
    // then the tail in grey. The major number lies in neither of the last two and keeps the black
    // regular look.
    out.formats = {
        {0, int(out.text.size()), whole}, {0, 7, name}, {tailStart, int(tail.size()), grey}};
    return out;
}

void QVMainController::setIdleStatus() {
    QFile file(QString::fromLatin1(kOSRelease));
    // A file that cannot be opened gives an empty text: the line still appears, with nothing in
    // place of the system's name and version.
    const QString osRelease =
        file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    const QFont regular = statusBar->messageFont();
    QFont bold = regular;
    bold.setBold(true);
    JTBundle &bundle = JTBundle::mainBundle();
    const QVIdleStatusText idle = idleStatusText(
        bundle.objectForInfoDictionaryKey(QStringLiteral("CFBundleShortVersionString")).toString(),
        bundle.objectForInfoDictionaryKey(QStringLiteral("CFBundleVersion")).toString(), osRelease,
        regular, bold);
    statusBar->setAttributedMessage(JTAttributedText{idle.text, regular, QColor(Qt::black)});
    // Given after the message, since the ranges count characters of that very text.
    statusBar->setMessageFormats(idle.formats);
    statusBar->setShowsProgressIndicator(false);
}

// ---- Items ----

QStringList QVMainController::toolbarAllowedItemIdentifiers() {
    // What may stand in the toolbar, which is more than what does by default: the flexible space
    // appears only here.
    return {kGoToolbarID,
            kStopToolbarID,
            kAlgorithmToolbarID,
            kClassSetToolbarID,
            kStatusBarToolbarID,
            kViewConfigToolbarID,
            QLatin1String(JTToolbarFlexibleSpaceItemIdentifier),
            QLatin1String(JTToolbarSpaceItemIdentifier)};
}

QStringList QVMainController::toolbarDefaultItemIdentifiers() {
    const QString space = QLatin1String(JTToolbarSpaceItemIdentifier);
    return {kGoToolbarID, kStopToolbarID,      space, kAlgorithmToolbarID, kClassSetToolbarID,
            space,        kStatusBarToolbarID, space, kViewConfigToolbarID};
}

// Makes an item on first request and keeps it in toolbarItems, so later requests for the same
// identifier get the same object. The same map also holds "Pause", which is a plain QAction; the
// dynamic_cast answers null for that one.
JTToolbarItem *QVMainController::toolbarItemForItemIdentifier(const QString &identifier) {
    if (QObject *made = toolbarItems.value(identifier).value<QObject *>())
        return dynamic_cast<JTToolbarItem *>(made);
    QToolBar *bar = mainWindow->toolbar();
    const QColor highlight = mainWindow->palette().color(QPalette::Highlight);
    auto *item = new JTToolbarItem(identifier, bar);
    // toolbarTarget_ has to exist by now, which is why initToolbar() makes it before it asks for
    // items.
    item->setTarget(toolbarTarget_.get());
    if (identifier == kGoToolbarID || identifier == kStopToolbarID) {
        const bool go = identifier == kGoToolbarID;
        item->setText(go ? QStringLiteral("Go") : QStringLiteral("Stop"));
        QToolButton *button = runButton(bar,
                                        go ? QVStyleKit::imageOfGoWithSystemHighlightColor
                                           : QVStyleKit::imageOfStopWithSystemHighlightColor,
                                        highlight);
        button->setToolTip(item->text());
        item->setView(button);
        // Each button does its own action, whatever the Disk menu's Go/Stop
        // item is switched to.
        item->setItemAction([this, go](JTToolbarItemBase &) {
            performRunAction(go ? QStringLiteral("go:") : QStringLiteral("stop:"));
        });
        // A click goes through the item, so the button and the toolbar item share one action. With
        // the item as context, the connection ends when the item does.
        QObject::connect(button, &QToolButton::clicked, item, [item] { item->perform(); });
    } else if (identifier == kAlgorithmToolbarID || identifier == kClassSetToolbarID) {
        const bool algorithm = identifier == kAlgorithmToolbarID;
        // The pop-ups are not made here: the controller already has them, and the item only takes
        // the right one as its view.
        QVPopUpButton *popUp = algorithm ? defragEnginePopUp : classSetPopUp;
        item->setText(algorithm ? QStringLiteral("Algorithm") : QStringLiteral("Class Set"));
        popUp->setToolTip(algorithm ? QStringLiteral("Choose the defragmentation algorithm")
                                    : QStringLiteral("Choose the set of file classes"));
        popUp->adjustSize();
        popUp->setFixedHeight(28);
        item->setView(popUp);
        // The pop-ups run their own actions; the item only validates.
        item->setItemAction([](JTToolbarItemBase &) {});
    } else if (identifier == kStatusBarToolbarID) {
        item->setText(QStringLiteral("Status"));
        statusBar->setMinimumSize(128, 24);
        statusBar->setMaximumHeight(24);
        statusBar->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        item->setView(statusBar);
    } else if (identifier == kViewConfigToolbarID) {
        item->setText(QStringLiteral("Show/Hide Views"));
        auto *control = new QVSegmentedControl(3, bar);
        control->setObjectName(QStringLiteral("ShowHideViews"));
        control->resize(128, 28);
        control->action = [this](QVSegmentedControl &) { showHideViewPane(); };
        showHideViewControl = control;
        updateShowHideButton();
        control->adjustSize();
        item->setView(control);
    } else {
        // Spaces and unknown identifiers end here. Nothing is kept in toolbarItems for them, and
        // initToolbar() skips a null item.
        delete item;
        return nullptr;
    }
    toolbarItems.insert(identifier, QVariant::fromValue<QObject *>(item));
    return item;
}

void QVMainController::initToolbar() {
    toolbarTarget_ = std::make_shared<ToolbarTarget>(this);
    setIdleStatus();
    QToolBar *bar = mainWindow->toolbar();
    bar->clear();
    bar->setMovable(false);
    bar->setFloatable(false);
    bar->setContextMenuPolicy(Qt::PreventContextMenu);
    // With this action disabled the toolbar cannot be hidden through it.
    bar->toggleViewAction()->setEnabled(false);
    // Pause and Resume: one item whose look the run's notices turn; the Disk
    // menu holds the same item when the window made one.
    if (!toolbarItems.contains(QStringLiteral("Pause"))) {
        auto *pause = new QAction(QStringLiteral("Pause"), bar);
        // The object name doubles as the action's name: currentActionOf() falls back to it as long
        // as the item has no "action" property.
        pause->setObjectName(QStringLiteral("pause:"));
        pause->setToolTip(QStringLiteral("Pause defragmentation"));
        toolbarItems.insert(QStringLiteral("Pause"), QVariant::fromValue<QObject *>(pause));
    }
    for (const QString &identifier : toolbarDefaultItemIdentifiers()) {
        // Spaces are plain widgets 8 pixels wide, a new one for each place, as
        // toolbarItemForItemIdentifier() makes none.
        if (identifier == QLatin1String(JTToolbarSpaceItemIdentifier)) {
            auto *space = new QWidget(bar);
            space->setFixedWidth(8);
            bar->addWidget(space);
        } else if (JTToolbarItem *item = toolbarItemForItemIdentifier(identifier)) {
            bar->addAction(item);
            // Pause has no identifier in the default list, so it is put in by hand, right after
            // Stop.
            if (identifier == kStopToolbarID)
                if (auto *pause = pauseItem()) bar->addAction(pause);
        }
    }
    connectWindowActions();
    // Comes last, when the items and their actions are in place to be judged.
    validateVisibleToolbarItems();
}

// ---- Validation ----

QVItemValidationState QVMainController::itemValidationState() const {
    // Gathers what the validation rules need into plain values. Without a disk, or without a disk
    // controller, the fields concerned keep the values the struct starts with, and an absent
    // updater counts as state 0.
    QVItemValidationState s;
    s.kioskMode = kioskMode();
    s.updaterState = updater ? updater->state() : 0;
    s.weAreBusy = weAreBusy;
    s.waitingToGo = waitingToGo;
    s.waitingToStop = waitingToStop;
    s.haveSelectedDisk = selectedDisk != nullptr;
    if (selectedDisk) {
        s.volumeIsNetworked = selectedDisk->volumeIsNetworked();
        s.mediaIsWritable = selectedDisk->mediaIsWritable();
    }
    if (diskController) {
        s.canAbortOrPause = diskController->canAbortOrPause();
        // The local shared pointer keeps the holder alive while its volume is looked at.
        const std::shared_ptr<QVHFSVolumeHolder> holder = diskController->diskVolumeHolder();
        s.haveHFSVolume = holder && holder->hfsVolume();
    }
    s.diskViewBlockSize =
        JTUserDefaults::standardUserDefaults().integerForKey(QStringLiteral("diskViewBlockSize"));
    return s;
}

bool QVMainController::validateUserInterfaceItem(const QString &action) {
    return validateItemAction(itemActionFor(action), itemValidationState());
}

// Null when no Pause item was made or the entry is not a QAction, so callers test the result.
QAction *QVMainController::pauseItem() const {
    return qobject_cast<QAction *>(toolbarItems.value(QStringLiteral("Pause")).value<QObject *>());
}

// An item's current action: Go/Stop and Pause/Resume switch theirs during a
// run; other items are named after theirs.
static QString currentActionOf(const QAction *item) {
    const QVariant action = item->property("action");
    return action.isValid() ? action.toString() : item->objectName();
}

void QVMainController::validateMenuItems() {
    if (!mainWindow) return;
    // Taken once for the whole pass, so that all items are judged by the same moment of the run.
    const QVItemValidationState state = itemValidationState();
    QList<QAction *> items = mainWindow->menuBar()->findChildren<QAction *>();
    // The Pause item may live in the toolbar alone; it is added only when the menu bar did not
    // already yield it.
    if (QAction *pause = pauseItem(); pause && !items.contains(pause)) items << pause;
    for (QAction *item : items) {
        const QString action = currentActionOf(item);
        // A name without a closing colon is not an action, so separators, submenus and the like
        // keep their state.
        if (!action.endsWith(QLatin1Char(':'))) continue;
        // A disabled item ignores its shortcut too, so shortcuts follow.
        item->setEnabled(validateItemAction(itemActionFor(action), state));
    }
}

void QVMainController::validateVisibleToolbarItems() {
    // The menus are validated along with the toolbar, so callers need just this one call after a
    // change of state.
    JTToolbarValidation::validateVisibleItems(mainWindow->toolbar());
    validateMenuItems();
}
