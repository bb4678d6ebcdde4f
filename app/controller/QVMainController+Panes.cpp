// Window panes: the volume list, the main area, the information pane and
// the log in their two split views, shown and hidden from the View menu and
// the toolbar's segments, saved under "paneInfo"; the preference window's
// panes, the update check's controls and the About panel.
#include "app/controller/QVMainController.h"
#include "app/controller/QVMainControllerShared.h"

#include "InterfaceKit/JTPreferencePanel.h"
#include "JTApp/JTBundle.h"
#include "JTApp/JTUserDefaults.h"
#include "JTMail/JTMailClient.h"
#include "JTUpdate/JTUpdater.h"
#include "app/controller/QVPaneLayout.h"
#include "app/style/QVStyleKit.h"
#include "app/views/QVBackgroundViews.h"
#include "app/views/QVMainWindow.h"
#include "app/views/QVPanels.h"
#include "app/views/QVPreferenceViews.h"
#include "app/views/QVSegmentedControl.h"
#include "app/views/QVSplitView.h"
#include "engine/engines/QVDefragEngine.h"
#include "engine/prefpanes/QVEnginePreferencePanes.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTabWidget>
#include <QVBoxLayout>

#include <cmath>

namespace {

using qvmain::defaults;

// Keeps the panes' visibility and lengths in step between the two splitters, the saved preference,
// the menu titles and the toolbar's segments. horizLengths_ and vertLengths_ are the shared state:
// a layout hands them to QVPaneLayout and writes back only what belongs to shown panes, so a
// hidden pane keeps its length for its return. User changes end in updating the button, saving and
// retitling the menu items, but nothing is saved before restorePaneConfiguration has finished. The
// preference window and the About panel are built on first use and kept; the updater reports back
// through a delegate that forwards to the controller.
const QString kPaneInfo = QStringLiteral("paneInfo");

// The panes are known by their place in the splitters: volume list, main area and information pane
// from left to right, main area above log. The same indexes serve horizLengths_ and vertLengths_,
// so a pane inserted in between would shift both.
QWidget *volumeListPane(QSplitter *h) {
    return h->widget(0);
}
QWidget *infoPane(QSplitter *h) {
    return h->widget(2);
}
QWidget *logPaneOf(QSplitter *v) {
    return v->widget(1);
}

// The preference window asks the controller through this.
class PreferenceSource : public JTPreferencePanelDataSource {
  public:
    explicit PreferenceSource(QVMainController *c) : c_(c) {}
    QStringList preferencePaneIdentifiers() override { return c_->preferencePaneIdentifiers(); }
    std::shared_ptr<JTPreferencePane> preferencePaneForIdentifier(const QString &id) override {
        return c_->preferencePaneForIdentifier(id);
    }

  private:
    // Not owned; the controller itself holds this object in preferenceSource_.
    QVMainController *c_;
};

// Passes the updater's calls on to the controller. It is made at the first checkForUpdates and
// held in updaterDelegate_, because the updater is given only a raw pointer.
class UpdaterDelegate : public JTUpdaterDelegate {
  public:
    explicit UpdaterDelegate(QVMainController *c) : c_(c) {}
    QWidget *updaterWindowForAlert(JTUpdater *) override { return c_->updaterWindowForAlert(); }
    void updaterWillCheckForUpdates(JTUpdater *) override { c_->updaterWillCheckForUpdates(); }
    void updaterDidCheckForUpdates(JTUpdater *) override { c_->updaterDidCheckForUpdates(); }
    // "Check for Updates…" is enabled only while the updater is idle; its
    // shortcut follows the item, so the item follows every change of state.
    void updaterDidChangeState(JTUpdater *) override { c_->validateMenuItems(); }

  private:
    QVMainController *c_;
};

// The bundle's picture of that name, else the platform's nearest one.
QIcon paneIcon(const QString &name) {
    const QString path = JTBundle::mainBundle().pathForResourceOfType(name, QStringLiteral("png"));
    if (!path.isEmpty()) return QIcon(path);
    const std::pair<const char *, QStyle::StandardPixmap> fallbacks[] = {
        {"GeneralPrefPaneIcon", QStyle::SP_ComputerIcon},
        {"SafetyPrefPaneIcon", QStyle::SP_MessageBoxWarning},
        {"UpdatePrefPaneIcon", QStyle::SP_BrowserReload},
        {"EmailPrefPaneIcon", QStyle::SP_DirHomeIcon},
        {"DeleteFilesPrefPaneIcon", QStyle::SP_TrashIcon}};
    for (const auto &[n, pixmap] : fallbacks)
        if (name == QLatin1String(n)) return QApplication::style()->standardIcon(pixmap);
    // A name with neither a picture nor a fallback gets a null icon.
    return {};
}

QString infoString(const char *key) {
    return JTBundle::mainBundle().objectForInfoDictionaryKey(QLatin1String(key)).toString();
}

} // namespace

