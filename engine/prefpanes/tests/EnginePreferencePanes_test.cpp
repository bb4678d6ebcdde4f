/*
 * Checks the option panes from the box through the user default to the options an engine hands to
 * a run, without starting a run. The fixture installs the pane factory and makes one engine of
 * each kind that has options, with no disk controller. Since the defaults and the factory are
 * shared by the whole process, the tests remove the keys they change and put the factory back
 * after clearing it. Boxes are clicked rather than set through the defaults, so the signal
 * connections are covered as well.
 */
#include "InterfaceKit/JTPreferencePane.h"
#include "JTApp/JTBundle.h"
#include "JTApp/JTUserDefaults.h"
#include "JTApp/testing/JTTestMain.h"
#include "engine/engines/QVAdvancedDefragEngine.h"
#include "engine/engines/QVCompactingDefragEngine.h"
#include "engine/engines/QVMetadataDefragEngine.h"
#include "engine/engines/QVQuickDefragEngine.h"
#include "engine/prefpanes/QVEnginePreferencePanes.h"

#include <QApplication>
#include <QCheckBox>
#include <gtest/gtest.h>

#include <functional>

namespace {

// Constructed anew for each test, so every test starts with engines that have no view yet. The
// registered defaults and the factory are in place before a test asks for its first pane.
class EnginePanesTest : public testing::Test {
  protected:
    EnginePanesTest() {
        JTBundle::mainBundle().setBundlePath(QStringLiteral(KORVANE_APP_DIR));
        QVRegisterDefragEngineDefaults();
        QVInstallEnginePreferencePanes();
        compact = QVDefragEngine::engineWithDiskController<QVCompactingDefragEngine>(nullptr);
        metadata = QVDefragEngine::engineWithDiskController<QVMetadataDefragEngine>(nullptr);
        optimize = QVDefragEngine::engineWithDiskController<QVAdvancedDefragEngine>(nullptr);
    }
    std::shared_ptr<QVCompactingDefragEngine> compact;
    std::shared_ptr<QVMetadataDefragEngine> metadata;
    std::shared_ptr<QVAdvancedDefragEngine> optimize;
};

// Pins down what is shared and what is not: two requests give two different panes, yet both point
// to the one view kept with the engine.
TEST_F(EnginePanesTest, EachEngineWithOptionsMakesItsViewOnceAndLabelsItsPanes) {
    struct Case {
        QVDefragEngine *engine;
        const char *identifier;
        const char *icon;
    } cases[] = {{compact.get(), "PrefPane{Compact}", "CompactPrefPaneIcon"},
                 {metadata.get(), "PrefPane{Metadata}", "MetadataPrefPaneIcon"},
                 {optimize.get(), "PrefPane{Optimize}", "AdvancedDefragPrefPaneIcon"}};
    for (const Case &c : cases) {
        const QString id = QString::fromLatin1(c.identifier);
        const auto first = c.engine->preferencePaneWithIdentifier(id);
        const auto second = c.engine->preferencePaneWithIdentifier(id);
        ASSERT_TRUE(first && second) << c.identifier;
        EXPECT_NE(first, second);
        EXPECT_NE(first->view(), nullptr);
        EXPECT_EQ(first->view(), second->view());
        EXPECT_EQ(first->paneIdentifier(), id);
        EXPECT_EQ(first->label(), c.engine->name());
        // The file lookup that follows is a separate check, so that a failure tells a missing
        // image from a pane that was not given its icon.
        EXPECT_FALSE(first->icon().isNull()) << c.icon;
        EXPECT_FALSE(JTBundle::mainBundle()
                         .pathForResourceOfType(QString::fromLatin1(c.icon), QStringLiteral("png"))
                         .isEmpty());
        // A box for every default the engine reads.
        for (const QString &key :
             QVEnginePreferencePanes::defaultKeysOfEngine(c.engine->identifier()))
            EXPECT_NE(QVEnginePreferencePanes::checkBoxForKey(first->view(), key), nullptr)
                << qPrintable(key);
    }
    // The on-line and other engines have no pane.
    auto quick = QVDefragEngine::engineWithDiskController<QVQuickDefragEngine>(nullptr);
    EXPECT_EQ(quick->preferencePaneWithIdentifier(QStringLiteral("PrefPane{Quick}")), nullptr);
    // Without the factory the engine layer alone makes none.
    QVDefragEngine::setPreferencePaneFactory(nullptr);
    // A new engine, because `metadata` already keeps a view from the loop above and would not show
    // what happens from a clean start.
    auto bare = QVDefragEngine::engineWithDiskController<QVMetadataDefragEngine>(nullptr);
    EXPECT_EQ(bare->preferencePaneWithIdentifier(QStringLiteral("x")), nullptr);
    QVInstallEnginePreferencePanes();
}

// Two clicks take each box through both states, and the engine's options are read after each. The
// expectations are stated relative to the registered value, so they hold whichever way a default
// is registered.
TEST_F(EnginePanesTest, AToggledBoxWritesItsDefaultAndTheNextOptionsCarryIt) {
    using Options = std::function<QVariantMap()>;
    struct Case {
        QVDefragEngine *engine;
        const char *key;
        const char *option;
        // Marks an option that reads the opposite of its default: with
        // simpleCompactRespectsMetadata on, kCompactMetadata must be off. If the registered value
        // is false, the first click makes the default true and the option false, and the second
        // click reverses both.
        bool inverse;
        // A function rather than a stored map, because the options have to be built again after
        // each click to show the new default.
        Options options;
    } cases[] = {
        {compact.get(), "simpleCompactRespectsMetadata", kCompactMetadata, true,
         [&] { return compact->compactOptions(); }},
        {compact.get(), "simpleCompactAllowUnsafeMoves", kCompactAllowUnsafeMoves, false,
         [&] { return compact->compactOptions(); }},
        {compact.get(), "simpleCompactFullyCompact", kCompactFully, false,
         [&] { return compact->compactOptions(); }},
        {compact.get(), "simpleCompactCompactsBTrees", kCompactBTrees, false,
         [&] { return compact->compactOptions(); }},
        {metadata.get(), "metadataReservationsAreHardLimits", kMetadataLimitsAreHard, false,
         [&] { return metadata->metadataOptions(true); }},
        {metadata.get(), "metadataCompactsBTrees", kCompactBTrees, false,
         [&] { return metadata->metadataOptions(true); }},
        {optimize.get(), "advancedDefragPerClassSort", kOptimizeUsePerClassSort, false,
         [&] { return optimize->optimizeOptions(); }},
    };
    JTUserDefaults &defaults = JTUserDefaults::standardUserDefaults();
    for (const Case &c : cases) {
        const QString key = QString::fromLatin1(c.key);
        defaults.removeObjectForKey(key);
        // The identifier can be any string here, since the boxes follow from the engine. The view
        // built for an engine's first case also serves its later cases.
        const auto pane = c.engine->preferencePaneWithIdentifier(QStringLiteral("p"));
        QCheckBox *box = QVEnginePreferencePanes::checkBoxForKey(pane->view(), key);
        ASSERT_NE(box, nullptr) << c.key;
        // Read after the stored value has been removed, so this is the fallback that was
        // registered for the key.
        const bool registered = defaults.boolForKey(key);
        EXPECT_EQ(box->isChecked(), registered) << c.key;
        box->click();
        EXPECT_EQ(defaults.objectForKey(key).toBool(), !registered) << c.key;
        EXPECT_EQ(c.options().value(QString::fromLatin1(c.option)).toBool(),
                  c.inverse ? registered : !registered)
            << c.key;
        box->click();
        EXPECT_EQ(c.options().value(QString::fromLatin1(c.option)).toBool(),
                  c.inverse ? !registered : registered)
            << c.key;
        // The second click brings back the registered value but stores it explicitly, so the key
        // still has to be removed.
        defaults.removeObjectForKey(key);
    }
    // The engine switch has a box of its own.
    const auto pane = compact->preferencePaneWithIdentifier(QStringLiteral("p"));
    // Read back from the default itself rather than from compactOptions. A single click must end
    // in true, so the test counts on this default being off beforehand.
    QVEnginePreferencePanes::checkBoxForKey(pane->view(), QStringLiteral("compactUseOldEngine"))
        ->click();
    EXPECT_TRUE(defaults.boolForKey(QStringLiteral("compactUseOldEngine")));
    defaults.removeObjectForKey(QStringLiteral("compactUseOldEngine"));
}

// Covers the `needs` link between two boxes for both engines that have one: the rebuild box
// follows the compact box on its first display and on each later toggle.
TEST_F(EnginePanesTest, RebuildingIsOfferedOnlyWhileCompactingTheTreesIsOn) {
    JTUserDefaults &defaults = JTUserDefaults::standardUserDefaults();
    struct Case {
        QVDefragEngine *engine;
        const char *compacts, *rebuilds, *option;
        std::function<QVariantMap()> options;
    } cases[] = {
        {compact.get(), "simpleCompactCompactsBTrees", "simpleCompactRebuildsBTrees",
         kCompactRebuildBTrees, [&] { return compact->compactOptions(); }},
        {metadata.get(), "metadataCompactsBTrees", "metadataRebuildsBTrees", kCompactRebuildBTrees,
         [&] { return metadata->metadataOptions(true); }},
    };
    for (const Case &c : cases) {
        // Both keys are cleared before the view is rebuilt, because the enabled state of the
        // rebuild box is first taken from the compact box as it is created. The checks below count
        // on compacting being off by default.
        defaults.removeObjectForKey(QString::fromLatin1(c.compacts));
        defaults.removeObjectForKey(QString::fromLatin1(c.rebuilds));
        c.engine->prefPaneView().reset(); // a fresh view reads the defaults anew
        const auto pane = c.engine->preferencePaneWithIdentifier(QStringLiteral("p"));
        QCheckBox *compacts =
            QVEnginePreferencePanes::checkBoxForKey(pane->view(), QString::fromLatin1(c.compacts));
        QCheckBox *rebuilds =
            QVEnginePreferencePanes::checkBoxForKey(pane->view(), QString::fromLatin1(c.rebuilds));
        ASSERT_TRUE(compacts && rebuilds);
        EXPECT_FALSE(compacts->isChecked());
        EXPECT_FALSE(rebuilds->isEnabled());
        compacts->click();
        EXPECT_TRUE(rebuilds->isEnabled());
        rebuilds->click();
        // Read while both boxes are on. After compacting is switched off again, it is the box's
        // enabled state that is tested, not the option.
        EXPECT_TRUE(c.options().value(QString::fromLatin1(c.option)).toBool());
        compacts->click();
        EXPECT_FALSE(rebuilds->isEnabled());
        // Switching compacting off disabled the rebuild box without unchecking it, so its default
        // is still stored as on and both keys have to go.
        defaults.removeObjectForKey(QString::fromLatin1(c.compacts));
        defaults.removeObjectForKey(QString::fromLatin1(c.rebuilds));
    }
}

} // namespace

// The panes are widgets: an application on the offscreen platform.
int main(int argc, char **argv) {
    // Set before runAllTests, which is given QApplication as its application type, because the
    // platform is fixed once the application exists.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return runAllTests<QApplication>(argc, argv);
}
