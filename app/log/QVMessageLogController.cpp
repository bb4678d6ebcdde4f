/*
 * Appends dated lines with a level icon to a text view, and shows or hides the pane around it
 * through a host. Plain messages get the default text format and then take the same path as
 * formatted ones: show the pane if the level asks for it, stop if there is no view, then write at
 * the document's end in one edit block. Lines and rules both end with a line break, so the next
 * writer finds an empty last paragraph and gives it its own style. init() has to run before
 * sharedController() gives anything but null.
 */
#include "app/log/QVMessageLogController.h"

#include "app/controller/QVMainController.h"
#include "app/services/QVAppServices.h"
#include "app/style/QVStyleKit.h"

#include <QApplication>
#include <QBuffer>
#include <QFontDatabase>
#include <QImage>
#include <QPixmap>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <algorithm>

namespace {

// Made by init() and freed only by resetSharedForTesting().
QVMessageLogController *shared = nullptr;

// The icon's image data at twice its size, so it stays sharp on 2x screens.
// Kept as PNG: the document reads any image format by its content.
QByteArray imageData(const QIcon &icon) {
    const QPixmap pixmap = icon.pixmap(QVStyleKit::kBadgeSize, 2.0);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    pixmap.toImage().save(&buffer, "PNG");
    return bytes;
}

QFont smallSystemFont() {
    QFont font = QApplication::font();
    // One point below the application font but at least 8: 13 gives 12, and 8.5 gives 8. A font
    // sized in pixels reports -1 and so also ends at 8.
    font.setPointSizeF(std::max<qreal>(font.pointSizeF() - 1, 8));
    return font;
}

} // namespace

QVMessageLogController *QVMessageLogController::sharedController() {
    return shared;
}

QVMessageLogController *QVMessageLogController::init() {
    if (!shared) shared = new QVMessageLogController;
    return shared;
}

// Destroys the instance, so pointers handed out earlier must not be used again. The next init()
// starts with no view and no host.
void QVMessageLogController::resetSharedForTesting() {
    delete shared;
    shared = nullptr;
}

// The image data is rendered from the icon fields, which works because the class declares the
// icons first and members are built in that order.
QVMessageLogController::QVMessageLogController()
    : info_(QVStyleKit::imageOfInfo()), warning_(QVStyleKit::imageOfWarning()),
      error_(QVStyleKit::imageOfError()), infoTIFF_(imageData(info_)),
      warningTIFF_(imageData(warning_)), errorTIFF_(imageData(error_)) {}

QTextCharFormat QVMessageLogController::dateAttributes() {
    QTextCharFormat format;
    format.setFont(smallSystemFont());
    format.setForeground(Qt::gray);
    return format;
}

QTextCharFormat QVMessageLogController::messageAttributes() {
    QTextCharFormat format;
    format.setFont(smallSystemFont());
    format.setForeground(Qt::black);
    return format;
}

const QTextBlockFormat &QVMessageLogController::logParagraphStyle() {
    static const QTextBlockFormat style = [] {
        QTextBlockFormat f;
        f.setTabPositions({QTextOption::Tab(125, QTextOption::CenterTab),
                           QTextOption::Tab(140, QTextOption::LeftTab)});
        // Wrapped lines start under the message: a head indent of 140.
        f.setLeftMargin(140);
        // Cancels the margin for the first line only: 140 - 140 = 0, so the date starts at the
        // left edge.
        f.setTextIndent(-140);
        f.setLineHeight(0, QTextBlockFormat::LineDistanceHeight);
        f.setBottomMargin(2);
        return f;
    }();
    return style;
}

const QTextBlockFormat &QVMessageLogController::ruleParagraphStyle() {
    static const QTextBlockFormat style = [] {
        QTextBlockFormat f;
        f.setAlignment(Qt::AlignHCenter);
        f.setTabPositions({QTextOption::Tab(200, QTextOption::LeftTab)});
        f.setBottomMargin(2);
        return f;
    }();
    return style;
}