// ---- Layout ----

void QVMainController::layOutHorizontalSplitView(bool resizing) {
    QSplitter *h = horizSplitView;
    // Until it is shown the splitter has no dependable width to compute from, so the wanted
    // lengths go in unchanged. A call made for a resize skips this test and always computes.
    if (!resizing && !h->isVisible()) return h->setSizes(horizLengths_);
    const double t = h->handleWidth();
    const QVPaneLayout::Horizontal frames =
        QVPaneLayout::layOutHorizontally(h->width(), t, horizLengths_[0], horizLengths_[2],
                                         volumeListPane(h)->isHidden(), infoPane(h)->isHidden());
    // A hidden pane's computed width is not stored. With a list 200 wide, hiding it leaves 200
    // here, and that is the width asked for when it is shown again.
    if (!volumeListPane(h)->isHidden()) horizLengths_[0] = int(frames.volumeListWidth);
    horizLengths_[1] = int(frames.mainWidth);
    if (!infoPane(h)->isHidden()) horizLengths_[2] = int(frames.infoWidth);
    h->setSizes(horizLengths_);
}

void QVMainController::layOutVerticalSplitView(bool resizing) {
    QSplitter *v = vertSplitView;
    if (!resizing && !v->isVisible()) return v->setSizes(vertLengths_);
    // Only the log's height is put in as a wish; the main area's height comes out of the
    // computation.
    const QVPaneLayout::Vertical frames = QVPaneLayout::layOutVertically(
        v->height(), v->handleWidth(), vertLengths_[1], logPaneOf(v)->isHidden());
    vertLengths_[0] = int(frames.mainHeight);
    if (!logPaneOf(v)->isHidden()) vertLengths_[1] = int(frames.logHeight);
    v->setSizes(vertLengths_);
}

void QVMainController::constrainDivider(QSplitter *view, int divider, int position) {
    // The splitter has moved the divider already; take the lengths of the
    // shown panes from it, then move the divider back within its limits.
    const QList<int> now = view->sizes();
    QList<int> &lengths = view == horizSplitView ? horizLengths_ : vertLengths_;
    // QSplitter reports 0 for a hidden pane; copying that would wipe the length kept for its
    // return.
    for (int i = 0; i < now.size() && i < lengths.size(); ++i)
        if (!view->widget(i)->isHidden()) lengths[i] = now[i];
    const int t = view->handleWidth();
    if (view == horizSplitView) {
        const double W = view->width();
        // For the limits a hidden pane counts as 0 wide, although its remembered length stays in
        // the list.
        const double w0 = volumeListPane(view)->isHidden() ? 0 : lengths[0];
        const double w2 = infoPane(view)->isHidden() ? 0 : lengths[2];
        const QVPaneLayout::DividerLimits limits =
            QVPaneLayout::horizontalDividerLimits(divider, W, t, w0, w2);
        const int wanted = int(std::lround(limits.clamp(position)));
        // A position already within its limits needs no second setSizes; the lengths taken over
        // above are then right as they stand.
        if (wanted != position) {
            if (divider == 0) {
                // Moving the left divider leaves the information pane alone and gives the main
                // area the rest. With W 1000, handles of 5, wanted 150 and w2 200, the main area
                // gets 1000 - 10 - 150 - 200 = 640.
                lengths[0] = wanted;
                lengths[1] = int(W) - 2 * t - wanted - int(w2);
            } else {
                // A position is the divider's left edge, so the information pane begins one handle
                // further on. With W 1000, handles of 5 and wanted 700 it gets 295; a list of 200
                // leaves the main area 1000 - 10 - 200 - 295 = 495, and 200 + 5 + 495 is 700
                // again.
                lengths[2] = int(W) - wanted - t;
                lengths[1] = int(W) - 2 * t - int(w0) - lengths[2];
            }
            view->setSizes(lengths);
        }
    } else if (view == vertSplitView) {
        const double H = view->height();
        const int wanted = int(std::lround(QVPaneLayout::verticalDividerLimits(H).clamp(position)));
        if (wanted != position) {
            lengths[0] = wanted;
            // The log takes what is left under the divider: a height of 600, a handle of 5 and
            // wanted 400 give 195.
            lengths[1] = int(H) - t - wanted;
            view->setSizes(lengths);
        }
    }
    // Runs even if the divider was not moved back, so that an ordinary drag is saved too.
    splitViewDidResizeSubviews();
}

