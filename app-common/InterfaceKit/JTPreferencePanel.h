// The preference window: a toolbar with one exclusive button per pane and,
// below it, the chosen pane's view. The panel does not know its panes: its
// data source lists their identifiers (toolbar separators and spaces among
// them) and makes the pane of each. Switching to a pane of another size
// animates the window's frame with its top edge kept, shows an empty view
// while the frame moves and installs the pane's view when the frame has
// reached its final size. The chosen pane is kept in the user default
// "selectedPrefPane" and the window's frame under "Preference Panel".
#pragma once

#include "InterfaceKit/JTPreferencePane.h"

#include <QMainWindow>
#include <QPointer>
#include <QStringList>

#include <memory>

class QActionGroup;
class QPropertyAnimation;
class QToolBar;

// Identifiers the toolbar shows as a separator, a fixed space and a space
// that takes what room is left; they never name a pane.
inline const char *const JTToolbarSeparatorItemIdentifier = "JTToolbarSeparatorItem";
inline const char *const JTToolbarSpaceItemIdentifier = "JTToolbarSpaceItem";
inline const char *const JTToolbarFlexibleSpaceItemIdentifier = "JTToolbarFlexibleSpaceItem";

class JTPreferencePanelDataSource {
  public:
    virtual ~JTPreferencePanelDataSource() = default;
    // In toolbar order; never empty.
    virtual QStringList preferencePaneIdentifiers() = 0;
    // None for an identifier the source does not know.
    virtual std::shared_ptr<JTPreferencePane> preferencePaneForIdentifier(const QString &) = 0;
};

class JTPreferencePanel : public QMainWindow {
  public:
    // The data source is not owned and must outlive the panel. Set-up runs
    // at once: an empty list of identifiers is refused with an exception.
    explicit JTPreferencePanel(JTPreferencePanelDataSource *dataSource, QWidget *parent = nullptr);
    ~JTPreferencePanel() override;

    const QString &selectedPrefPane() const { return selectedPrefPane_; }
    // A null identifier shows nothing and forgets the choice. An identifier
    // whose pane has no view breaks the panel's own invariant: it raises
    // JTAssertionFailure "No preference view" and changes nothing.
    void setSelectedPrefPane(const QString &identifier);
    // The pane named by the sender's text.
    void takeSelectedPrefPaneFrom(const QString &stringValue) { setSelectedPrefPane(stringValue); }
    void orderFrontPreferencePanel();

    QToolBar *toolbar() const { return toolbar_; }
    // The toolbar's checked pane identifier; empty with none.
    QString selectedItemIdentifier() const;
    QWidget *emptyView() const { return emptyView_; }
    bool isSwitching() const { return !animationTargetView_.isNull(); }
    static bool isSpaceOrSeparator(const QString &identifier);

  protected:
    void resizeEvent(QResizeEvent *event) override;
    void moveEvent(QMoveEvent *event) override;

  private:
    void buildToolbar();
    void setContentView(QWidget *view);
    void setSelectedItemIdentifier(const QString &identifier);
    void saveFrame();

    JTPreferencePanelDataSource *dataSource_;
    QToolBar *toolbar_;
    QActionGroup *group_;
    QWidget *emptyView_ = nullptr;
    QString selectedPrefPane_;
    std::shared_ptr<JTPreferencePane> shownPane_;
    std::shared_ptr<JTPreferencePane> targetPane_;
    QPointer<QWidget> animationTargetView_;
    QSize animationTargetSize_;
    QPropertyAnimation *animation_;
    bool settingUp_ = true;
};
