/*
 * Runs a preference window whose toolbar buttons come from a data source and whose central widget
 * is the chosen pane's view. A button click goes to setSelectedPrefPane, which stores the choice
 * and either installs the view at once or shows the empty view while an animation resizes the
 * window. The view is then installed by resizeEvent or the animation's finished handler, whichever
 * comes first; both test animationTargetView_ and clear it, so it happens once. The window
 * geometry goes to the user defaults through saveFrame, which writes nothing while an animation
 * runs.
 */
#include "InterfaceKit/JTPreferencePanel.h"

#include "JTApp/JTException.h"
#include "JTApp/JTUserDefaults.h"

#include <QActionGroup>
#include <QGuiApplication>
#include <QPropertyAnimation>
#include <QScreen>
#include <QToolBar>

namespace {

const QString kSelectedPrefPane = QStringLiteral("selectedPrefPane");
const QString kFrameName = QStringLiteral("Preference Panel");
constexpr int kSwitchMilliseconds = 200;

// The size the pane's view asks for: its own while it is fixed or has no
// layout, else its layout's.
QSize paneSize(const QWidget *view) {
    // An equal minimum and maximum means a fixed size, so the current size is the answer whatever
    // the layout would ask for.
    if (view->minimumSize() == view->maximumSize() || !view->sizeHint().isValid())
        return view->size();
    return view->sizeHint();
}

} // namespace

std::shared_ptr<JTPreferencePane>
JTPreferencePane::preferencePaneWithIdentifier(const QString &identifier) {
    return std::make_shared<JTPreferencePane>(identifier);
}

bool JTPreferencePanel::isSpaceOrSeparator(const QString &identifier) {
    return identifier == QLatin1String(JTToolbarSeparatorItemIdentifier) ||
           identifier == QLatin1String(JTToolbarSpaceItemIdentifier) ||
           identifier == QLatin1String(JTToolbarFlexibleSpaceItemIdentifier);
}

JTPreferencePanel::JTPreferencePanel(JTPreferencePanelDataSource *dataSource, QWidget *parent)
    : QMainWindow(parent), dataSource_(dataSource), toolbar_(new QToolBar(this)),
      group_(new QActionGroup(this)), animation_(new QPropertyAnimation(this, "geometry", this)) {
    const QStringList identifiers = dataSource_->preferencePaneIdentifiers();
    // Thrown before emptyView_ is made: that widget has no parent, and the destructor does not run
    // when a constructor throws.
    if (identifiers.isEmpty())
        throw JTException(QStringLiteral("NSInvalidArgumentException"),
                          QStringLiteral("The preference panel has no panes"));
    emptyView_ = new QWidget;
    setWindowTitle(QCoreApplication::translate("JTPreferencePanel", "Preferences"));
    JTUserDefaults &defaults = JTUserDefaults::standardUserDefaults();

    // The toolbar: not customisable, one exclusive button per pane.
    toolbar_->setObjectName(QStringLiteral("prefPaneToolbar"));
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    toolbar_->setIconSize(QSize(32, 32));
    // Together with the disabled context menu this keeps the user from hiding the toolbar.
    toolbar_->toggleViewAction()->setEnabled(false);
    setContextMenuPolicy(Qt::NoContextMenu);
    addToolBar(Qt::TopToolBarArea, toolbar_);
    group_->setExclusive(true);
    buildToolbar();

    QString chosen = defaults.stringForKey(kSelectedPrefPane);
    // A stored pane that the data source no longer offers falls back to the first identifier.
    if (chosen.isEmpty() || !identifiers.contains(chosen)) chosen = identifiers.first();
    const std::shared_ptr<JTPreferencePane> pane = dataSource_->preferencePaneForIdentifier(chosen);
    if (pane && pane->view()) {
        // Needs the filled toolbar for its height hint. A 400x300 view under a toolbar 50 high
        // gives 400x350.
        resize(QSize(0, toolbar_->sizeHint().height()) + paneSize(pane->view()));
        shownPane_ = pane;
        setContentView(pane->view());
    } else {
        setContentView(emptyView_);
    }
    // Left null when there is no view, so that a later setSelectedPrefPane with the same
    // identifier is not dismissed as already selected.
    selectedPrefPane_ = pane && pane->view() ? chosen : QString();
    setSelectedItemIdentifier(chosen);

    // The saved frame, else the middle of the screen.
    const QRect saved = defaults.objectForKey(kFrameName).toRect();
    if (saved.isValid()) {
        setGeometry(saved);
    } else if (QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(), size());
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }

    // The last frame reached is the one the pane's view waits for.
    QObject::connect(animation_, &QPropertyAnimation::finished, this, [this] {
        // The resize can reach resizeEvent, which installs the view and clears
        // animationTargetView_; hence the second test below.
        if (animationTargetView_ && size() != animationTargetSize_) resize(animationTargetSize_);
        if (animationTargetView_) {
            setContentView(animationTargetView_);
            shownPane_ = targetPane_;
            animationTargetView_.clear();
            targetPane_.reset();
        }
        // The animation has stopped by now, so saveFrame writes the frame it skipped while
        // running.
        saveFrame();
    });
    settingUp_ = false;
}

JTPreferencePanel::~JTPreferencePanel() {
    animation_->stop();
    // Pane views belong to their panes.
    if (QWidget *view = takeCentralWidget(); view && view != emptyView_) view->setParent(nullptr);
    // Whether just taken out or sitting unused, it has no parent that would delete it.
    delete emptyView_;
}