// The common end of a drag, a resize and a toggle. The lengths and hidden flags must be final by
// now, since all three calls read them.
void QVMainController::splitViewDidResizeSubviews() {
    updateShowHideButton();
    savePaneConfiguration();
    updateShowHideMenuItems();
}

// ---- Showing and hiding ----

void QVMainController::toggleShowHideVolumes() {
    QWidget *pane = volumeListPane(horizSplitView);
    // The flag is turned before the layout, which reads it to share out the width.
    pane->setHidden(!pane->isHidden());
    layOutHorizontalSplitView();
    splitViewDidResizeSubviews();
}

void QVMainController::toggleInfo() {
    QWidget *pane = infoPane(horizSplitView);
    pane->setHidden(!pane->isHidden());
    layOutHorizontalSplitView();
    splitViewDidResizeSubviews();
}

void QVMainController::toggleLog() {
    QWidget *pane = logPaneOf(vertSplitView);
    pane->setHidden(!pane->isHidden());
    layOutVerticalSplitView();
    splitViewDidResizeSubviews();
}

void QVMainController::setLogPaneIsVisible(bool visible) {
    // The layout is redone only on a real change, but the button, the saved state and the menu
    // titles are brought up to date either way.
    if (visible != logPaneIsVisible()) {
        logPaneOf(vertSplitView)->setHidden(!visible);
        layOutVerticalSplitView();
    }
    updateShowHideButton();
    savePaneConfiguration();
    updateShowHideMenuItems();
}

bool QVMainController::logPaneIsVisible() const {
    // isHidden tells the pane's own flag. isVisible would also be false while the window is
    // closed, and would then record a shown log as hidden.
    return !logPaneOf(vertSplitView)->isHidden();
}

// Here the control leads and the panes follow: segments 0, 1 and 2 stand for volume list, log and
// information pane. All three flags are set before either splitter is laid out, and
// splitViewDidResizeSubviews then writes the same state back to the control.
void QVMainController::showHideViewPane() {
    QVSegmentedControl *control = showHideViewControl;
    volumeListPane(horizSplitView)->setHidden(!control->isSelectedForSegment(0));
    logPaneOf(vertSplitView)->setHidden(!control->isSelectedForSegment(1));
    infoPane(horizSplitView)->setHidden(!control->isSelectedForSegment(2));
    layOutHorizontalSplitView();
    layOutVerticalSplitView();
    splitViewDidResizeSubviews();
}

void QVMainController::updateShowHideButton() {
    QVSegmentedControl *control = showHideViewControl;
    // The toolbar's control may not exist; the panes work without it.
    if (!control) return;
    const QColor highlight = mainWindow->palette().color(QPalette::Highlight);
    const bool shown[] = {!volumeListPane(horizSplitView)->isHidden(), logPaneIsVisible(),
                          !infoPane(horizSplitView)->isHidden()};
    using Glyph = QIcon (*)(const QColor &, bool, bool);
    // Left, bottom, right: the same order as the segments in showHideViewPane and the flags in
    // "shown". The loop pairs the three by index, so they must be changed together.
    const Glyph glyphs[] = {QVStyleKit::imageOfLeftSidebarWithSystemHighlightColor,
                            QVStyleKit::imageOfBottomBarWithSystemHighlightColor,
                            QVStyleKit::imageOfRightSidebarWithSystemHighlightColor};
    for (int i = 0; i < 3; ++i) {
        control->setSelectedForSegment(shown[i], i);
        control->setImageForSegment(glyphs[i](highlight, false, shown[i]), i);
    }
}

void QVMainController::updateShowHideMenuItems() {
    auto title = [](QAction *item, bool collapsed, const char *show, const char *hide) {
        // The title names what a click will do, so a collapsed pane reads "Show". A missing item
        // is passed over.
        if (item) item->setText(QLatin1String(collapsed ? show : hide));
    };
    title(showVolumesMenuItem, volumeListPane(horizSplitView)->isHidden(), "Show Volumes",
          "Hide Volumes");
    title(showInfoPanelMenuItem, infoPane(horizSplitView)->isHidden(), "Show Info Pane",
          "Hide Info Pane");
    title(showLogMenuItem, !logPaneIsVisible(), "Show Messages", "Hide Messages");
}

