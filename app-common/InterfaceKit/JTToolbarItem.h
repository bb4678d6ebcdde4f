// Toolbar items that carry a view of their own yet take part in the
// toolbar's validation: their target is asked whether the item is usable and
// the view is enabled or disabled with the answer.
//
// A target answers through JTToolbarItemTarget; each question may go
// unanswered (an absent answer), as a target that does not implement it.
#pragma once

#include <QString>
#include <QWidgetAction>

#include <functional>
#include <optional>

class QToolBar;
class JTToolbarItemBase;

class JTToolbarItemTarget {
  public:
    virtual ~JTToolbarItemTarget() = default;
    // Absent: the target does not answer this question.
    virtual std::optional<bool> validateUserInterfaceItem(const JTToolbarItemBase &) {
        return std::nullopt;
    }
    virtual std::optional<bool> validateToolbarItem(const JTToolbarItemBase &) {
        return std::nullopt;
    }
};

// What both items share: an identifier, a view (the action's widget), a
// target that is not owned and an action run when the item is used.
class JTToolbarItemBase : public QWidgetAction {
  public:
    using Action = std::function<void(JTToolbarItemBase &)>;

    JTToolbarItemBase(const QString &identifier, QObject *parent = nullptr);

    const QString &itemIdentifier() const { return identifier_; }
    // The view is owned by the item until a toolbar shows it.
    QWidget *view() const { return defaultWidget(); }
    void setView(QWidget *view) { setDefaultWidget(view); }
    JTToolbarItemTarget *target() const { return target_; }
    void setTarget(JTToolbarItemTarget *target) { target_ = target; }
    const Action &itemAction() const { return action_; }
    void setItemAction(Action action) { action_ = std::move(action); }
    // Runs the action when there is one.
    void perform();

    virtual void validate() = 0;

  protected:
    // What a plain toolbar item does: its view follows the item's own
    // enabled state.
    void defaultValidate();

  private:
    QString identifier_;
    JTToolbarItemTarget *target_ = nullptr;
    Action action_;
};

// An item whose view is a control (a button, say). With an action, a target
// and a control as view, the target's validateUserInterfaceItem answer
// decides, else its validateToolbarItem answer, else the control is
// disabled; in any other case the plain validation runs.
class JTToolbarItem : public JTToolbarItemBase {
  public:
    using JTToolbarItemBase::JTToolbarItemBase;
    void validate() override;
    // Buttons, combo boxes, sliders, spin boxes and line edits.
    static bool isControl(const QWidget *view);
};

// An item with any view: the view is enabled with the target's
// validateToolbarItem answer (false without a target or an answer).
class JTToolbarItemWithViewAndNormalValidation : public JTToolbarItemBase {
  public:
    using JTToolbarItemBase::JTToolbarItemBase;
    void validate() override;
};

namespace JTToolbarValidation {

// Validates every item of the toolbar, as the toolbar does periodically.
void validateVisibleItems(QToolBar *toolbar);

} // namespace JTToolbarValidation
