// Property trees and the partition type table.
#include "JTApp/JTBundle.h"
#include "JTApp/testing/JTTestSupport.h"
#include "libpart/HVProperty.h"
#include "libpart/PartitionMap.h"
#include "libpart/PartitionTypeMap.h"
#include "libpart/SupportClass.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Every test of the program reads the shipped resources of the build
// tree's application folder.
class BundleEnvironment : public ::testing::Environment {
  public:
    // The folder is a string set by the build, and it is given to the bundle before the first test
    // runs.
    void SetUp() override { JTBundle::mainBundle().setBundlePath(QStringLiteral(KORVANE_APP_DIR)); }
};
// The initializer registers the environment while statics are set up, before any test is run. The
// variable exists for that effect alone, hence maybe_unused, and googletest takes ownership of the
// object.
[[maybe_unused]] const auto *bundleEnvironment =
    ::testing::AddGlobalTestEnvironment(new BundleEnvironment);

// A key is identified by its address, not by its text, so each declaration is a different key. The
// search test below relies on this.
HV_DECLARE_KEY(kTestFlags);
HV_DECLARE_KEY(kTestChildA);
HV_DECLARE_KEY(kTestChildB);
HV_DECLARE_KEY(kTestChildC);

// A copy is shallow: it has a value of its own but points to the same child properties. Changing a
// child through the copy would change the original's child too.
TEST(HVPropertyTest, CopySharesChildrenButNotTheValue) {
    auto a = HVProperty::boolPropertyWithKey(kTestChildA, QStringLiteral("A"), true);
    auto b = HVProperty::boolPropertyWithKey(kTestChildB, QStringLiteral("B"), false);
    // 1 << 40 does not fit in 32 bits, so reading it back shows that sizes keep their 64 bits.
    auto c = HVProperty::sizePropertyWithKey(kTestChildC, QStringLiteral("C"), 1ull << 40);
    auto flags =
        HVProperty::flagsPropertyWithKey(kTestFlags, QStringLiteral("Flags"), 5, {a, b, c});
    ASSERT_EQ(flags->children().size(), 3);
    EXPECT_EQ(flags->children()[0], a);
    EXPECT_EQ(flags->children()[1], b);
    EXPECT_EQ(flags->children()[2], c);
    EXPECT_EQ(flags->type(), QStringLiteral("Flags"));
    EXPECT_EQ(c->type(), QStringLiteral("Size (Bytes)"));
    EXPECT_EQ(c->value().toULongLong(), 1ull << 40);

    auto copy = flags->copy();
    // The copy goes from 5 to 9 and the original must still answer 5.
    copy->setValue(9u);
    EXPECT_EQ(flags->value().toUInt(), 5u);
    EXPECT_EQ(copy->value().toUInt(), 9u);
    EXPECT_EQ(copy->children()[0], a); // shared, not copied
    const QVariant same = flags->value();
    // Setting an equal value must leave the property as it was. The variant is a separate copy, so
    // the property is not handed a reference to its own value.
    flags->setValue(same);
    EXPECT_EQ(flags->value(), same);
}

// Two properties carry the same key with different values, so the text that comes back tells which
// one the search reached first.
TEST(HVPropertyTest, SearchFindsANestedKeyByIdentityOnly) {
    auto inner = HVProperty::propertyWithKey(kPropVolumeName, QStringLiteral("Name"),
                                             QStringLiteral("String"), QStringLiteral("Inner"));
    auto outer = HVProperty::propertyWithKey(kTestFlags, QStringLiteral("F"),
                                             QStringLiteral("Flags"), 1u, {inner});
    auto later = HVProperty::propertyWithKey(kPropVolumeName, QStringLiteral("Name"),
                                             QStringLiteral("String"), QStringLiteral("Later"));
    // The match inside outer lies one level down, yet it wins over later, which stands at the top
    // level: the search goes depth first.
    HVPropertyList tree{outer, later};
    // Children come before the next sibling.
    EXPECT_EQ(HVFindProperty(tree, kPropVolumeName).toString(), QStringLiteral("Inner"));
    // This string is a new object at another address. Whatever its text, it is not the declared
    // key, so the search must answer an invalid variant.
    const QString equalText = QStringLiteral("kPropVolumeName");
    EXPECT_FALSE(HVFindProperty(tree, &equalText).isValid());
}

