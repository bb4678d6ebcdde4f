/*
 * Holds the behaviour of the small panels and the sound file chooser. The information panel
 * watches events application-wide, while the paths panel watches just its anchor and the anchor's
 * window, and hides when either makes its position stale. The about panel hides itself on a click
 * or when it loses activation. The chooser runs a dialog without blocking and writes the result to
 * the user defaults.
 */
#include "app/views/QVPanels.h"

#include "JTApp/JTUserDefaults.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScreen>

QVInfoPanel::QVInfoPanel(QWidget *parent) : JTPanel(parent) {
    // Installed on the application, the filter sees events for other widgets too, so eventFilter()
    // checks the event type before anything else.
    QApplication::instance()->installEventFilter(this);
}

bool QVInfoPanel::eventFilter(QObject *watched, QEvent *event) {
    // A click anywhere in the panel ends the editing of the paths field
    // first, then goes on as usual.
    const QEvent::Type t = event->type();
    if ((t == QEvent::MouseButtonPress || t == QEvent::MouseButtonRelease) && filePathsView_ &&
        filePathsView_->hasFocus()) {
        // Mouse events also pass through window objects that are no widgets; for those the cast
        // gives null.
        auto *widget = qobject_cast<QWidget *>(watched);
        const auto *mouse = static_cast<QMouseEvent *>(event);
        // isAncestorOf() stops at window borders, so clicks in the floating paths panel do not
        // count although it is a child.
        if (widget && (widget == this || isAncestorOf(widget)) &&
            (mouse->button() == Qt::LeftButton || mouse->button() == Qt::RightButton))
            filePathsView_->clearFocus();
    }
    return JTPanel::eventFilter(watched, event);
}

QVFilePathsPanel::QVFilePathsPanel(QWidget *parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void QVFilePathsPanel::showBelow(QWidget *anchor, int height) {
    // A new anchor takes over the filters, so that the old one no longer reports here.
    if (anchor_ != anchor) {
        if (anchor_) anchor_->removeEventFilter(this);
        if (anchorWindow_) anchorWindow_->removeEventFilter(this);
        anchor_ = anchor;
        anchorWindow_ = anchor->window();
        anchor->installEventFilter(this);
        anchorWindow_->installEventFilter(this);
    }
    QRect frame(anchor->mapToGlobal(QPoint(0, anchor->height())), QSize(anchor->width(), height));
    if (const QScreen *screen = anchor->screen()) {
        const QRect room = screen->availableGeometry();
        // If the room ends at 1000 and a 20-pixel anchor at 900 gets a 200-pixel panel, that would
        // span 920 to 1119; it moves to end at 899, just above the anchor.
        if (frame.bottom() > room.bottom())
            frame.moveBottom(anchor->mapToGlobal(QPoint(0, 0)).y() - 1);
    }
    setGeometry(frame);
    show();
    raise();
}

bool QVFilePathsPanel::eventFilter(QObject *watched, QEvent *event) {
    // Left behind, the panel would point at nothing.
    const QEvent::Type t = event->type();
    // The position is worked out only in showBelow(), so the panel hides instead of following its
    // window.
    if (isVisible() && ((watched == anchor_ && t == QEvent::Hide) ||
                        (watched == anchorWindow_ &&
                         (t == QEvent::Move || t == QEvent::Resize || t == QEvent::Hide))))
        hide();
    return QWidget::eventFilter(watched, event);
}

void QVFilePathsPanel::hideEvent(QHideEvent *event) {
    QWidget::hideEvent(event);
    // Activation returns to the anchor's window unless another window of the application already
    // has it.
    const QWidget *active = QApplication::activeWindow();
    if (anchorWindow_ && anchorWindow_->isVisible() && (!active || active == this))
        anchorWindow_->activateWindow();
}

void QVFilePathsPanel::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Escape) {
        hide();
        return;
    }
    QWidget::keyPressEvent(event);
}

QVAboutPanel::QVAboutPanel(QWidget *parent) : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint) {
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowOpacity(1.0);
    setFocusPolicy(Qt::StrongFocus);
}

void QVAboutPanel::mousePressEvent(QMouseEvent *) {
    hide();
}

void QVAboutPanel::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    // The visibility check ignores the activation change that hiding itself brings.
    if (event->type() == QEvent::ActivationChange && isVisible() && !isActiveWindow()) hide();
}

QStringList QVSoundFileChooser::soundFileFilters() {
    return {QStringLiteral("Sounds (*.oga *.ogg *.wav *.flac *.mp3 *.aif *.aiff)"),
            QStringLiteral("All files (*)")};
}

void QVSoundFileChooser::chooseSoundFile() {
    const QString shown = resultField_ ? resultField_->text() : QString();
    const QString folder = QFileInfo(QDir::cleanPath(shown)).absolutePath();
    auto *dialog = new QFileDialog(prefPanel_, QString(), folder);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setNameFilters(soundFileFilters());
    dialog->setWindowModality(Qt::WindowModal);
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
                     [this](const QString &path) { choseFile(path); });
    // open() returns at once and the choice arrives later, so this chooser must outlive the
    // dialog, which deletes itself on closing.
    dialog->open();
}

void QVSoundFileChooser::choseFile(const QString &path) {
    JTUserDefaults &defaults = JTUserDefaults::standardUserDefaults();
    defaults.setObjectForKey(path, QStringLiteral("soundToPlayWhenDone"));
    // Choosing a file also switches the sound on.
    defaults.setBoolForKey(true, QStringLiteral("playSoundWhenDone"));
    if (resultField_) resultField_->setText(path);
}
