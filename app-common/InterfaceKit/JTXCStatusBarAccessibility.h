// What a screen reader sees of the status bar, through Qt's accessibility
// interfaces (registered with a factory, so queryAccessibleInterface finds
// them):
//
// - The bar is one StaticText element whose value is the message as plain
//   text. It has no children while no progress is shown; while progress is
//   shown its only child is the progress element. Hit testing answers the
//   progress element inside `progressIndicatorFrame`, else no child (in Qt
//   that means the bar itself).
// - The progress element stands for the bar (style 0) and the spinner
//   (style 1) alike. Qt has no busy-indicator role and no orientation, so
//   both styles report ProgressBar: style 1 sets the busy state and offers
//   no value interface (and no value text); style 0 offers the value
//   interface with the bar's value, minimum and maximum. The element has no
//   QObject of its own; it reads its owner on every query.
// - Nothing is settable: setting text or a value does nothing.
//
// Events the bar posts, and the macOS notification each stands for:
//
// | bar change                | event (for)                                       | notification                 |
// |---------------------------|---------------------------------------------------|------------------------------|
// | progress shown            | ObjectCreated (element)                           | Created                      |
// | progress hidden           | ObjectDestroyed (element)                         | UIElementDestroyed           |
// | style changed while shown | LocationChanged twice (element)                   | Moved, then Resized          |
// | value changed             | ValueChanged (element)                            | ValueChanged                 |
// | message set               | ValueChanged (bar)                                | ValueChanged                 |
#pragma once

#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QPointer>

class JTXCStatusBar;

class JTXCStatusBarAccessibility : public QAccessibleWidget {
  public:
    explicit JTXCStatusBarAccessibility(JTXCStatusBar *bar);

    // Registers the factory once per process.
    static void installFactory();

    int childCount() const override;
    QAccessibleInterface *child(int index) const override;
    int indexOfChild(const QAccessibleInterface *child) const override;
    QAccessibleInterface *childAt(int x, int y) const override;
    QString text(QAccessible::Text t) const override;
    void setText(QAccessible::Text, const QString &) override {}
    QAccessible::State state() const override;

  private:
    JTXCStatusBar *bar() const;
};

class JTXCStatusBarProgressIndicatorAccessibility : public QAccessibleInterface,
                                                    public QAccessibleValueInterface {
  public:
    explicit JTXCStatusBarProgressIndicatorAccessibility(JTXCStatusBar *owner) : owner_(owner) {}
    JTXCStatusBar *owner() const { return owner_; }

    bool isValid() const override { return !owner_.isNull(); }
    QObject *object() const override { return nullptr; }
    QWindow *window() const override;
    QAccessibleInterface *focusChild() const override { return nullptr; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QAccessibleInterface *parent() const override;
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QString text(QAccessible::Text t) const override;
    void setText(QAccessible::Text, const QString &) override {}
    QRect rect() const override;
    QAccessible::Role role() const override { return QAccessible::ProgressBar; }
    QAccessible::State state() const override;
    void *interface_cast(QAccessible::InterfaceType type) override;

    QVariant currentValue() const override;
    void setCurrentValue(const QVariant &) override {}
    QVariant maximumValue() const override;
    QVariant minimumValue() const override;
    QVariant minimumStepSize() const override { return QVariant(); }

  private:
    bool determinate() const;
    QPointer<JTXCStatusBar> owner_;
};