// ---- Saving and restoring ----

void QVMainController::savePaneConfiguration() {
    // Resizes that arrive while the window is being set up would otherwise overwrite the stored
    // layout with starting values.
    if (!haveRestoredSplitPositions) return;
    QVPaneLayout::PaneInfo info;
    // One bit for each pane that can be hidden. The lengths below are saved for hidden panes as
    // well, so they come back at their old size after a restart.
    info.visibility =
        (volumeListPane(horizSplitView)->isHidden() ? 0 : QVPaneLayout::kVolumeListShown) |
        (logPaneIsVisible() ? QVPaneLayout::kLogShown : 0) |
        (infoPane(horizSplitView)->isHidden() ? 0 : QVPaneLayout::kInfoShown);
    info.horizontal = std::array<double, 3>{double(horizLengths_[0]), double(horizLengths_[1]),
                                            double(horizLengths_[2])};
    info.vertical = std::array<double, 2>{double(vertLengths_[0]), double(vertLengths_[1])};
    defaults().setObjectForKey(QVPaneLayout::variantFromPaneInfo(info), kPaneInfo);
}

void QVMainController::restorePaneConfiguration() {
    // A plain QSplitter fails the cast and gets no callbacks. They may already fire during the
    // restore below, but savePaneConfiguration holds back until the flag at the end is set.
    if (auto *h = dynamic_cast<QVSplitView *>(horizSplitView)) {
        h->resizeSubviews = [this] {
            layOutHorizontalSplitView(true);
            splitViewDidResizeSubviews();
        };
        h->dividerMoved = [this](int divider, int position) {
            constrainDivider(horizSplitView, divider, position);
        };
    }
    if (auto *v = dynamic_cast<QVSplitView *>(vertSplitView)) {
        v->resizeSubviews = [this] {
            layOutVerticalSplitView(true);
            splitViewDidResizeSubviews();
        };
        v->dividerMoved = [this](int divider, int position) {
            constrainDivider(vertSplitView, divider, position);
        };
    }

    // With nothing stored, or nothing that can be read as pane information, the defaults of
    // PaneInfo decide what is shown.
    const QVPaneLayout::PaneInfo info =
        QVPaneLayout::paneInfoFromVariant(defaults().objectForKey(kPaneInfo))
            .value_or(QVPaneLayout::PaneInfo{});
    // Visibility comes before the lengths, because the layouts below ask which panes are hidden.
    volumeListPane(horizSplitView)->setHidden(!(info.visibility & QVPaneLayout::kVolumeListShown));
    logPaneOf(vertSplitView)->setHidden(!(info.visibility & QVPaneLayout::kLogShown));
    infoPane(horizSplitView)->setHidden(!(info.visibility & QVPaneLayout::kInfoShown));
    // Without stored lengths the present ones stay and no layout is made here.
    if (info.horizontal) {
        for (int i = 0; i < 3; ++i)
            horizLengths_[i] =
                int(std::lround(QVPaneLayout::restoredLength((*info.horizontal)[size_t(i)])));
        layOutHorizontalSplitView();
    }
    if (info.vertical) {
        for (int i = 0; i < 2; ++i)
            vertLengths_[i] =
                int(std::lround(QVPaneLayout::restoredLength((*info.vertical)[size_t(i)])));
        layOutVerticalSplitView();
    }
    // Set last, so that a half-restored state is not saved.
    haveRestoredSplitPositions = true;
    updateShowHideMenuItems();
}

// ---- Preferences ----

QStringList QVMainController::preferencePaneIdentifiers() {
    QStringList ids{QStringLiteral("General"), QStringLiteral("Safety")};
    // In kiosk mode the mail and update panes are not listed.
    if (!kioskMode()) ids << QStringLiteral("Email") << QStringLiteral("Updates");
    ids << QStringLiteral("Delete Files") << QLatin1String(JTToolbarSeparatorItemIdentifier);
    // An engine's pane carries the engine's name in its identifier, which
    // preferencePaneForIdentifier takes apart again. The two must agree on the form
    // "PrefPane{name}".
    for (const QVDefragEngineRegistration &engine :
         QVDefragEngine::engines().value_or(std::vector<QVDefragEngineRegistration>{}))
        if (engine.instance && engine.instance->hasPreferencePane())
            ids << QStringLiteral("PrefPane{%1}").arg(engine.instance->name());
    return ids;
}

