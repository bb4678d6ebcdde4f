/*
 * Checks what the message log writes into a text view: the layout of a line, the icon for its
 * level, the strike-through rule, scrolling, the paragraph style, and when a hidden pane opens.
 * The fixture attaches the shared controller to a fresh view and a stub pane host before each
 * test. Messages then go in through the controller, and the tests read the result back from the
 * view's document or the host's flag.
 */
#include "AppFixture.h"

#include "app/log/QVMessageLogController.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <gtest/gtest.h>

using namespace apptest;

namespace {

class PaneHost : public QVLogPaneHost {
  public:
    void setLogPaneIsVisible(bool v) override { visible = v; }
    bool logPaneIsVisible() const override { return visible; }
    bool visible = false;
};

class MessageLogTest : public testing::Test {
  protected:
    // The controller is shared, so it has to be pointed at this test's own view and host here.
    // folder is declared ahead of env because env is built from its path.
    MessageLogTest() : env(folder.path()) {
        log = QVMessageLogController::init();
        log->setLogView(&view);
        log->setPaneHost(&host);
    }
    QString text() const { return view.document()->toRawText(); }

    AppFolder folder;
    AppEnvironment env;
    QTextEdit view;
    PaneHost host;
    QVMessageLogController *log = nullptr;
};

const QChar kIcon = QChar::ObjectReplacementCharacter;

} // namespace

TEST_F(MessageLogTest, ALineIsDateIconAndMessage) {
    struct Case {
        int level;
        const char *resource; // null: no icon
    } cases[] = {{0, "info.tiff"}, {1, "warning.tiff"}, {2, "error.tiff"}, {7, nullptr}};
    for (const Case &c : cases) {
        // Without this, text() would also hold the lines of earlier cases, and position 21 would
        // fall in the first of them.
        log->clearLog();
        log->logMessageWithLevel(QStringLiteral("Starting Quick on sdb1"), c.level);
        // Level 7 has no icon, so its expected line keeps both tabs with nothing between them.
        const QString icon = c.resource ? QString(kIcon) : QString();
        // The document keeps line feeds as paragraph separators.
        EXPECT_EQ(text(),
                  QStringLiteral("2026-03-07 09:05:30\t%1\tStarting Quick on sdb1").arg(icon) +
                      QChar(QChar::ParagraphSeparator))
            << c.level;
        if (!c.resource) continue;
        const QVariant image = view.document()->resource(QTextDocument::ImageResource,
                                                         QUrl(QLatin1String(c.resource)));
        ASSERT_TRUE(image.isValid()) << c.resource;
        EXPECT_FALSE(image.value<QImage>().isNull());
        // The icon character names its resource.
        QTextCursor at(view.document());
        // charFormat() describes the character before the cursor. The date fills positions 0 to
        // 18, the tab is 19 and the icon 20, hence 21.
        at.setPosition(21);
        EXPECT_EQ(at.charFormat().toImageFormat().name(), QLatin1String(c.resource));
    }
}

TEST_F(MessageLogTest, WarningsAndErrorsOpenTheHiddenPane) {
    for (auto [level, opens] :
         {std::pair{0, false}, std::pair{1, true}, std::pair{2, true}, std::pair{7, true}}) {
        // Reset for each level, since a pane left open by one level would hide a failure to open
        // it in the next.
        host.visible = false;
        log->logMessageWithLevel(QStringLiteral("m"), level);
        EXPECT_EQ(host.visible, opens) << level;
    }
}

TEST_F(MessageLogTest, TheRuleComesOnlyAfterText) {
    log->ruleOff();
    EXPECT_TRUE(view.document()->isEmpty());
    log->logMessageWithLevel(QStringLiteral("one"), 0);
    log->ruleOff();
    const QString all = text();
    EXPECT_TRUE(all.endsWith(QStringLiteral("one") + QChar(QChar::ParagraphSeparator) +
                             QStringLiteral("\u00A0\t\u00A0") + QChar(QChar::ParagraphSeparator)));
    // Block 0 holds the message, so the rule is block 1.
    const QTextBlock rule = view.document()->findBlockByNumber(1);
    EXPECT_EQ(rule.blockFormat().alignment(), Qt::AlignHCenter);
    QTextCursor at(rule);
    at.setPosition(rule.position() + 1);
    EXPECT_TRUE(at.charFormat().fontStrikeOut());
}

TEST_F(MessageLogTest, AViewScrolledUpStaysAndOneAtItsEndFollows) {
    // The low height makes 40 lines overflow, which gives the bar a range to scroll.
    view.resize(300, 80);
    view.show();
    for (int i = 0; i < 40; ++i) log->logMessageWithLevel(QStringLiteral("line %1").arg(i), 0);
    QScrollBar *bar = view.verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
    log->logMessageWithLevel(QStringLiteral("follows"), 0);
    EXPECT_EQ(bar->value(), bar->maximum());

    bar->setValue(10);
    // The maximum has to grow, which proves that a line was added while the value stayed at 10.
    const int before = bar->maximum();
    log->logMessageWithLevel(QStringLiteral("stays"), 0);
    EXPECT_GT(bar->maximum(), before);
    EXPECT_EQ(bar->value(), 10);
}

TEST_F(MessageLogTest, OneSharedInstance) {
    EXPECT_EQ(QVMessageLogController::sharedController(), log);
    EXPECT_EQ(QVMessageLogController::init(), log);
}

TEST_F(MessageLogTest, TabStopsAndHeadIndent) {
    const QTextBlockFormat &style = QVMessageLogController::logParagraphStyle();
    const QList<QTextOption::Tab> tabs = style.tabPositions();
    ASSERT_EQ(tabs.size(), 2);
    EXPECT_EQ(tabs[0].position, 125);
    EXPECT_EQ(tabs[0].type, QTextOption::CenterTab);
    EXPECT_EQ(tabs[1].position, 140);
    EXPECT_EQ(tabs[1].type, QTextOption::LeftTab);
    // Wrapped lines start at 140, the first line at 0.
    EXPECT_EQ(style.leftMargin(), 140);
    // With a left margin of 140, this requires a text indent of -140.
    EXPECT_EQ(style.leftMargin() + style.textIndent(), 0);
    EXPECT_EQ(style.bottomMargin(), 2);
    EXPECT_EQ(&style, &QVMessageLogController::logParagraphStyle());
    log->logMessageWithLevel(QStringLiteral("styled"), 0);
    EXPECT_EQ(view.document()->firstBlock().blockFormat().tabPositions(), tabs);
}
