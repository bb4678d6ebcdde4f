// One pane of the preference window: the toolbar button's icon and label
// and the content view, under an identifier fixed at creation. The pane
// shares its view with whoever made it (an engine keeps its own for its
// lifetime); the preference window shows it but never deletes it.
#pragma once

#include <QIcon>
#include <QString>

#include <memory>

class QWidget;

class JTPreferencePane {
  public:
    static std::shared_ptr<JTPreferencePane>
    preferencePaneWithIdentifier(const QString &identifier);
    explicit JTPreferencePane(const QString &identifier) : identifier_(identifier) {}

    const QString &paneIdentifier() const { return identifier_; }
    const QString &label() const { return label_; }
    void setLabel(const QString &label) { label_ = label; }
    const QIcon &icon() const { return icon_; }
    void setIcon(const QIcon &icon) { icon_ = icon; }
    QWidget *view() const { return view_.get(); }
    const std::shared_ptr<QWidget> &sharedView() const { return view_; }
    void setView(std::shared_ptr<QWidget> view) { view_ = std::move(view); }

  private:
    QIcon icon_;
    QString label_;
    std::shared_ptr<QWidget> view_;
    const QString identifier_;
};
