/*
 * Runs JTMutableArrayAdaptor against a real array in the user defaults and checks that edits reach
 * the store while dictionary adaptors handed out earlier keep track of their elements. Inserting
 * or removing shifts the index of the living dictionary adaptors behind that place. A dictionary
 * adaptor detaches when its element is removed or replaced, and also after its own first change;
 * from then on it works on its own copy.
 */
#include "InterfaceKit/JTMutableArrayAdaptor.h"

#include "InterfaceKitTestSupport.h"
#include "JTApp/JTException.h"
#include "JTApp/JTUserDefaults.h"
#include "JTApp/testing/JTTestSupport.h"

#include <gtest/gtest.h>

namespace {

QVariantMap entry(const QString &name) {
    return {{QStringLiteral("name"), name}};
}

class ArrayAdaptorTest : public ::testing::Test {
  protected:
    // The standard defaults outlive a single test, so each one starts by storing P and Q, and
    // TearDown removes the key again.
    void SetUp() override {
        widgetApplication();
        defaults.setObjectForKey(QVariantList{entry("P"), entry("Q")}, key);
        array = JTMutableArrayAdaptor::adaptorWithTargetKeyPath(
            std::make_shared<JTUserDefaultsKeyPathStore>(defaults), key);
    }
    void TearDown() override { defaults.removeObjectForKey(key); }
    // Reads the defaults directly instead of through the adaptor, and joins name and x, so "Q1"
    // means element Q with x set to "1".
    QStringList stored() const {
        QStringList names;
        for (const QVariant &v : defaults.arrayForKey(key))
            names << v.toMap().value("name").toString() + v.toMap().value("x").toString();
        return names;
    }
    // std::get throws when the element is not a dictionary, so use this just for indexes that hold
    // one.
    std::shared_ptr<JTMutableDictInArrayAdaptor> dict(qsizetype index) {
        return std::get<std::shared_ptr<JTMutableDictInArrayAdaptor>>(array->objectAtIndex(index));
    }

    const QString key = QStringLiteral("filesToDelete");
    JTUserDefaults &defaults = JTUserDefaults::standardUserDefaults();
    std::shared_ptr<JTMutableArrayAdaptor> array;
};

TEST_F(ArrayAdaptorTest, InsertShiftsAndTheFirstChangeDetaches) {
    auto d1 = dict(1);
    array->insertObjectAtIndex(entry("R"), 0);
    EXPECT_EQ(stored(), QStringList({"R", "P", "Q"}));
    EXPECT_EQ(d1->arrayIndex(), 2u);
    // This first change is written to index 2, where Q now lies, and then cuts the link; the
    // second change below stays in d1 and leaves the store at Q1.
    d1->setObjectForKey("1", "x");
    EXPECT_EQ(stored(), QStringList({"R", "P", "Q1"}));
    EXPECT_TRUE(d1->isDetached());
    d1->setObjectForKey("2", "x");
    EXPECT_EQ(stored(), QStringList({"R", "P", "Q1"}));
    EXPECT_EQ(d1->objectForKey("x"), "2");
}

TEST_F(ArrayAdaptorTest, RemovalShiftsDetachesAndDetachedStaysDetached) {
    auto d0 = dict(0);
    auto d1 = dict(1);
    array->removeObjectAtIndex(0);
    EXPECT_EQ(stored(), QStringList({"Q"}));
    EXPECT_TRUE(d0->isDetached());
    EXPECT_EQ(d1->arrayIndex(), 0u);
    // S now occupies index 0, where d0 once pointed, yet d0 must not attach to it. S also pushes
    // d1 from 0 to 1, and taking S out again below brings it back to 0.
    array->insertObjectAtIndex(entry("S"), 0);
    array->addObject(entry("T"));
    EXPECT_TRUE(d0->isDetached());
    EXPECT_EQ(d1->arrayIndex(), 1u);
    array->removeLastObject();
    array->removeObjectAtIndex(0);
    EXPECT_TRUE(d0->isDetached());
    EXPECT_EQ(d1->arrayIndex(), 0u);
    d0->setObjectForKey("z", "x");
    EXPECT_EQ(stored(), QStringList({"Q"}));
    array->replaceObjectAtIndexWithObject(0, entry("U"));
    EXPECT_TRUE(d1->isDetached());
    EXPECT_EQ(stored(), QStringList({"U"}));
}

TEST_F(ArrayAdaptorTest, OtherElementsComeBackAsTheyAre) {
    array->addObject(QStringLiteral("plain"));
    EXPECT_EQ(array->count(), 3);
    const auto element = array->objectAtIndex(2);
    ASSERT_TRUE(std::holds_alternative<QVariant>(element));
    EXPECT_EQ(std::get<QVariant>(element), "plain");
    // A dictionary adaptor that goes away leaves the set.
    { auto gone = dict(0); }
    // The insertion shifts living dictionary adaptors, so it would reach the one just destroyed if
    // it were still registered.
    array->insertObjectAtIndex(entry("R"), 0);
    EXPECT_EQ(array->count(), 4);
}

TEST_F(ArrayAdaptorTest, IndexOutOfRangeThrowsAndStoresNothing) {
    const QStringList before = stored();
    // With two elements the valid indexes are 0 and 1, but insertion also accepts 2, the end, so
    // its first bad index is 3.
    const std::function<void()> calls[] = {
        [&] { array->objectAtIndex(2); },
        [&] { array->insertObjectAtIndex(entry("R"), 3); },
        [&] { array->removeObjectAtIndex(2); },
        [&] { array->removeObjectAtIndex(-1); },
        [&] { array->replaceObjectAtIndexWithObject(5, entry("R")); },
    };
    for (const auto &call : calls) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const JTException &e) {
            EXPECT_EQ(e.name(), "NSRangeException");
        }
        EXPECT_EQ(stored(), before);
    }
    defaults.setObjectForKey(QVariantList{}, key);
    EXPECT_THROW(array->removeLastObject(), JTException);
}

TEST_F(ArrayAdaptorTest, KeyPathsWalkIntoDictionaries) {
    JTUserDefaultsKeyPathStore store(defaults);
    // The path is stored as a dictionary under "outer" that holds "inner", not as one flat key
    // with a dot in it.
    store.setValueForKeyPath(QVariantList{1, 2}, "outer.inner");
    EXPECT_EQ(store.valueForKeyPath("outer.inner").toList().size(), 2);
    EXPECT_EQ(defaults.dictionaryForKey("outer").value("inner").toList().size(), 2);
    // TearDown clears just the fixture's own key, so this one has to be removed here.
    defaults.removeObjectForKey("outer");
}

} // namespace
