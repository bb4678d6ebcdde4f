// Script values: an engine's options as a record and back (the tables of
// the four-character codes and of the descriptor types, the assertion
// texts), and their D-Bus form.
#include "JTApp/JTException.h"
#include "app/scripting/QVScriptDescriptor.h"
#include "app/scripting/QVScriptingBus.h"

#include <QDBusArgument>
#include <QDBusVariant>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace QVScriptingBus;

namespace {

// The parameter is an array of exactly five chars, four and the closing NUL, so a literal of
// another length doesn't compile.
uint32_t code(const char (&text)[5]) {
    return QVFourCharCode(text);
}

// The text of the assertion a conversion raises, or "" when none.
template <class F> QString raised(F convert) {
    // Only JTException is turned into text. Any other exception passes through and fails the test,
    // and an exception with an empty reason looks the same as none.
    try {
        convert();
    } catch (const JTException &e) {
        return e.reason();
    }
    return {};
}

QVScriptDescriptor recordOf(std::initializer_list<std::pair<uint32_t, QVScriptDescriptor>> items) {
    QVScriptDescriptor record = QVScriptDescriptor::record();
    for (const auto &[keyword, value] : items) record.setDescriptorForKeyword(value, keyword);
    return record;
}

} // namespace

TEST(ScriptParameters, TheEightCodesStandForTheOptionKeysBothWays) {
    const std::vector<std::pair<const char *, const char *>> table = {
        {"qvcm", "kCompactMetadata"},       {"qvau", "kCompactAllowUnsafeMoves"},
        {"qvcf", "kCompactFully"},          {"qvcb", "kCompactBTrees"},
        {"qvrb", "kCompactRebuildBTrees"},  {"qvmo", "kCompactMaintainOrder"},
        {"qvmh", "kMetadataLimitsAreHard"}, {"qvpc", "kOptimizeUsePerClassSort"}};
    // Equal sizes together with the loop below show that the map holds these eight keys and no
    // further one.
    ASSERT_EQ(QVScriptCodesByOptionKey().size(), table.size());
    for (const auto &[c, key] : table) {
        const uint32_t value = *QVFourCharCodeFromString(QLatin1String(c));
        EXPECT_EQ(QVScriptCodesByOptionKey().at(QLatin1String(key)), value) << key;
        EXPECT_EQ(QVScriptOptionKeysByCode().at(value), QLatin1String(key)) << c;
    }
    // The first character is the highest byte: q is 71, v is 76, c is 63 and m is 6d in hex.
    EXPECT_EQ(code("qvcm"), 0x7176636du);
}

TEST(ScriptParameters, OptionValuesBecomeDescriptorsByTheirType) {
    struct Case {
        QVariant option;
        QVScriptDescriptor descriptor;
        QVariant readBack; // invalid: the same as the option
    };
    // Some types widen on the way and don't come back as they were: an unsigned short 9 becomes a
    // uint32 and returns as uint, and an unsigned 64-bit 1 << 40 becomes an int64 and returns as
    // qlonglong. Those rows name the type expected back.
    const std::vector<Case> cases = {
        {QVariant(true), QVScriptDescriptor::boolean(true), {}},
        {QVariant(int(-7)), QVScriptDescriptor::int32(-7), {}},
        // A 64-bit signed option reads back as its low 32 bits.
        {QVariant(qlonglong(0x100000005LL)), QVScriptDescriptor::int32(5), QVariant(int(5))},
        {QVariant(uint(4000000000u)), QVScriptDescriptor::uint32(4000000000u), {}},
        {QVariant::fromValue(ushort(9)), QVScriptDescriptor::uint32(9), QVariant(uint(9))},
        {QVariant::fromValue(short(-3)), QVScriptDescriptor::int16(-3), {}},
        {QVariant(qulonglong(1ULL << 40)), QVScriptDescriptor::int64(int64_t(1) << 40),
         QVariant(qlonglong(1LL << 40))},
        {QVariant(1.5f), QVScriptDescriptor::float32(1.5f), {}},
        {QVariant(2.25), QVScriptDescriptor::float64(2.25), {}},
        {QVariant(QStringLiteral("Größe")), QVScriptDescriptor::text(QStringLiteral("Größe")), {}},
        {QVariant::fromValue(nullptr), QVScriptDescriptor::null(), {}},
    };
    for (const Case &c : cases) {
        const QVScriptDescriptor record =
            QVScriptRecordFromOptions({{QStringLiteral("kCompactFully"), c.option}});
        ASSERT_EQ(record.descriptorType(), code("reco"));
        const QVScriptDescriptor *item = record.descriptorForKeyword(code("qvcf"));
        ASSERT_TRUE(item) << c.option.typeName();
        EXPECT_EQ(*item, c.descriptor) << c.option.typeName();
        const QVariant back =
            QVScriptOptionsFromRecord(record).value(QStringLiteral("kCompactFully"));
        const QVariant expected = c.readBack.isValid() ? c.readBack : c.option;
        // The type is compared on its own because QVariant's equality converts between numeric
        // types, so an int 9 and a uint 9 would pass as equal.
        EXPECT_EQ(back.typeId(), expected.typeId()) << c.option.typeName();
        // A nullptr has just one value, so the type check above already says everything.
        if (expected.typeId() != QMetaType::Nullptr) {
            EXPECT_EQ(back, expected) << c.option.typeName();
        }
    }
}

