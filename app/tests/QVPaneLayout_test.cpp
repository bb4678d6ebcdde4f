// The window's pane arithmetic, item validation and idle line, called
// directly.
#include "app/controller/QVItemValidation.h"
#include "app/controller/QVMainController.h"
#include "app/controller/QVPaneLayout.h"

#include <QFont>
#include <gtest/gtest.h>

#include <cmath>

using namespace QVPaneLayout;

namespace {

// One row of the horizontal table: the inputs, then the widths expected for the list, the main
// area and the info pane. A want of -1 stands for a collapsed pane and is never compared, because
// the checks skip that pane's width.
struct HorizontalCase {
    const char *what;
    double W, t, w0, w2;
    bool collapsed0, collapsed2;
    double want0, want1, want2;
};

TEST(PaneLayout, HorizontalLayoutTakesTheDeficitFromTheSidePanes) {
    const HorizontalCase cases[] = {
        {"room enough: widths kept", 1000, 1, 200, 280, false, false, 200, 518, 280},
        // deficit 100 shared 300:300 -> 50 each; the info pane stays >= 254.
        {"deficit shared by width", 1042, 1, 400, 400, false, false, 350, 340, 350},
        // deficit 60 by 240:480 -> 20 from the list, 40 from the info pane.
        {"deficit in proportion", 1000, 0, 240, 480, false, false, 220, 340, 440},
        // The info pane would fall to 254-30: the shortfall comes from the list.
        {"info pane kept at 254", 862, 1, 300, 254, false, false, 266, 340, 254},
        // The list falls between 0 and 200: raised to 200.
        {"volume list raised to 200", 700, 1, 220, 260, false, false, 200, 244, 254},
        {"collapsed list gives nothing", 700, 1, 200, 400, true, false, -1, 340, 359},
        {"collapsed info gives nothing", 600, 1, 400, 300, false, true, 259, 340, -1},
        {"both collapsed, wide", 800, 1, 200, 300, true, true, -1, 800, -1},
        {"both collapsed, narrower than 340", 300, 1, 200, 300, true, true, -1, 300, -1},
        {"all shown, narrower than 340", 300, 1, 200, 280, false, false, 0, 44, 254},
        {"no width at all", 0, 1, 200, 280, false, false, 0, 0, 254},
    };
    // In the first row two dividers of 1 leave 998, and 998 - 200 - 280 gives the main area 518.
    // Where the list is raised, 698 is left; 340 for the main area and 254 for the info pane leave
    // the list 104, which becomes 200, so the main area drops to 698 - 200 - 254 = 244. With one
    // side collapsed only one divider is subtracted: 700 - 1 - 340 = 359.
    for (const HorizontalCase &c : cases) {
        SCOPED_TRACE(c.what);
        const Horizontal h = layOutHorizontally(c.W, c.t, c.w0, c.w2, c.collapsed0, c.collapsed2);
        // The positions are checked along with the widths, and collapsed panes are included, so no
        // row may yield a NaN or an infinity.
        for (double v : {h.volumeListWidth, h.mainWidth, h.infoWidth, h.mainX, h.infoX})
            EXPECT_TRUE(std::isfinite(v));
        EXPECT_GE(h.mainWidth, 0);
        if (!c.collapsed0) {
            EXPECT_GE(h.volumeListWidth, 0);
        }
        if (!c.collapsed2) {
            EXPECT_GE(h.infoWidth, 0);
        }
        if (!c.collapsed0) {
            EXPECT_EQ(h.volumeListWidth, c.want0);
        }
        EXPECT_EQ(h.mainWidth, c.want1);
        if (!c.collapsed2) {
            EXPECT_EQ(h.infoWidth, c.want2);
        }
        // Positions have to agree with the returned widths even when a pane is collapsed, so both
        // checks run for every row.
        EXPECT_EQ(h.mainX, h.volumeListWidth + c.t);
        EXPECT_EQ(h.infoX, h.mainX + h.mainWidth + c.t);
    }
}

TEST(PaneLayout, VerticalLayoutKeepsTheMainAreaAtLeastHalf) {
    struct Case {
        double H, t, log;
        bool collapsed;
        double main, logHeight;
    } cases[] = {
        {681, 1, 160, false, 520, 160},
        {681, 1, 500, false, 341, 339}, // ceil(681 / 2)
        {600, 1, 0, true, 600, 0},
        {0, 1, 100, false, 0, 0},
    };
    // 681 - 1 - 160 leaves 520 for the main area. A log of 500 would leave it only 180, so it is
    // held at 341 and the log gets 681 - 1 - 341 = 339. A collapsed log costs no divider, and a
    // height of 0 gives 0, not a negative length.
    for (const Case &c : cases) {
        const Vertical v = layOutVertically(c.H, c.t, c.log, c.collapsed);
        EXPECT_EQ(v.mainHeight, c.main) << c.H << " " << c.log;
        if (!c.collapsed) {
            EXPECT_EQ(v.logHeight, c.logHeight) << c.H << " " << c.log;
        }
        EXPECT_GE(v.mainHeight, std::ceil(c.H / 2));
    }
}

TEST(PaneLayout, DividerLimits) {
    struct Case {
        int divider;
        double W, t, w0, w2, min, max;
    } cases[] = {
        {0, 1000, 1, 200, 280, 200, 379}, // 1000 - 1 - 280 - 340
        {0, 1000, 1, 200, 0, 200, 659},   // collapsed info pane
        {1, 1000, 1, 200, 280, 541, 746}, // 200 + 1 + 340, 1000 - 254
        {1, 1000, 1, 0, 280, 341, 746},
    };
    // The upper limit of divider 0 leaves 340 for the main area; with a collapsed info pane that
    // is 1000 - 1 - 0 - 340 = 659. Divider 1 keeps the same 340 on its left, so a collapsed list
    // gives it a minimum of 0 + 1 + 340 = 341.
    for (const Case &c : cases) {
        const DividerLimits limits = horizontalDividerLimits(c.divider, c.W, c.t, c.w0, c.w2);
        EXPECT_EQ(limits.minimum, c.min) << c.divider;
        EXPECT_EQ(limits.maximum, c.max) << c.divider;
    }
    // The minimum is half of 680 and the maximum is 680 - 26. clamp() moves a value outside this
    // range to the nearer limit and leaves one inside it alone.
    const DividerLimits log = verticalDividerLimits(680);
    EXPECT_EQ(log.minimum, 340);
    EXPECT_EQ(log.maximum, 654);
    EXPECT_EQ(log.clamp(100), 340);
    EXPECT_EQ(log.clamp(670), 654);
    EXPECT_EQ(log.clamp(500), 500);
}

TEST(PaneLayout, PaneInfoReadsBackOrReadsAsAbsent) {
    const PaneInfo full{5, std::array<double, 3>{200, 500, 280}, std::array<double, 2>{520, 160}};
    // A round trip has to keep the visibility and both position lists. The lists are optional: the
    // check after this one reads a map with visibility alone and expects both to be unset.
    EXPECT_EQ(paneInfoFromVariant(variantFromPaneInfo(full)), full);
    // Settings files give numbers back as text.
    EXPECT_EQ(paneInfoFromVariant(QVariantMap{{"visibility", "3"}}), (PaneInfo{3, {}, {}}));
    // One malformed entry makes the whole value read as absent, even when the visibility beside it
    // is good. Visibility must be a number and not negative, and a position list that is present
    // must hold exactly three numbers for horizontal or two for vertical.
    const QVariant bad[] = {
        QVariant(),
        QVariant(7),
        QVariantMap{},
        QVariantMap{{"visibility", "all"}},
        QVariantMap{{"visibility", -1}},
        QVariantMap{{"visibility", 7}, {"horzSplitPositions", QVariantList{1, 2}}},
        QVariantMap{{"visibility", 7}, {"horzSplitPositions", QVariantList{1, "x", 3}}},
        QVariantMap{{"visibility", 7}, {"horzSplitPositions", 12}},
        QVariantMap{{"visibility", 7}, {"vertSplitPositions", QVariantList{1, 2, 3}}},
        QVariantMap{{"visibility", 7}, {"vertSplitPositions", QVariantList{QVariantMap{}, 1}}},
    };
    for (const QVariant &v : bad)
        EXPECT_FALSE(paneInfoFromVariant(v)) << v.toString().toStdString();
    // A stored length of zero or less is replaced by 128, while a positive one such as 42 comes
    // back unchanged.
    EXPECT_EQ(restoredLength(0), 128);
    EXPECT_EQ(restoredLength(-3), 128);
    EXPECT_EQ(restoredLength(42), 42);
}

TEST(ItemValidation, Table) {
    using A = QVItemAction;
    // The baseline that the rows below vary. Fields not set here keep their defaults, and since Go
    // is expected to be enabled for this state, mediaIsWritable has to default to true.
    QVItemValidationState ready;
    ready.updaterState = 1;
    ready.haveSelectedDisk = true;
    ready.haveHFSVolume = true;
    ready.diskViewBlockSize = 5;
    QVItemValidationState busy = ready;
    busy.weAreBusy = true;
    busy.canAbortOrPause = true;
    struct Case {
        const char *what;
        QVItemValidationState state;
        A action;
        bool enabled;
    };
    // Takes the state by value and returns the changed copy, so ready and busy stay as they are
    // for later rows.
    auto with = [](QVItemValidationState s, auto change) {
        change(s);
        return s;
    };
    const QVItemValidationState kiosk = with(ready, [](auto &s) { s.kioskMode = true; });
    // Several rows come in pairs to pin down a difference. Read-only media stops Go but not the
    // error check. Block sizes run from 1 to 15, and at each end only the outward step is refused.
    // Stop needs a busy state that can be aborted and has no stop pending.
    const Case cases[] = {
        {"website", ready, A::GotoWebsite, true},
        {"kiosk website", kiosk, A::GotoWebsite, false},
        {"kiosk bug report", kiosk, A::OrderFrontBugReportPanel, false},
        {"kiosk updates", kiosk, A::CheckForUpdates, false},
        {"kiosk guide", kiosk, A::ShowQuickStartGuide, false},
        {"kiosk go", kiosk, A::Go, true},
        {"updates idle", ready, A::CheckForUpdates, true},
        {"updates checking", with(ready, [](auto &s) { s.updaterState = 4; }), A::CheckForUpdates,
         false},
        {"updates without updater", with(ready, [](auto &s) { s.updaterState = 0; }),
         A::CheckForUpdates, false},
        {"go", ready, A::Go, true},
        {"check", ready, A::CheckForErrors, true},
        {"go busy", busy, A::Go, false},
        {"check busy", busy, A::CheckForErrors, false},
        {"go waiting", with(ready, [](auto &s) { s.waitingToGo = true; }), A::Go, false},
        {"go no disk", with(ready, [](auto &s) { s.haveSelectedDisk = false; }), A::Go, false},
        {"check no disk", with(ready, [](auto &s) { s.haveSelectedDisk = false; }),
         A::CheckForErrors, false},
        {"go network", with(ready, [](auto &s) { s.volumeIsNetworked = true; }), A::Go, false},
        {"check network", with(ready, [](auto &s) { s.volumeIsNetworked = true; }),
         A::CheckForErrors, false},
        {"go read-only", with(ready, [](auto &s) { s.mediaIsWritable = false; }), A::Go, false},
        {"check read-only", with(ready, [](auto &s) { s.mediaIsWritable = false; }),
         A::CheckForErrors, true},
        {"stop idle", ready, A::Stop, false},
        {"stop busy", busy, A::Stop, true},
        {"stop pressed", with(busy, [](auto &s) { s.waitingToStop = true; }), A::Stop, false},
        {"stop cannot abort", with(busy, [](auto &s) { s.canAbortOrPause = false; }), A::Stop,
         false},
        {"jump", ready, A::RunJumpToFilePanel, true},
        {"jump no volume", with(ready, [](auto &s) { s.haveHFSVolume = false; }),
         A::RunJumpToFilePanel, false},
        {"jump no disk", with(ready, [](auto &s) { s.haveSelectedDisk = false; }),
         A::RunJumpToFilePanel, false},
        {"engine", ready, A::ChangeDefragEngine, true},
        {"engine busy", busy, A::ChangeDefragEngine, false},
        {"class set waiting", with(ready, [](auto &s) { s.waitingToGo = true; }), A::ChangeClassSet,
         false},
        {"increase at 15", with(ready, [](auto &s) { s.diskViewBlockSize = 15; }),
         A::IncreaseBlockSize, false},
        {"decrease at 15", with(ready, [](auto &s) { s.diskViewBlockSize = 15; }),
         A::DecreaseBlockSize, true},
        {"decrease at 1", with(ready, [](auto &s) { s.diskViewBlockSize = 1; }),
         A::DecreaseBlockSize, false},
        {"increase at 1", with(ready, [](auto &s) { s.diskViewBlockSize = 1; }),
         A::IncreaseBlockSize, true},
        {"other busy", busy, A::Other, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(validateItemAction(c.action, c.state), c.enabled) << c.what;
}

TEST(IdleStatus, TextAndFormatRuns) {
    const QString osRelease = QStringLiteral("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
                                             "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
                                             "VERSION_CODENAME=bookworm\nID=debian\n");
    QFont regular(QStringLiteral("DejaVu Sans"), 9);
    QFont bold = regular;
    bold.setBold(true);
    // The release text and fonts are passed in, so the expected strings don't depend on the
    // machine running the test.
    const auto idle = QVMainController::idleStatusText(
        QStringLiteral("5.1.0"), QStringLiteral("510"), osRelease, regular, bold);
    const QString tail =
        QStringLiteral("| Version 5.1.0 (510) running on Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(idle.text, QStringLiteral("Korvane 5 ") + tail);
    // The ranges overlap: the first paints the whole text black, the second makes the first seven
    // characters bold, and the third turns the tail grey. The bold range sets no foreground, so
    // the black of the first still applies there.
    ASSERT_EQ(idle.formats.size(), 3);
    EXPECT_EQ(idle.formats[0].start, 0);
    EXPECT_EQ(idle.formats[0].length, idle.text.size());
    EXPECT_EQ(idle.formats[0].format.foreground().color(), QColor(Qt::black));
    EXPECT_EQ(idle.formats[1].start, 0);
    EXPECT_EQ(idle.formats[1].length, 7);
    EXPECT_TRUE(idle.formats[1].format.font().bold());
    EXPECT_FALSE(idle.formats[1].format.hasProperty(QTextFormat::ForegroundBrush));
    EXPECT_EQ(idle.formats[2].start, idle.text.size() - tail.size());
    EXPECT_EQ(idle.formats[2].length, tail.size());
    EXPECT_FALSE(idle.formats[2].format.font().bold());
    EXPECT_EQ(idle.formats[2].format.foreground().color(), QColor(170, 170, 170));
    // A build identifier stands in for a missing code name.
    const auto rolling = QVMainController::idleStatusText(
        QStringLiteral("5.0.0"), QStringLiteral("500"),
        QStringLiteral("NAME=Arch Linux\nBUILD_ID=rolling\n"), regular, bold);
    // This input has no VERSION_ID and nothing takes its place, so two spaces stand before the
    // bracket.
    EXPECT_TRUE(rolling.text.endsWith(QStringLiteral("running on Arch Linux  (rolling)")));
}

} // namespace
