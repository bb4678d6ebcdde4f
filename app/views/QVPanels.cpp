#include "app/views/QVPanels.h"

#include "JTApp/JTUserDefaults.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMouseEvent>

QVInfoPanel::QVInfoPanel(QWidget *parent) : JTPanel(parent) {
    QApplication::instance()->installEventFilter(this);
}

bool QVInfoPanel::eventFilter(QObject *watched, QEvent *event) {
    // A click anywhere in the panel ends the editing of the paths field
    // first, then goes on as usual.
    const QEvent::Type t = event->type();
    if ((t == QEvent::MouseButtonPress || t == QEvent::MouseButtonRelease) && filePathsView_ &&
        filePathsView_->hasFocus()) {
        auto *widget = qobject_cast<QWidget *>(watched);
        const auto *mouse = static_cast<QMouseEvent *>(event);
        if (widget && widget->window() == this &&
            (mouse->button() == Qt::LeftButton || mouse->button() == Qt::RightButton))
            filePathsView_->clearFocus();
    }
    return JTPanel::eventFilter(watched, event);
}

QVFilePathsPanel::QVFilePathsPanel(QWidget *parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setAttribute(Qt::WA_TranslucentBackground);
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
    dialog->open();
}

void QVSoundFileChooser::choseFile(const QString &path) {
    JTUserDefaults &defaults = JTUserDefaults::standardUserDefaults();
    defaults.setObjectForKey(path, QStringLiteral("soundToPlayWhenDone"));
    defaults.setBoolForKey(true, QStringLiteral("playSoundWhenDone"));
    if (resultField_) resultField_->setText(path);
}