std::shared_ptr<JTPreferencePane>
QVMainController::preferencePaneForIdentifier(const QString &identifier) {
    struct Own {
        const char *identifier, *icon, *label;
        // A pointer to the member and not its value: the view is read when the pane is asked for.
        // orderFrontPreferencePanel fills these members before it makes the panel.
        std::shared_ptr<QWidget> QVMainController::*view;
    };
    const Own own[] = {
        {"General", "GeneralPrefPaneIcon", "General", &QVMainController::generalPrefPaneView},
        {"Safety", "SafetyPrefPaneIcon", "Safety", &QVMainController::safetyPrefPaneView},
        {"Updates", "UpdatePrefPaneIcon", "Updates", &QVMainController::updatePrefPaneView},
        {"Email", "EmailPrefPaneIcon", "E-mail", &QVMainController::mailPrefPaneView},
        {"Delete Files", "DeleteFilesPrefPaneIcon", "Files to Delete",
         &QVMainController::filesToDeletePrefPaneView},
    };
    for (const Own &o : own) {
        if (identifier != QLatin1String(o.identifier)) continue;
        auto pane = JTPreferencePane::preferencePaneWithIdentifier(identifier);
        pane->setIcon(paneIcon(QLatin1String(o.icon)));
        pane->setLabel(QLatin1String(o.label));
        pane->setView(this->*o.view);
        return pane;
    }
    if (identifier.startsWith(QLatin1String("PrefPane{")) &&
        identifier.endsWith(QLatin1Char('}'))) {
        // "PrefPane{" is 9 characters long, 10 with the closing brace. "PrefPane{Fast}" has 14, so
        // 4 are taken from index 9: "Fast".
        const QString name = identifier.mid(9, identifier.size() - 10);
        for (const QVDefragEngineRegistration &engine :
             QVDefragEngine::engines().value_or(std::vector<QVDefragEngineRegistration>{}))
            if (engine.instance && engine.instance->hasPreferencePane() &&
                engine.instance->name() == name)
                return engine.instance->preferencePaneWithIdentifier(identifier);
    }
    // Reached for an unknown identifier and for an engine that is not registered or has no pane.
    return nullptr;
}

void QVMainController::orderFrontPreferencePanel() {
    if (!preferencePanel) {
        QVPreferenceHooks hooks;
        hooks.temperaturePreferenceChanged = [this](int tag) { temperaturePreferenceChanged(tag); };
        hooks.mutableFilesToDelete = [this] { return mutableFilesToDelete(); };
        hooks.resetFilesToDelete = [this] { resetFilesToDelete(); };
        // The views and their controls are made together, before the panel that asks for them.
        // Until then checkForUpdatesButton and its neighbours are unset, which the updater methods
        // below test for.
        QVPreferenceViews views = QVPreferenceViews::make(hooks);
        generalPrefPaneView = views.general;
        safetyPrefPaneView = views.safety;
        mailPrefPaneView = views.mail;
        updatePrefPaneView = views.updates;
        filesToDeletePrefPaneView = views.filesToDelete;
        mailClientPopUp = views.mailClientPopUp;
        checkForUpdatesButton = views.checkForUpdatesButton;
        lastCheckDate = views.lastCheckDate;
        checkingProgressBar = views.checkingProgressBar;
        QObject::connect(checkForUpdatesButton, &QPushButton::clicked, this,
                         [this] { checkForUpdates(checkForUpdatesButton); });

        const std::shared_ptr<JTMailClient> chosen = JTMailClient::defaultClient();
        for (const std::shared_ptr<JTMailClient> &client : JTMailClient::installedClients()) {
            if (!client->applicationIsInstalled()) continue;
            const QIcon icon = QIcon::fromTheme(client->applicationIcon());
            // The application name travels as the item's data; selectMailClient stores that and
            // not the displayed name.
            mailClientPopUp->addItem(icon.pixmap(16, 16), client->displayName(),
                                     client->applicationName());
            // The item just added is the last one, so its index is the count less one.
            if (chosen && chosen->applicationName() == client->applicationName())
                mailClientPopUp->setCurrentIndex(mailClientPopUp->count() - 1);
        }
        // "activated" is sent only for a choice made by the user, so the setCurrentIndex above
        // does not write the preference.
        QObject::connect(mailClientPopUp, &QComboBox::activated, this,
                         [this] { selectMailClient(); });

        QVInstallEnginePreferencePanes();
        // The panel gets a raw pointer, so the member has to keep the source alive for as long as
        // the panel uses it.
        preferenceSource_ = std::make_shared<PreferenceSource>(this);
        preferencePanel = new JTPreferencePanel(preferenceSource_.get(), mainWindow);
        // Having mainWindow as its parent would otherwise make the panel a part of that window;
        // the flag makes it a window of its own.
        preferencePanel->setWindowFlag(Qt::Window);
    }
    preferencePanel->orderFrontPreferencePanel();
}

