/*
 * Drives a crash report from the form to its outcome. Construction picks the product and registers
 * the controller as delegate of the shared bug reporter; awakeFromNib must come next, because
 * sending and the finish callback use the windows without a null check. Edits in the form go
 * straight into the reporter, so sendReport carries no text itself. The result comes back through
 * bugReporterFinishedWithError, which selects a tab of the progress window by its text.
 */
#include "MainController.h"

#include "JTApp/JTBundle.h"
#include "JTApp/JTEmailAddress.h"
#include "JTApp/JTPropertyList.h"
#include "JTMail/JTWebMailClient.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// The report's text view: a click (not a drag) on a web or mail address
// written in it opens the address.
class LinkTextEdit : public QTextEdit {
  public:
    explicit LinkTextEdit(std::function<void(const QUrl &)> clicked)
        : clicked_(std::move(clicked)) {}

    // The address written at the point, if any.
    QUrl linkAt(const QPoint &point) const {
        // An anchor in the document wins. Typed text carries none, so the word around the point is
        // examined instead.
        const QString anchor = anchorAt(point);
        if (!anchor.isEmpty()) return QUrl(anchor);
        const QTextCursor at = cursorForPosition(point);
        // Only on the text itself, not in the margin after a line.
        if (!cursorRect(at).adjusted(-8, 0, 8, 0).contains(point)) return {};
        const QString line = at.block().text();
        // The column is a gap between characters, hence start - 1 on the left and end on the
        // right. In "see mailto:me, ok" with column 8, start stops at 4 and end at 14, which gives
        // "mailto:me,".
        const qsizetype column = at.positionInBlock();
        qsizetype start = column, end = column;
        while (start > 0 && !line[start - 1].isSpace()) --start;
        while (end < line.size() && !line[end].isSpace()) ++end;
        QString word = line.mid(start, end - start);
        // Repeats, so a word ending in ")." loses both marks. A word made only of such marks
        // becomes empty, has no scheme and is rejected below.
        while (!word.isEmpty() && QStringLiteral(".,;:!?)]>'\"").contains(word.back()))
            word.chop(1);
        const QUrl url(word, QUrl::StrictMode);
        const QString scheme = url.scheme();
        const bool link = (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
                              ? !url.host().isEmpty()
                              : scheme == QLatin1String("mailto") && !url.path().isEmpty();
        return link && url.isValid() ? url : QUrl();
    }

  protected:
    void mousePressEvent(QMouseEvent *event) override {
        pressedAt_ = event->position().toPoint();
        QTextEdit::mousePressEvent(event);
    }
    void mouseReleaseEvent(QMouseEvent *event) override {
        // The base class finishes its own selection handling before the callback can open
        // anything.
        QTextEdit::mouseReleaseEvent(event);
        const QPoint at = event->position().toPoint();
        // The distance is the sum of both axes: with a drag distance of 10, a move of 6 across and
        // 5 down makes 11 and counts as a drag.
        if (event->button() != Qt::LeftButton ||
            (at - pressedAt_).manhattanLength() > QApplication::startDragDistance())
            return;
        // (Positions are the viewport's, as the scroll area forwards them.)
        const QUrl link = linkAt(at);
        if (link.isValid()) clicked_(link);
    }

  private:
    std::function<void(const QUrl &)> clicked_;
    QPoint pressedAt_;
};

const QString kDefaultName = QStringLiteral("Veltrane Technical Support");
const QString kDefaultAddress = QStringLiteral("support@veltrane.com");

// The size must be settled first, since the offset comes from the window's own rectangle. On a
// 1920x1040 area at the origin, a 480x300 window goes to (959 - 239, 519 - 149) = (720, 370).
// Without a primary screen the window is resized but not moved.
void centre(QWidget *window) {
    window->adjustSize();
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        window->move(screen->availableGeometry().center() - window->rect().center());
}

} // namespace

// Changes settings of the shared reporter, which outlives this object. If the folder test fails,
// enclosingBundle_ stays empty and the reporter keeps whatever product it had.
MainController::MainController(const QString &executablePath) {
    JTBugReporter *reporter = bugReporter();
    reporter->setOmitSystemProfile(true);
    // Our layout's "Contents" rule: bin/Faultwell inside the application's
    // folder, which carries the Info.plist.
    const QDir bin = QFileInfo(executablePath).absoluteDir();
    // The path of bin has no trailing slash, so QFileInfo takes "bin" as the file name and answers
    // its parent: /opt/app/bin/Faultwell leads to /opt/app.
    const QString folder = QFileInfo(bin.absolutePath()).absolutePath();
    if (bin.dirName() == QLatin1String("bin") &&
        QFileInfo(folder + QStringLiteral("/Info.plist")).isFile()) {
        enclosingBundle_ = folder;
        reporter->setProductBundle(folder);
    }
    JTBugReporter::setApplicationDelegate(this);
}

