// Class sets: one class per name across the built-in rules and the chosen
// file, priorities, numbering, order, colours, the fragmented class, the
// per-class sort, and the shipped rule files.
#include "RuleFixture.h"

namespace {

class ClassSet : public RuleFixture {};

TEST_F(ClassSet, AClassNamedTwiceIsOneClass) {
    setBuiltin("class \"shared\" {\nlocked\n}\n");
    auto engine = load("class \"shared\" {\nspecial\n}\ndisplay class \"shared\" {\n"
                       "match all files\n}\n");
    ASSERT_TRUE(engine);
    ASSERT_EQ(engine->classes().size(), 1);
    const QVClassificationClass *c = engine->classWithName("shared");
    EXPECT_TRUE(c->positionsAreLocked());
    EXPECT_TRUE(c->isSpecialFile());
    EXPECT_FALSE(c->isDisplayClass()); // made as a main class
    EXPECT_EQ(c->matchers().size(), 1u);
}

TEST_F(ClassSet, PrioritiesNumbersAndOrder) {
    setBuiltin("class \"A\" {\n}\n");
    auto engine = load("class \"B\" {\npriority 10\n}\n"
                       "class \"C\" {\n}\n"
                       "display class \"D\" {\n}\n"
                       "class \"E\" {\npriority 5\n}\n"
                       "class \"F\" {\npriority 5\n}\n"
                       "order {\n\"C\"\n\"A\"\n\"nobody\"\n\"E\"\n}\n");
    ASSERT_TRUE(engine);
    EXPECT_TRUE(log_.isEmpty());
    EXPECT_EQ(engine->classWithName("A")->priority(), 0u);
    EXPECT_EQ(engine->classWithName("B")->priority(), 10u);
    EXPECT_EQ(engine->classWithName("C")->priority(), 11u);
    EXPECT_EQ(engine->classWithName("D")->priority(), 0u); // display classes count apart
    // Sorted by priority and numbered in that order.
    QStringList names;
    const auto classes = engine->classes();
    for (int i = 0; i < classes.size(); ++i) {
        names.append(classes[i]->name());
        EXPECT_EQ(classes[i]->classID(), i + 1);
        EXPECT_EQ(engine->classFromID(uint32_t(i + 1)), classes[i]);
        if (i) {
            EXPECT_LE(classes[i - 1]->priority(), classes[i]->priority());
        }
    }
    EXPECT_EQ(names.size(), 6);
    EXPECT_EQ(names.last(), "C");
    EXPECT_EQ(names[names.size() - 2], "B");
    // The order block; unnamed classes and names of no class keep no place.
    EXPECT_EQ(engine->classSortOrder(), (QStringList{"C", "A", "nobody", "E"}));
    EXPECT_EQ(engine->classWithName("C")->classOrder(), 0u);
    EXPECT_EQ(engine->classWithName("A")->classOrder(), 1u);
    EXPECT_EQ(engine->classWithName("E")->classOrder(), 3u);
    EXPECT_EQ(engine->classWithName("B")->classOrder(), 0xFFFFFFFFu);
    EXPECT_EQ(engine->classWithName("D")->classOrder(), 0xFFFFFFFFu);
}

TEST_F(ClassSet, ClassNumbersOutsideTheSetHaveNoClass) {
    auto engine = load("class \"A\" {\n}\nclass \"B\" {\n}\n");
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->classFromID(0), nullptr);
    EXPECT_EQ(engine->classFromID(1)->name(), "A");
    EXPECT_EQ(engine->classFromID(2)->name(), "B");
    // A number stored by a larger class set, or a damaged map.
    EXPECT_EQ(engine->classFromID(3), nullptr);
    EXPECT_EQ(engine->classFromID(0xFFFF), nullptr);
    EXPECT_EQ(engine->classFromID(0xFFFFFFFF), nullptr);
}

TEST_F(ClassSet, NoMoreClassesThanSixteenBitNumbers) {
    // 65 535 classes are numbered 1 to 65 535; one more would wrap to 0.
    QByteArray text;
    for (int i = 0; i < 0xFFFF; ++i) text += "class \"" + QByteArray::number(i) + "\" {}\n";
    auto engine = load(text);
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->classFromID(0xFFFF)->classID(), 0xFFFF);
    engine = load(text + "class \"one more\" {}\n");
    EXPECT_FALSE(engine);
    EXPECT_EQ(log_, QStringList{at(0x10000, "too many classes")});
}