TEST(HVPropertyTest, DictionaryHelpers) {
    QVariantMap d{{QStringLiteral("yes"), true}, {QStringLiteral("no"), false}};
    EXPECT_TRUE(HVExtensions::boolForKey(d, QStringLiteral("yes")));
    EXPECT_FALSE(HVExtensions::boolForKey(d, QStringLiteral("no")));
    // An absent key reads as false, so callers cannot tell it from a stored false.
    EXPECT_FALSE(HVExtensions::boolForKey(d, QStringLiteral("absent")));
    // An invalid variant is not stored, so the key stays absent instead of being present without a
    // value. Callers can pass on a missing value without testing it first.
    JTAddToDictionary::addToDictionaryWithKey(QVariant(), d, QStringLiteral("absent"));
    JTAddToDictionary::addToDictionaryWithKey(3, d, QStringLiteral("three"));
    EXPECT_FALSE(d.contains(QStringLiteral("absent")));
    EXPECT_EQ(d.value(QStringLiteral("three")).toInt(), 3);
}

// This is the table in the source tree. Tests that use it build their own PartitionTypeMap and
// leave the shared one alone.
QString shippedTable() {
    return QStringLiteral(KORVANE_SOURCE_DIR "/share/korvane/partitionTypeInfo.plist");
}

TEST(PartitionTypeMapTest, PCCodesWithoutATable) {
    PartitionTypeMap map{QString()};
    // Without a table a code is named PC_ and two lower-case hex digits, padded with a zero: 7
    // gives PC_07 and 0xAF gives PC_af.
    EXPECT_EQ(map.partitionTypeFromPCTypeCode(7), QStringLiteral("PC_07"));
    EXPECT_EQ(map.partitionTypeFromPCTypeCode(0xAF), QStringLiteral("PC_af"));
    // A PC type code is one byte, so 256 is the first value without a name.
    EXPECT_TRUE(map.partitionTypeFromPCTypeCode(256).isNull());
    // Accepted are the PC_ form with two hex digits, decimal numbers and 0x numbers, with blanks
    // around them ignored. 0xFFFFFFFF means that there is no code. 256 and 0x100 are both one past
    // the byte range, and PC_123 has a digit too many. Windows_NTFS fails because this map has no
    // table; with the shipped table it gives 7.
    struct {
        const char *name;
        uint32_t code;
    } cases[] = {{"PC_07", 7},
                 {"7", 7},
                 {"07", 7},
                 {"0x07", 7},
                 {" 0x07 ", 7},
                 {"PC_ff", 255},
                 {"255", 255},
                 {"PC_123", 0xFFFFFFFF},
                 {"256", 0xFFFFFFFF},
                 {"0x100", 0xFFFFFFFF},
                 {"", 0xFFFFFFFF},
                 {"-1", 0xFFFFFFFF},
                 {"Windows_NTFS", 0xFFFFFFFF}};
    for (const auto &c : cases)
        EXPECT_EQ(map.pcTypeCodeFromPartitionType(QString::fromLatin1(c.name)), c.code) << c.name;
    // The PC scheme knows the 256 names and the boot record's.
    EXPECT_TRUE(map.isKnownTypeForScheme(QStringLiteral("PC_07"), &PCPartitionMapClass()));
    // The boot record's name belongs to the scheme although it is not one of the 256 code names.
    EXPECT_TRUE(
        map.isKnownTypeForScheme(QStringLiteral("PC_master_boot_record"), &PCPartitionMapClass()));
    // The PC code names belong to the PC scheme, and the GPT scheme must not take them over.
    EXPECT_FALSE(map.isKnownTypeForScheme(QStringLiteral("PC_07"), &GPTPartitionMapClass()));
}