void JTPreferencePanel::buildToolbar() {
    for (const QString &identifier : dataSource_->preferencePaneIdentifiers()) {
        if (identifier == QLatin1String(JTToolbarSeparatorItemIdentifier)) {
            toolbar_->addSeparator();
        } else if (identifier == QLatin1String(JTToolbarSpaceItemIdentifier)) {
            auto *space = new QWidget(toolbar_);
            space->setFixedWidth(16);
            toolbar_->addWidget(space);
        } else if (identifier == QLatin1String(JTToolbarFlexibleSpaceItemIdentifier)) {
            auto *space = new QWidget(toolbar_);
            space->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
            toolbar_->addWidget(space);
        } else if (const auto pane = dataSource_->preferencePaneForIdentifier(identifier)) {
            QAction *item = toolbar_->addAction(pane->icon(), pane->label());
            item->setObjectName(identifier);
            item->setData(identifier);
            item->setCheckable(true);
            group_->addAction(item);
            // Connected to triggered, not toggled, so setSelectedItemIdentifier can check a button
            // from code without starting another switch.
            QObject::connect(item, &QAction::triggered, this,
                             [this, identifier] { setSelectedPrefPane(identifier); });
        }
    }
}

QString JTPreferencePanel::selectedItemIdentifier() const {
    QAction *checked = group_->checkedAction();
    return checked ? checked->data().toString() : QString();
}

void JTPreferencePanel::setSelectedItemIdentifier(const QString &identifier) {
    for (QAction *item : group_->actions())
        if (item->data().toString() == identifier) return item->setChecked(true);
    if (QAction *checked = group_->checkedAction()) {
        // An exclusive group keeps one checked action unless told otherwise.
        group_->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
        checked->setChecked(false);
        group_->setExclusionPolicy(QActionGroup::ExclusionPolicy::Exclusive);
    }
}

void JTPreferencePanel::setContentView(QWidget *view) {
    if (centralWidget() == view) return;
    // setCentralWidget deletes the widget it replaces, so the old one is taken out first; pane
    // views and emptyView_ are used again.
    if (QWidget *old = takeCentralWidget()) old->hide();
    setCentralWidget(view);
    view->show();
}

void JTPreferencePanel::setSelectedPrefPane(const QString &identifier) {
    // A null identifier clears the selection: a running switch is dropped and the stored choice
    // removed, so a panel created afterwards starts from the first identifier.
    if (identifier.isNull()) {
        animation_->stop();
        animationTargetView_.clear();
        targetPane_.reset();
        shownPane_.reset();
        setContentView(emptyView_);
        selectedPrefPane_ = QString();
        JTUserDefaults::standardUserDefaults().removeObjectForKey(kSelectedPrefPane);
        setSelectedItemIdentifier(QString());
        return;
    }
    if (identifier == selectedPrefPane_) return;
    const std::shared_ptr<JTPreferencePane> pane =
        dataSource_->preferencePaneForIdentifier(identifier);
    QWidget *view = pane ? pane->view() : nullptr;
    JT_ASSERT(view, QStringLiteral("No preference view"));

    selectedPrefPane_ = identifier;
    JTUserDefaults::standardUserDefaults().setObjectForKey(identifier, kSelectedPrefPane);
    setSelectedItemIdentifier(identifier);

    // The top edge stays where it is; the window grows or shrinks below it.
    const QRect frame = geometry();
    const QSize target = QSize(0, toolbar_->sizeHint().height()) + paneSize(view);
    // With the size unchanged there is nothing to animate. An earlier switch still running is
    // dropped so that its target cannot replace this view.
    if (target == frame.size()) {
        animation_->stop();
        animationTargetView_.clear();
        targetPane_.reset();
        shownPane_ = pane;
        setContentView(view);
        return;
    }
    // Holds the pane, and through it the view, until the switch ends; shownPane_ does the same
    // once the view is installed.
    targetPane_ = pane;
    animationTargetView_ = view;
    animationTargetSize_ = target;
    setContentView(emptyView_);
    animation_->stop();
    animation_->setDuration(kSwitchMilliseconds);
    // The start is the geometry read above, so a switch begun during another continues from the
    // size reached so far.
    animation_->setStartValue(frame);
    animation_->setEndValue(QRect(frame.topLeft(), target));
    animation_->start();
}

void JTPreferencePanel::orderFrontPreferencePanel() {
    show();
    // show() does not bring forward a window that is already visible behind others, so it is
    // raised and activated too.
    raise();
    activateWindow();
}

void JTPreferencePanel::resizeEvent(QResizeEvent *event) {
    QMainWindow::resizeEvent(event);
    // Only the final frame of a switch installs the pane's view.
    if (animationTargetView_ && size() == animationTargetSize_) {
        setContentView(animationTargetView_);
        shownPane_ = targetPane_;
        animationTargetView_.clear();
        targetPane_.reset();
    }
    saveFrame();
}

void JTPreferencePanel::moveEvent(QMoveEvent *event) {
    QMainWindow::moveEvent(event);
    saveFrame();
}

void JTPreferencePanel::saveFrame() {
    // Without this test, sizes halfway between two panes would be stored.
    if (settingUp_ || animation_->state() == QAbstractAnimation::Running) return;
    // geometry() leaves out the window's frame, as setGeometry() in the constructor does, so the
    // two match when the window is restored.
    JTUserDefaults::standardUserDefaults().setObjectForKey(geometry(), kFrameName);
}