TEST_F(ClassSet, ColoursFromRuleStrings) {
    struct Case {
        const char *text;
        QVClassificationColor color;
        uint32_t value;
    };
    const Case cases[] = {
        {"#fff", {1, 1, 1, 1}, 0xFFFFFFFF},
        {"#ff0000", {1, 0, 0, 1}, 0xFF0000FF},
        {"0x00ff00", {0, 1, 0, 1}, 0xFF00FF00},
        {"#f", {0, 0, 0, 1}, 0xFF000000},
        {"#", {0, 0, 0, 1}, 0xFF000000},
        {"#ffff", {1, 1, 1, 1}, 0xFFFFFFFF}, // 3 to 5 digits: the first three
        {"#80402010", {128 / 255.0f, 64 / 255.0f, 32 / 255.0f, 1}, 0xFF204080},
        {"System:controlColor", {0, 0, 0, 1}, 0xFF000000}, // no colour lists here
        {"red", {0, 0, 0, 1}, 0xFF000000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(QVClassificationClass::colorFromString(c.text), c.color);
        QVClassificationClass cls("x", false);
        cls.setColor(QVClassificationClass::colorFromString(c.text));
        EXPECT_EQ(cls.colorValue(), c.value);
        EXPECT_EQ(cls.colorComponents()[0], c.color.red);
        EXPECT_EQ(cls.colorComponents()[3], 1.0f);
    }
}

TEST_F(ClassSet, TheFragmentedClass) {
    auto engine = load("class \"two\" {\nmatch files where file is fragmented\nmatch all files\n}\n"
                       "class \"not\" {\nmatch files where file isn't fragmented\n}\n");
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->fragmentedClass(), nullptr);

    engine = load("class \"other\" {\nmatch all files\n}\n"
                  "display class \"frag\" {\nmatch files where file is fragmented\n}\n"
                  "class \"later\" {\nmatch files where file is fragmented\n}\n");
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->fragmentedClass());
    EXPECT_EQ(engine->fragmentedClass()->name(), "frag");
}

TEST_F(ClassSet, LoadsThatFail) {
    // The chosen set cannot be opened.
    EXPECT_FALSE(loadFile(root() + "/absent.classes"));
    ASSERT_EQ(log_.size(), 1);
    EXPECT_TRUE(log_[0].contains("unable to open class set")) << log_[0].toStdString();
    // A folder as the chosen set.
    EXPECT_FALSE(loadFile(root()));
    // No built-in rules in the app folder.
    QFile::remove(builtinPath());
    EXPECT_FALSE(load("class \"A\" {\n}\n"));
    // The built-in rules end inside a statement: the chosen set continues it.
    setBuiltin("class \"A\" {\n");
    EXPECT_TRUE(load("}\n"));
    EXPECT_TRUE(log_.isEmpty());
}

TEST_F(ClassSet, TheShippedRuleFilesLoadWithoutAMessage) {
    JTBundle::mainBundle().setBundlePath(QStringLiteral(KORVANE_RESOURCES "/../.."));
    auto engine = loadFile(QStringLiteral(KORVANE_RESOURCES "/Default.classes"));
    ASSERT_TRUE(engine);
    EXPECT_TRUE(log_.isEmpty()) << log_.join('\n').toStdString();
    ASSERT_TRUE(engine->fragmentedClass());
    // The volume's own structures that must stay put.
    for (const char *name : {"Volume header", "Alternate volume header", "Journal",
                             "Journal information block", "Bad blocks", "Startup file"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(engine->classWithName(name));
        EXPECT_TRUE(engine->classWithName(name)->positionsAreLocked());
    }
    for (const char *name : {"Catalog file", "Extents file", "Attributes file", "Allocation file"})
        EXPECT_FALSE(engine->classWithName(name)->positionsAreLocked()) << name;
    // Every class is numbered once, in priority order.
    const auto classes = engine->classes();
    for (int i = 0; i < classes.size(); ++i) EXPECT_EQ(classes[i]->classID(), i + 1);
    EXPECT_EQ(engine->classWithName("System")->classOrder(), 0u);
    // The media classes come from the included resource.
    for (const char *name : {"Pictures", "Music", "Movies"})
        EXPECT_TRUE(engine->classWithName(name)) << name;
    // No expression of the shipped set is invalid.
    for (const QVClassificationClass *cls : classes) {
        for (const auto &m : cls->matchers()) {
            const auto *e = dynamic_cast<const QVClassificationExpressionMatcher *>(m.get());
            if (!e) continue;
            EXPECT_FALSE(e->expression()->description().contains("<bad expression>"))
                << cls->name().toStdString();
        }
    }

    // The built-in rules alone, with an empty chosen set.
    engine = load("");
    EXPECT_TRUE(engine);
}

} // namespace