// A type may be given as a listed name or as the text of a GUID. The text converts even if the
// table does not list it, but the way back then has no name to offer.
TEST(PartitionTypeMapTest, GUIDsConvertWhetherListedOrNot) {
    PartitionTypeMap map{shippedTable()};
    const QString raw = QStringLiteral("01234567-89AB-CDEF-0123-456789ABCDEF");
    auto guid = map.guidFromPartitionType(raw);
    // The result may be empty, so it is checked before the lines below dereference it.
    ASSERT_TRUE(guid);
    EXPECT_EQ(guid->stringValue(), raw);
    // An unlisted GUID gives a null string and not its own text, so a caller that wants to show
    // something has to fall back to stringValue itself.
    EXPECT_TRUE(map.partitionTypeFromGUID(*guid).isNull());
    auto hfs = map.guidFromPartitionType(QStringLiteral("Apple_HFS"));
    ASSERT_TRUE(hfs);
    // For a listed type the round trip holds: name to GUID and back gives the same name.
    EXPECT_EQ(map.partitionTypeFromGUID(*hfs), QStringLiteral("Apple_HFS"));
    EXPECT_FALSE(map.guidFromPartitionType(QStringLiteral("No_Such_Type")));
}

// It overrides nothing but the display name, so that text can reach the map only through the
// registration.
class NTFSTestSupport : public SupportClass {
  public:
    NTFSTestSupport() : SupportClass(QStringLiteral("TestNTFSSupportClass"), nullptr) {}
    std::optional<QString> displayName() const override { return QStringLiteral("Test NTFS"); }
};

TEST(PartitionTypeMapTest, ARegisteredSupportClassNamesItsTypeForSchemesThatKnowIt) {
    PartitionTypeMap map{shippedTable()};
    // The map hands back the very pointer it was given, as the checks below show, so the object
    // has to outlive the map. Being static, it does.
    static const NTFSTestSupport support;
    map.registerPartitionTypeSupportClass(QStringLiteral("Windows_NTFS"), &support);
    // This lookup takes no scheme. The registered class supplies the name here, in place of a text
    // from the table.
    EXPECT_EQ(map.genericDisplayNameForPartitionType(QStringLiteral("Windows_NTFS")),
              QStringLiteral("Test NTFS"));
    // The shared table decides what the scheme knows; the GPT scheme knows
    // only types with a GUID, and the NTFS name has none, so ask through a
    // type that both tables agree on.
    map.registerPartitionTypeSupportClass(QStringLiteral("MS_Data_Partition"), &support);
    // A registration alone is not enough: the class is returned for a scheme that knows the type.
    // MS_Data_Partition is known to GPT and not to PC, so the same type gives the class here and
    // null below.
    EXPECT_EQ(map.supportClassForPartitionTypeWithScheme(QStringLiteral("MS_Data_Partition"),
                                                         &GPTPartitionMapClass()),
              &support);
    EXPECT_EQ(map.supportClassForPartitionTypeWithScheme(QStringLiteral("MS_Data_Partition"),
                                                         &PCPartitionMapClass()),
              nullptr);
    // The mirror image: Windows_NTFS has a PC code but no GUID, so PC gives the class and GPT
    // gives null.
    EXPECT_EQ(map.supportClassForPartitionTypeWithScheme(QStringLiteral("Windows_NTFS"),
                                                         &PCPartitionMapClass()),
              &support);
    EXPECT_EQ(map.supportClassForPartitionTypeWithScheme(QStringLiteral("Windows_NTFS"),
                                                         &GPTPartitionMapClass()),
              nullptr);
}

TEST(PartitionTypeMapTest, TagsCountFromOneInAFixedOrder) {
    // Two maps are built from one file to show that the tags come from the table and not from the
    // particular object.
    PartitionTypeMap a{shippedTable()};
    PartitionTypeMap b{shippedTable()};
    const QStringList types = a.knownPartitionTypes();
    ASSERT_FALSE(types.isEmpty());
    // Tags 1 to n in the table's (sorted) order.
    for (qsizetype i = 0; i < types.size(); i++)
        EXPECT_EQ(a.partitionTypeForTag(uint32_t(i + 1)), types[i]);
    const QString hfs = QStringLiteral("Apple_HFS");
    // Tags start at 1 and list positions at 0, hence the + 1. A type at position 4 has tag 5.
    EXPECT_EQ(a.tagForPartitionTypeWithScheme(hfs, &GPTPartitionMapClass()),
              types.indexOf(hfs) + 1);
    EXPECT_EQ(a.partitionTypeForTag(1), b.partitionTypeForTag(1));
    // The last tag is compared as well as the first. Tags in between could not shift without
    // moving one of the ends, unless two types had changed places.
    EXPECT_EQ(a.partitionTypeForTag(uint32_t(types.size())),
              b.partitionTypeForTag(uint32_t(types.size())));
    // A type the scheme does not know has no tag there.
    EXPECT_EQ(
        a.tagForPartitionTypeWithScheme(QStringLiteral("Windows_NTFS"), &GPTPartitionMapClass()),
        -1);
    // A new registration takes the next tag.
    a.registerPartitionTypeDisplayName(QStringLiteral("PC_42"), QStringLiteral("Answer"));
    // types was copied before the registration, so its size is still the old count n and the new
    // type is expected at n + 1. Existing tags keep their numbers.
    EXPECT_EQ(a.partitionTypeForTag(uint32_t(types.size()) + 1), QStringLiteral("PC_42"));
}