std::optional<JTInlineImageCell> QVMessageLogController::cellForLevel(int level) const {
    const qreal dpr = 2.0;
    auto image = [dpr](const QByteArray &data) {
        QImage i = QImage::fromData(data);
        // The encoded data does not carry the pixel ratio, so it is set again here. Without it a
        // 32 pixel image would count as 32 points wide instead of 16.
        i.setDevicePixelRatio(dpr);
        return i;
    };
    switch (level) {
    case Information:
        return JTInlineImageCell(QStringLiteral("info.tiff"), infoTIFF_, image(infoTIFF_));
    case Warning:
        return JTInlineImageCell(QStringLiteral("warning.tiff"), warningTIFF_, image(warningTIFF_));
    case Error:
        return JTInlineImageCell(QStringLiteral("error.tiff"), errorTIFF_, image(errorTIFF_));
    default:
        return std::nullopt;
    }
}

void QVMessageLogController::logMessageWithLevel(const QString &message, int level) {
    logAttributedMessageWithLevel(message, messageAttributes(), level);
}

void QVMessageLogController::logAttributedMessageWithLevel(const QString &message,
                                                           const QTextCharFormat &attributes,
                                                           int level) {
    // Comes before the view check, so a warning opens the pane even when there is no view to write
    // to. Every level but Information counts, including values that have no icon.
    if (level != Information) showLogPane();
    if (!logView_) return;
    const QString date = QVAppServices::shared().clock->now().toString(QLatin1String(kDateFormat));
    QScrollBar *bar = logView_->verticalScrollBar();
    // Has to be read before the insertion, which can raise the maximum. A reader who has scrolled
    // up is then left in place.
    const bool atEnd = bar->value() >= bar->maximum();

    QTextDocument *document = logView_->document();
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    // The last paragraph inherited its style from the one before, perhaps a rule, so the style is
    // set afresh.
    cursor.setBlockFormat(logParagraphStyle());
    const QTextCharFormat plain = messageAttributes();
    cursor.insertText(date, dateAttributes());
    cursor.insertText(QStringLiteral("\t"), plain);
    // With no icon both tabs are still written, which keeps the message in its own column.
    if (std::optional<JTInlineImageCell> cell = cellForLevel(level))
        cursor.insertImage(cell->formatInDocument(document));
    cursor.insertText(QStringLiteral("\t"), plain);
    cursor.insertText(message, attributes);
    cursor.insertText(QStringLiteral("\n"), plain);
    cursor.endEditBlock();

    if (atEnd) {
        QTextCursor end(document);
        end.movePosition(QTextCursor::End);
        logView_->setTextCursor(end);
        logView_->ensureCursorVisible();
        // Goes to the very end, because the next call follows the log only if the value has
        // reached the maximum.
        bar->setValue(bar->maximum());
    }
}

void QVMessageLogController::ruleOff() {
    if (!logView_ || logView_->document()->isEmpty()) return;
    QTextCursor cursor(logView_->document());
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    cursor.setBlockFormat(ruleParagraphStyle());
    QTextCharFormat rule;
    rule.setFontStrikeOut(true);
    rule.setForeground(Qt::gray);
    // The rule is struck-out text: the strike runs across the tab between two no-break spaces.
    cursor.insertText(QStringLiteral("\u00A0\t\u00A0"), rule);
    // The empty format keeps the strike-out from carrying over into the next paragraph.
    cursor.insertText(QStringLiteral("\n"), QTextCharFormat());
    cursor.endEditBlock();
}

void QVMessageLogController::clearLog() {
    if (logView_) logView_->clear();
}

QVLogPaneHost *QVMessageLogController::paneHost() const {
    // Looked up on each call, so a main controller made later is still found.
    return paneHost_ ? paneHost_ : QVMainController::mainController();
}

void QVMessageLogController::setLogPaneIsVisible(bool visible) {
    if (QVLogPaneHost *host = paneHost()) host->setLogPaneIsVisible(visible);
}

bool QVMessageLogController::logPaneIsVisible() const {
    QVLogPaneHost *host = paneHost();
    return host && host->logPaneIsVisible();
}

// The view is not owned. The QPointer turns null when the view is destroyed, and logging then
// writes nothing.
void QVMessageLogController::setLogView(QTextEdit *view) {
    logView_ = view;
}