TEST(ScriptParameters, EveryTextTypeReadsAsAStringAndTheBooleanCodesAsBooleans) {
    // Six bytes are three UTF-16 units in the machine's own byte order: the byte order mark, h and
    // i. The mark must not turn up in the string read back.
    const QByteArray utf16(reinterpret_cast<const char *>(u"\ufeffhi"), 6);
    // The formats end their text differently. "cstr" stops at the first NUL, so the seven bytes of
    // "hi\0junk" read as "hi"; the explicit length is needed to get the bytes after the NUL in at
    // all. "pstr" starts with a length byte, here 2. "true" and "fals" carry their value in the
    // type code and have no data.
    const std::vector<std::pair<QVScriptDescriptor, QVariant>> cases = {
        {{code("TEXT"), "hi"}, QStringLiteral("hi")},
        {{code("cstr"), QByteArray("hi\0junk", 7)}, QStringLiteral("hi")},
        {{code("encs"), "hi"}, QStringLiteral("hi")},
        {{code("pstr"), "\x02hi"}, QStringLiteral("hi")},
        {{code("utf8"), "h\xc3\xa9"}, QStringLiteral("hé")},
        {{code("ut16"), utf16}, QStringLiteral("hi")},
        {{code("sutx"), QVScriptDescriptor::text(QStringLiteral("hi")).data()},
         QStringLiteral("hi")},
        {QVScriptDescriptor::text(QStringLiteral("hi")), QStringLiteral("hi")},
        {{code("true"), {}}, true},
        {{code("fals"), {}}, false},
        {QVScriptDescriptor::boolean(false), false},
    };
    for (const auto &[descriptor, expected] : cases) {
        // Every value goes under the same key, which shows that the descriptor's type alone
        // decides what the option becomes.
        const QVariantMap options =
            QVScriptOptionsFromRecord(recordOf({{code("qvmo"), descriptor}}));
        EXPECT_EQ(options.value(QStringLiteral("kCompactMaintainOrder")), expected)
            << qPrintable(QVFourCharString(descriptor.descriptorType()));
    }
}

TEST(ScriptParameters, ForeignCodesAreDroppedAndUnknownTypesAndNonRecordsRefused) {
    const QVariantMap options =
        QVScriptOptionsFromRecord(recordOf({{code("zzzz"), QVScriptDescriptor::int32(1)},
                                            {code("qvcb"), QVScriptDescriptor::boolean(true)},
                                            // A foreign code is dropped whatever its type.
                                            {code("yyyy"), {code("obj "), {}}}}));
    EXPECT_EQ(options, (QVariantMap{{QStringLiteral("kCompactBTrees"), true}}));

    // The same "obj " type that was ignored under a foreign code raises under a known one. The
    // message gives the type in hex: 6f 62 6a 20 spells "obj" and a space.
    EXPECT_EQ(raised([] {
                  QVScriptOptionsFromRecord(recordOf({{code("qvcb"), {code("obj "), {}}}}));
              }),
              QStringLiteral("Unknown Apple Event Descriptor type 6f626a20"));
    // The type in the message is the one an int32 descriptor carries, "long", or 6c 6f 6e 67 in
    // hex.
    EXPECT_EQ(raised([] { QVScriptOptionsFromRecord(QVScriptDescriptor::int32(3)); }),
              QStringLiteral("Must use an AppleScript record type (was 6c6f6e67)."));
    // A list with even one item is refused, here as 6c 69 73 74, "list"; only the empty list
    // checked below passes.
    EXPECT_EQ(raised([] {
                  QVScriptOptionsFromRecord(QVScriptDescriptor::list({QVScriptDescriptor::null()}));
              }),
              QStringLiteral("Must use an AppleScript record type (was 6c697374)."));
    // An empty list is an empty option set.
    EXPECT_TRUE(QVScriptOptionsFromRecord(QVScriptDescriptor::list()).isEmpty());
}