TEST(PartitionTypeMapTest, EveryNameThePartsUseResolvesAndCHSCodesAreMarked) {
    PartitionTypeMap map{shippedTable()};
    // The list is written by hand, so a type name that is missing here is not checked. Add a name
    // when other code begins to rely on it.
    const char *names[] = {"Apple_HFS",
                           "Apple_HFSX",
                           "Apple_Boot",
                           "MS_Data_Partition",
                           "DOS_FAT_12",
                           "DOS_FAT_12_Hidden",
                           "DOS_FAT_16",
                           "DOS_FAT_16_Hidden",
                           "DOS_FAT_16_S",
                           "DOS_FAT_16_S_FreeDOS",
                           "DOS_FAT_16_S_Hidden",
                           "DOS_FAT_32",
                           "DOS_FAT_32_FreeDOS",
                           "DOS_FAT_32_Hidden",
                           "NEC_FAT_16_Big_Sectors",
                           "Olivetti_Service_Partition",
                           "Windows_FAT_16",
                           "Windows_FAT_16_Hidden",
                           "Windows_FAT_32",
                           "Windows_FAT_32_FreeDOS",
                           "Windows_FAT_32_Hidden",
                           "ATT_FAT_16_Big_Sectors",
                           "EFI_System_Partition",
                           "Windows_NTFS",
                           "Windows_NTFS_Hidden",
                           "Windows_FAT_16_FT",
                           "Windows_FAT_16_FT_Corrupt",
                           "Windows_NTFS_FT",
                           "Windows_NTFS_FT_Corrupt",
                           "Linux_Ext2FS",
                           "DOS_Extended",
                           "DOS_Extended_FreeDOS",
                           "DRDOS_Extended",
                           "Linux_Extended",
                           "THEOS_4_Extended",
                           "Windows_Extended",
                           "Windows_Extended_FreeDOS",
                           "EFI_Indicator",
                           "Empty",
                           "PC_master_boot_record"};
    for (const char *n : names) {
        const QString type = QString::fromLatin1(n);
        EXPECT_FALSE(map.genericDisplayNameForPartitionType(type).isEmpty()) << n;
        // A name has to be known to GPT or to PC. Apple_HFSX is let through by name, so for it the
        // test asks no more than a display name.
        const bool inAScheme = map.isKnownTypeForScheme(type, &GPTPartitionMapClass()) ||
                               map.isKnownTypeForScheme(type, &PCPartitionMapClass()) ||
                               type == QStringLiteral("Apple_HFSX");
        EXPECT_TRUE(inAScheme) << n;
    }
    // The extended codes of the PC scheme carry the names the scheme uses.
    for (uint32_t code : {0x05u, 0x0Fu, 0x3Bu, 0x85u, 0x91u, 0x9Bu, 0xC5u})
        EXPECT_FALSE(map.partitionTypeFromPCTypeCode(code).startsWith(QStringLiteral("PC_")))
            << code;
    // The number 7 is also what the generic PC_07 stands for, but here it is found through the
    // table's name for it.
    EXPECT_EQ(map.pcTypeCodeFromPartitionType(QStringLiteral("Windows_NTFS")), 0x07u);
    // Whether a type uses CHS can be asked by code or by name, and both ways are checked.
    // Windows_FAT_32 is the counterexample.
    EXPECT_TRUE(map.pcTypeCodeIsCHS(0x06));
    EXPECT_TRUE(map.partitionTypeUsesCHS(QStringLiteral("DOS_FAT_16")));
    EXPECT_FALSE(map.partitionTypeUsesCHS(QStringLiteral("Windows_FAT_32")));
    EXPECT_TRUE(map.isAppleType(QStringLiteral("Apple_HFS")));
}

