/*
 * Shows a label's text as a link, and opens or copies the URL it stands for. Click and copy both
 * work the URL out from the current text, so a changed text needs no other update. One menu serves
 * all the fields, and menuTarget() holds the field it acts for.
 */
#include "JTMail/JTLinkField.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFontMetrics>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>

namespace {
// The field the shared menu was last opened for.
QPointer<JTLinkField> &menuTarget() {
    // The pointer turns null when the field is destroyed, so choosing Copy after that does
    // nothing.
    static QPointer<JTLinkField> target;
    return target;
}
} // namespace

JTLinkField::JTLinkField(const QString &text, QWidget *parent) : QLabel(text, parent) {
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::NoTextInteraction); // neither editable nor selectable
    setAlignment(Qt::AlignCenter);
    // Without tracking, move events arrive only while a button is held, and the hand would not
    // show on hovering.
    setMouseTracking(true);
    style();
}

QUrl JTLinkField::urlForText(const QString &text) {
    if (text.contains(QLatin1Char(':'))) return QUrl(text);
    if (text.contains(QLatin1Char('@'))) return QUrl(QStringLiteral("mailto:") + text);
    return QUrl(QStringLiteral("http://") + text);
}

void JTLinkField::style() {
    QFont font = QApplication::font(this);
    font.setUnderline(true);
    setFont(font);
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, Qt::blue);
    setPalette(palette);
}

QRect JTLinkField::textRect() const {
    // In a field 200 wide, text 50 wide starts at x = 75; wider text is cut to 200 and starts at
    // 0.
    const int width = qMin(fontMetrics().horizontalAdvance(text()), this->width());
    return QRect((this->width() - width) / 2, 0, width, height());
}

QMenu *JTLinkField::menu() {
    static QMenu *shared = [] {
        auto *m = new QMenu;
        QObject::connect(m->addAction(QStringLiteral("Copy")), &QAction::triggered, [] {
            if (JTLinkField *field = menuTarget()) field->copy();
        });
        return m;
    }();
    return shared;
}

void JTLinkField::copy() {
    auto *data = new QMimeData;
    data->setText(text());
    data->setUrls({url()});
    QApplication::clipboard()->setMimeData(data);
}

void JTLinkField::mousePressEvent(QMouseEvent *event) {
    if (event->button() == Qt::RightButton) {
        // Set before the menu opens, because popup() returns at once and Copy is triggered later.
        menuTarget() = this;
        menu()->popup(event->globalPosition().toPoint());
        event->accept();
        return;
    }
    if (event->button() != Qt::LeftButton) return QLabel::mousePressEvent(event);
    event->accept();
    // A click into an inactive window only brings that window forward.
    if (!window()->isActiveWindow()) {
        window()->activateWindow();
        return;
    }
    QDesktopServices::openUrl(url());
}

void JTLinkField::mouseMoveEvent(QMouseEvent *event) {
    if (textRect().contains(event->position().toPoint()))
        setCursor(Qt::PointingHandCursor);
    else
        unsetCursor();
    QLabel::mouseMoveEvent(event);
}

void JTLinkField::changeEvent(QEvent *event) {
    // A new application font or palette would drop the link's look.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange) {
        // style() sets off these events itself; the test keeps them from leading back into it once
        // underline and blue are both in place.
        if (!font().underline() || palette().color(QPalette::WindowText) != QColor(Qt::blue)) {
            QLabel::changeEvent(event);
            style();
            return;
        }
    }
    QLabel::changeEvent(event);
}