TEST(ScriptParameters, OptionsWithoutADescriptorAreRefusedAndKeysWithoutACodeLeftOut) {
    // The C++ type counts, not the width or the value: a long holding 3 is refused although int
    // and qlonglong are accepted. The quoted letter in the message stands for long.
    EXPECT_EQ(raised([] {
                  QVScriptRecordFromOptions(
                      {{QStringLiteral("kCompactFully"), QVariant::fromValue(long(3))}});
              }),
              QStringLiteral("Cannot convert numbers of type 'l\" to an Apple Event Descriptor."));
    EXPECT_TRUE(
        raised([] {
            QVScriptRecordFromOptions({{QStringLiteral("kCompactFully"), QVariantList{1, 2}}});
        }).startsWith(QStringLiteral("Cannot convert ")));
    // kCompactLimit isn't among the eight keys, so it's dropped without an error. The other option
    // is kept although it's false: a false value is still an item, not an absent one.
    const QVScriptDescriptor record = QVScriptRecordFromOptions(
        {{QStringLiteral("kCompactLimit"), 5}, {QStringLiteral("kCompactMetadata"), false}});
    ASSERT_EQ(record.recordItems().size(), 1u);
    EXPECT_EQ(record.recordItems()[0].first, code("qvcm"));
}

TEST(ScriptBus, EachDBusTypeStandsForOneDescriptorTypeAndTheOthersTravelTagged) {
    registerTypes();
    // The last three rows need the tag to keep their type. D-Bus has no 32-bit float, so a plain
    // 0.25 would come back as a float64, and "utf8" sent as a plain string would come back with
    // the descriptor type of ordinary text.
    const std::vector<std::pair<QVScriptDescriptor, int>> cases = {
        {QVScriptDescriptor::boolean(true), QMetaType::Bool},
        {QVScriptDescriptor::int16(-2), QMetaType::Short},
        {QVScriptDescriptor::int32(-70000), QMetaType::Int},
        {QVScriptDescriptor::uint32(70000), QMetaType::UInt},
        {QVScriptDescriptor::int64(-(int64_t(1) << 40)), QMetaType::LongLong},
        {QVScriptDescriptor::float64(0.5), QMetaType::Double},
        {QVScriptDescriptor::text(QStringLiteral("x")), QMetaType::QString},
        {QVScriptDescriptor::float32(0.25f), qMetaTypeId<TaggedDescriptor>()},
        {QVScriptDescriptor::null(), qMetaTypeId<TaggedDescriptor>()},
        {{code("utf8"), "ok"}, qMetaTypeId<TaggedDescriptor>()},
    };
    QVScriptDescriptor record = QVScriptDescriptor::record();
    // Counting up changes the last character, so the ten descriptors get the keywords "aaaa" to
    // "aaaj" and none replaces another.
    uint32_t keyword = code("aaaa");
    for (const auto &[descriptor, busType] : cases) {
        // The bus type is checked apart from the round trip below, which would also succeed if
        // every value travelled tagged.
        EXPECT_EQ(busFromDescriptor(descriptor).userType(), busType)
            << qPrintable(QVFourCharString(descriptor.descriptorType()));
        EXPECT_EQ(descriptorFromBus(busFromDescriptor(descriptor)), descriptor);
        record.setDescriptorForKeyword(descriptor, keyword++);
    }
    EXPECT_EQ(recordFromBus(busFromRecord(record)), record);
    // D-Bus values with no descriptor (an array) are refused by the reader.
    const QVariantMap odd{
        {QStringLiteral("qvcf"), QVariant::fromValue(QDBusVariant(QStringList{"a"}))}};
    // Both steps run inside the lambda, so the test holds whether the array is refused while the
    // record is built or while its options are read.
    EXPECT_TRUE(raised([&] {
                    QVScriptOptionsFromRecord(recordFromBus(odd));
                }).startsWith(QStringLiteral("Unknown Apple Event Descriptor type")));
}

TEST(ScriptBus, PathElementsKeepLettersAndDigitsAndEscapeTheRest) {
    // The names cover a slash, a space, a hyphen, letters outside ASCII, the underscore that
    // itself begins an escape, and the empty name, which must come back empty.
    for (const QString &name : {QStringLiteral("/dev/loop0p1"), QStringLiteral("Full Defrag"),
                                QStringLiteral("dm-2"), QStringLiteral("Größe_1"), QString()}) {
        const QString element = pathElement(name);
        // isLetterOrNumber is also true for letters such as ö, so the limit of 128 is needed:
        // D-Bus allows only ASCII letters, digits and the underscore in a path element.
        for (QChar c : element)
            EXPECT_TRUE((c.isLetterOrNumber() && c.unicode() < 128) || c == u'_');
        EXPECT_EQ(nameFromPathElement(element), name);
    }
    // A slash is 2f in hex and becomes "_2f". An escape has a fixed length of two digits, so the
    // "de" that follows in "_2fdev" is read as plain letters although both are hex digits too.
    EXPECT_EQ(pathElement(QStringLiteral("/dev/sdb1")), QStringLiteral("_2fdev_2fsdb1"));
}