// A damaged table must cost no more than its bad entries: each is logged and left out, while the
// good ones beside them still count.
TEST(PartitionTypeMapTest, BadTablesAreLoggedAndSkipped) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bad.plist"));
    // The table mixes several kinds of damage: an array where the names should be a dictionary,
    // keys that are not hex (zz, qq), hex keys above FF (100, 1FF) and a key that is no GUID. The
    // entry for 07 is sound.
    writeFile(path, R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>displayNames</key><array/>
<key>pcTypes</key><dict>
  <key>zz</key><string>Bad_One</string>
  <key>100</key><string>Too_Far</string>
  <key>1FF</key><string>Farther</string>
  <key>07</key><string>Windows_NTFS</string>
</dict>
<key>gptTypes</key><dict>
  <key>not-a-guid</key><string>Bad_GUID</string>
</dict>
<key>pcCHSTypes</key><dict><key>qq</key><string/></dict>
</dict></plist>)");
    // The recorder has to exist before the map, because the messages are written while the map is
    // being built.
    LogRecorder log;
    PartitionTypeMap map{path};
    EXPECT_TRUE(log.contains(QStringLiteral("Bad hex in pcTypes: zz")));
    EXPECT_TRUE(log.contains(QStringLiteral("Bad hex in pcTypes: 100")));
    EXPECT_TRUE(log.contains(QStringLiteral("Bad hex in pcTypes: 1FF")));
    EXPECT_TRUE(log.contains(QStringLiteral("Bad hex in pcCHSTypes: qq")));
    EXPECT_TRUE(log.contains(QStringLiteral("not-a-guid")));
    EXPECT_TRUE(log.contains(QStringLiteral("displayNames")));
    // The sound entry is used although bad ones stand before it in the same dictionary.
    EXPECT_EQ(map.partitionTypeFromPCTypeCode(7), QStringLiteral("Windows_NTFS"));
    // The other 255 codes must keep their default names. This would catch a key cut down to one
    // byte: 100 would land on code 0 and 1FF on code 255.
    for (uint32_t code = 0; code < 256; code++) {
        // Code 7 has its name from the table, so the check for a default name does not apply to
        // it.
        if (code == 7) continue;
        EXPECT_TRUE(map.partitionTypeFromPCTypeCode(code).startsWith(QStringLiteral("PC_")));
    }

    // A missing or unreadable file leaves the default tables.
    writeFile(dir.filePath(QStringLiteral("garbage.plist")), "not a property list");
    // This file exists but does not parse, while the next one is not there at all. Both must end
    // in a usable map and not in a failure.
    PartitionTypeMap garbage{dir.filePath(QStringLiteral("garbage.plist"))};
    PartitionTypeMap missing{dir.filePath(QStringLiteral("missing.plist"))};
    EXPECT_EQ(garbage.partitionTypeFromPCTypeCode(7), QStringLiteral("PC_07"));
    EXPECT_EQ(missing.partitionTypeFromPCTypeCode(7), QStringLiteral("PC_07"));
    // The default PC names still answer lookups, but they are not listed as known types, so the
    // list is empty.
    EXPECT_TRUE(missing.knownPartitionTypes().isEmpty());
}

TEST(PartitionTypeMapTest, TheSharedTableReadsTheShippedResource) {
    // The folder is set before the shared table is asked for, because the bundle needs it to find
    // the shipped resource.
    JTBundle::mainBundle().setBundlePath(QStringLiteral(KORVANE_APP_DIR));
    PartitionTypeMap &shared = PartitionTypeMap::sharedPartitionTypeMap();
    EXPECT_EQ(shared.pcTypeCodeFromPartitionType(QStringLiteral("Windows_NTFS")), 0x07u);
    // The same address both times: there is one shared table, so a type registered in it is
    // visible to all its users.
    EXPECT_EQ(&shared, &PartitionTypeMap::sharedPartitionTypeMap());
    // The display names answer the English text of the string table.
    EXPECT_EQ(JTBundle::mainBundle().localizedStringForKeyValueTable(
                  QStringLiteral("Unknown"), QString(), QStringLiteral("PartitionType")),
              QStringLiteral("Unknown"));
}

} // namespace
