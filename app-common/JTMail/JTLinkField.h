// A text field that shows its text as a link (a web address, a mail address
// or any URL): blue and underlined, opened with a left click, copied from a
// right-click menu. The pointing hand shows over the text only.
#pragma once

#include <QLabel>
#include <QUrl>

class QMenu;

class JTLinkField : public QLabel {
    Q_OBJECT

  public:
    explicit JTLinkField(const QString &text = QString(), QWidget *parent = nullptr);

    // Text with ":" is a URL as it stands; else text with "@" is a mail
    // address; else a web address.
    static QUrl urlForText(const QString &text);
    QUrl url() const { return urlForText(text()); }

    // The menu all link fields share, with its one item "Copy".
    static QMenu *menu();
    // Puts the text (text/plain) and the URL (text/uri-list) on the clipboard.
    void copy();
    // Where the text is drawn: its width, centred in the field.
    QRect textRect() const;

  protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void changeEvent(QEvent *event) override;

  private:
    void style();
};