// Withdraws only its own registration, so destroying an older controller leaves a newer one in
// place. Without this the reporter would keep a dangling delegate.
MainController::~MainController() {
    if (JTBugReporter::applicationDelegate() == this)
        JTBugReporter::setApplicationDelegate(nullptr);
    // Both windows are created without a parent, so nothing else deletes them; their child widgets
    // go with them. Both pointers are still null if awakeFromNib never ran, which delete accepts.
    delete window_;
    delete progressWindow_;
}

// The seam is looked up on each click, so it can be set or cleared while the window is open.
bool MainController::textViewClickedOnLink(const QUrl &link) {
    return openURL ? openURL(link) : QDesktopServices::openUrl(link);
}

QIcon MainController::icon() const {
    if (!enclosingBundle_.isEmpty()) return QFileIconProvider().icon(QFileInfo(enclosingBundle_));
    const QIcon own = QApplication::windowIcon();
    return own.isNull() ? QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning) : own;
}

void MainController::awakeFromNib() {
    JTBugReporter *reporter = bugReporter();

    window_ = new QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint);
    window_->setWindowTitle(QStringLiteral("Crash Report"));
    auto *iconView = new QLabel;
    iconView->setPixmap(icon().pixmap(64, 64));
    auto *title =
        new QLabel(QStringLiteral("<b>%1 quit unexpectedly.</b>").arg(reporter->appName()));
    auto *explanation =
        new QLabel(QStringLiteral("Please tell us what you were doing when it happened, and send "
                                  "the report; the crash logs are attached to it."));
    explanation->setWordWrap(true);
    emailTextField_ = new QLineEdit;
    shortDescriptionField_ = new QLineEdit;
    // The callback captures this, which holds because the destructor deletes the window and this
    // field with it.
    fullDescriptionField_ =
        new LinkTextEdit([this](const QUrl &link) { textViewClickedOnLink(link); });
    emailTextField_->setObjectName(QStringLiteral("emailAddress"));
    shortDescriptionField_->setObjectName(QStringLiteral("shortDescription"));
    fullDescriptionField_->setObjectName(QStringLiteral("fullDescription"));
    // Pasted text loses its formatting, in keeping with the plain text that the reporter is given.
    fullDescriptionField_->setAcceptRichText(false);
    fullDescriptionField_->setMinimumHeight(120);
    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("Your email address:"), emailTextField_);
    form->addRow(QStringLiteral("Summary:"), shortDescriptionField_);
    form->addRow(QStringLiteral("What were you doing?"), fullDescriptionField_);
    auto *send = new QPushButton(QStringLiteral("Send Report"));
    send->setDefault(true);
    QObject::connect(send, &QPushButton::clicked, this, [this] { sendReport(); });
    auto *heading = new QVBoxLayout;
    heading->addWidget(title);
    heading->addWidget(explanation);
    auto *top = new QHBoxLayout;
    top->addWidget(iconView, 0, Qt::AlignTop);
    top->addLayout(heading, 1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(send);
    auto *layout = new QVBoxLayout(window_);
    layout->addLayout(top);
    layout->addLayout(form);
    layout->addLayout(buttons);
    window_->resize(480, 0);

    // The fields are bound to the bug reporter.
    QObject::connect(emailTextField_, &QLineEdit::textChanged, reporter,
                     [reporter](const QString &text) { reporter->setEmailAddress(text); });
    QObject::connect(shortDescriptionField_, &QLineEdit::textChanged, reporter,
                     [reporter](const QString &text) { reporter->setShortDescription(text); });
    // QTextEdit's signal carries no text, unlike QLineEdit's, so the slot reads the whole field at
    // each change.
    QObject::connect(fullDescriptionField_, &QTextEdit::textChanged, reporter, [this, reporter] {
        reporter->setFullDescription(fullDescriptionField_->toPlainText());
    });

    progressWindow_ = new QWidget(nullptr, Qt::Window);
    progressWindow_->setWindowTitle(QStringLiteral("Sending Report"));
    progressTabView_ = new QTabWidget;
    // With the bar hidden, the tab texts are never seen and serve as keys for selectedProgressTab
    // and the finish callback. "sending" must stay the first tab, as sendReport selects it by
    // index 0.
    progressTabView_->tabBar()->hide();
    auto *sending = new QWidget;
    auto *sendingLayout = new QVBoxLayout(sending);
    auto *status = new QLabel(QStringLiteral("Sending the report…"));
    QObject::connect(reporter, &JTBugReporter::currentStatusChanged, status, &QLabel::setText);
    progressIndicator_ = new QProgressBar;
    // An empty range makes the bar a busy indicator without a percentage.
    progressIndicator_->setRange(0, 0);
    cancelButton_ = new QPushButton(QStringLiteral("Cancel"));
    QObject::connect(cancelButton_, &QPushButton::clicked, this, [this] { cancel(); });
    sendingLayout->addWidget(status);
    sendingLayout->addWidget(progressIndicator_);
    sendingLayout->addWidget(cancelButton_, 0, Qt::AlignRight);
    progressTabView_->addTab(sending, QStringLiteral("sending"));
    progressTabView_->addTab(new QLabel(QStringLiteral("Thank you. Your report has been sent.")),
                             QStringLiteral("finished"));
    auto *failed = new QLabel(QStringLiteral("The report could not be sent. Please check your "
                                             "network connection and try again later."));
    failed->setWordWrap(true);
    progressTabView_->addTab(failed, QStringLiteral("failed"));
    auto *progressLayout = new QVBoxLayout(progressWindow_);
    progressLayout->addWidget(progressTabView_);
    progressWindow_->resize(360, 0);

    centre(window_);
    window_->show();
    window_->raise();
    window_->activateWindow();
    // Filled in after the fields are connected, so the user's later edits replace it in the
    // reporter. An empty answer leaves both the field and the reporter's address alone.
    const QString address = JTEmailAddressForCurrentUser();
    if (!address.isEmpty()) {
        reporter->setEmailAddress(address);
        emailTextField_->setText(address);
    }
}