void QVMainController::selectMailClient() {
    // An index below 0 means that nothing is selected, as with an empty list; the stored choice is
    // then left alone.
    if (!mailClientPopUp || mailClientPopUp->currentIndex() < 0) return;
    defaults().setObjectForKey(mailClientPopUp->currentData().toString(),
                               QStringLiteral("mailClientAppName"));
}

// ---- Updates ----

void QVMainController::checkForUpdates(QWidget *sender) {
    // Remembered for updaterWindowForAlert. It is true only if the sender sits in the preference
    // window; a null sender gives false.
    updateFromPrefPanel = sender && preferencePanel && sender->window() == preferencePanel;
    if (!updater) return;
    // Made once, and set before the check begins so that the call announcing its start already
    // arrives.
    if (!updaterDelegate_) {
        updaterDelegate_ = std::make_shared<UpdaterDelegate>(this);
        updater->setDelegate(updaterDelegate_.get());
    }
    updater->checkForUpdates();
}

void QVMainController::updaterWillCheckForUpdates() {
    // The button is null until the preference window has been built, and a check can be started
    // before that. The label and the progress bar are set along with the button, so one test
    // covers all three.
    if (!checkForUpdatesButton) return;
    checkForUpdatesButton->setEnabled(false);
    lastCheckDate->hide();
    checkingProgressBar->show();
}

void QVMainController::updaterDidCheckForUpdates() {
    if (!checkForUpdatesButton) return;
    // Undoes each step of updaterWillCheckForUpdates; a change to one of them needs its
    // counterpart in the other.
    checkForUpdatesButton->setEnabled(true);
    lastCheckDate->show();
    checkingProgressBar->hide();
}

QWidget *QVMainController::updaterWindowForAlert() {
    // If the preference window was closed while the check was running, the answer is null, as for
    // a check started elsewhere.
    if (updateFromPrefPanel && preferencePanel && preferencePanel->isVisible())
        return preferencePanel;
    return nullptr;
}

// ---- About ----

void QVMainController::orderFrontAboutPanel() {
    if (!aboutPanel) {
        aboutPanel = new QVAboutPanel(mainWindow);
        auto *layout = new QVBoxLayout(aboutPanel);
        layout->setContentsMargins(0, 0, 0, 0);
        auto *background = new JTGradientBackgroundView(aboutPanel);
        layout->addWidget(background);
        auto *inner = new QVBoxLayout(background);
        auto *logo = new QVLogoView(background);
        logo->setFixedSize(96, 96);
        inner->addWidget(logo, 0, Qt::AlignHCenter);
        auto *name = new QLabel(QStringLiteral("Korvane"), background);
        QFont big = name->font();
        // Scales the system's label font, so 10 points become 16, and keeps step with the user's
        // font size.
        big.setPointSizeF(big.pointSizeF() * 1.6);
        big.setBold(true);
        name->setFont(big);
        inner->addWidget(name, 0, Qt::AlignHCenter);
        aboutVersion = new QLabel(background);
        inner->addWidget(aboutVersion, 0, Qt::AlignHCenter);
        aboutPanel->resize(280, 210);
    }
    aboutVersion->setText(QStringLiteral("%1 (%2)").arg(infoString("CFBundleShortVersionString"),
                                                        infoString("CFBundleVersion")));
    // Centred over the main window's screen.
    const QRect screen =
        mainWindow->screen() ? mainWindow->screen()->availableGeometry() : QRect(0, 0, 1024, 768);
    // Subtracting the panel's own middle turns the screen's centre into a top left corner. A 280
    // by 210 panel has its centre at (139, 104); on the fallback screen, centred at (511, 383), it
    // goes to (372, 279).
    aboutPanel->move(screen.center() - aboutPanel->rect().center());
    aboutPanel->show();
    aboutPanel->raise();
    aboutPanel->activateWindow();
}
