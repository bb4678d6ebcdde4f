// The link field: its URL rules, clicks, the first click into an inactive
// window, the pointing hand and the "Copy" menu.
#include "JTApp/testing/JTTestSupport.h"
#include "JTMail/JTLinkField.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <QWidget>
#include <gtest/gtest.h>

namespace {

// QDesktopServices calls its handler by slot name, so the recorder must be a QObject with
// Q_OBJECT. As it is declared in a .cpp file, the .moc file has to be included at the end.
class UrlRecorder : public QObject {
    Q_OBJECT
  public slots:
    void openUrl(const QUrl &url) { opened << url.toString(); }

  public:
    QStringList opened;
};

TEST(LinkField, UrlRules) {
    const struct {
        const char *text, *url;
    } cases[] = {
        {"support@example.org", "mailto:support@example.org"},
        {"www.example.org", "http://www.example.org"},
        {"https://x/y", "https://x/y"},
        {"x:y@z", "x:y@z"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(JTLinkField::urlForText(c.text).toString(), QString::fromUtf8(c.url)) << c.text;
}

// The events go straight to the widget and are handled before sendEvent() returns. They bypass the
// window system, so a click does not activate the window unless the field does so itself. The
// release carries no buttons, since that argument is the state after the event.
void click(QWidget *w, Qt::MouseButton button, QPoint at) {
    QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), button, button,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(w, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), button, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(w, &release);
}

TEST(LinkField, ClicksCursorAndCopy) {
    UrlRecorder recorder;
    // Taking over both schemes keeps the clicks from starting a real mail program or browser.
    for (const char *scheme : {"mailto", "http"})
        QDesktopServices::setUrlHandler(scheme, &recorder, "openUrl");
    QWidget window, other;
    auto *layout = new QVBoxLayout(&window);
    auto *field = new JTLinkField(QStringLiteral("support@example.org"));
    layout->addWidget(field);
    window.resize(400, 60);
    other.resize(100, 100);
    window.show();
    other.show();
    other.activateWindow();
    // Activation arrives through the event loop, so the test waits for it; otherwise the first
    // click might not meet an inactive window.
    ASSERT_TRUE(runEventLoopUntil([&] { return other.isActiveWindow(); }));

    // The first left click into the inactive window only activates it.
    const QPoint centre = field->rect().center();
    click(field, Qt::LeftButton, centre);
    EXPECT_TRUE(recorder.opened.isEmpty());
    ASSERT_TRUE(runEventLoopUntil([&] { return window.isActiveWindow(); }));
    click(field, Qt::LeftButton, centre);
    EXPECT_EQ(recorder.opened, QStringList{"mailto:support@example.org"});
    field->setText(QStringLiteral("www.example.org"));
    click(field, Qt::LeftButton, centre);
    EXPECT_EQ(recorder.opened.last(), QStringLiteral("http://www.example.org"));

    // The pointing hand over the text's width, centred; none beside it.
    const QRect text = field->textRect();
    // One pixel of tolerance covers the rounding when the spare width is odd: 101 spare pixels
    // split into 50 and 51.
    EXPECT_NEAR(text.center().x(), field->rect().center().x(), 1);
    EXPECT_EQ(text.width(), field->fontMetrics().horizontalAdvance(field->text()));
    // Qt drops moves without a pressed button for widgets that do not track the mouse, so this
    // also depends on the field having tracking switched on.
    const auto move = [&](QPoint at) {
        QMouseEvent e(QEvent::MouseMove, at, field->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                      Qt::NoModifier);
        QCoreApplication::sendEvent(field, &e);
        return field->cursor().shape();
    };
    EXPECT_EQ(move(centre), Qt::PointingHandCursor);
    EXPECT_EQ(move(QPoint(1, centre.y())), Qt::ArrowCursor);

    // A right click works in any window and offers "Copy".
    other.activateWindow();
    ASSERT_TRUE(runEventLoopUntil([&] { return other.isActiveWindow(); }));
    // Clearing the clipboard first makes sure that what is read below came from the "Copy" action.
    QApplication::clipboard()->clear();
    click(field, Qt::RightButton, centre);
    QMenu *menu = JTLinkField::menu();
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("Copy"));
    EXPECT_TRUE(menu->isVisible());
    menu->actions()[0]->trigger();
    menu->hide();
    const QMimeData *data = QApplication::clipboard()->mimeData();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->text(), QStringLiteral("www.example.org"));
    EXPECT_TRUE(data->hasFormat("text/uri-list"));
    EXPECT_EQ(data->urls(), QList<QUrl>{QUrl("http://www.example.org")});
    // Still the two left clicks from before: the right click must not open the link.
    EXPECT_EQ(recorder.opened.size(), 2);

    // Blue, underlined text.
    EXPECT_TRUE(field->font().underline());
    EXPECT_EQ(field->palette().color(QPalette::WindowText), QColor(Qt::blue));
    // The handlers point at the local recorder, so they are removed before it goes out of scope.
    for (const char *scheme : {"mailto", "http"}) QDesktopServices::unsetUrlHandler(scheme);
}

} // namespace

#include "LinkFieldTests.moc"