QString MainController::selectedProgressTab() const {
    return progressTabView_ ? progressTabView_->tabText(progressTabView_->currentIndex())
                            : QString();
}

void MainController::sendReport() {
    // Ends editing: the text fields hand their text to the reporter as it
    // changes, so taking the focus away is enough.
    window_->setFocus();
    // An earlier attempt may have left an outcome tab selected.
    progressTabView_->setCurrentIndex(0);
    centre(progressWindow_);
    progressWindow_->show();
    window_->hide();
    progressIndicator_->setRange(0, 0);

    JTBugReporter *reporter = bugReporter();
    reporter->setMailClient(std::make_shared<JTWebMailClient>());
    reporter->setReportType(JTBugReporter::CrasherBug);
    // Asks for the hold during which canAbort is true and the Cancel button has an effect. Like
    // the settings above, it has to be made before send.
    reporter->setAllowTimeToAbort(true);
    reporter->send();
}

// An empty optional means success. Returning true marks the outcome as handled here, so the
// reporter shows no alert of its own.
bool MainController::bugReporterFinishedWithError(const std::optional<JTError> &error) {
    const QString tab = error ? QStringLiteral("failed") : QStringLiteral("finished");
    for (int i = 0; i < progressTabView_->count(); ++i)
        if (progressTabView_->tabText(i) == tab) progressTabView_->setCurrentIndex(i);
    window_->close();
    return true;
}

void MainController::cancel() {
    JTBugReporter *reporter = bugReporter();
    // Once the hold is over the click is ignored, and the progress window stays until the send
    // ends.
    if (!reporter->canAbort()) return;
    reporter->abort();
    progressWindow_->close();
    window_->show();
}

// Read once and then kept, so the reporter's product must be set before the first call; a later
// change of product has no effect on this controller.
QVariantMap MainController::vendorInfo() {
    if (!vendorInfo_) {
        const QString path =
            JTBundle(bugReporter()->productBundle())
                .pathForResourceOfType(QStringLiteral("VendorInfo-VELT"), QStringLiteral("plist"));
        QVariantMap info =
            path.isEmpty() ? QVariantMap() : JTPropertyList::dictionaryFromFile(path);
        // Covers a missing file as well as one without an address. The whole map is replaced, so a
        // name from the file is never paired with the default address.
        if (info.value(QStringLiteral("bugReportEmailAddress")).toString().isEmpty())
            info = {{QStringLiteral("bugReportEmailName"), kDefaultName},
                    {QStringLiteral("bugReportEmailAddress"), kDefaultAddress}};
        vendorInfo_ = info;
    }
    return *vendorInfo_;
}
