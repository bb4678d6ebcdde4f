// The "File Info" descriptions and panel over catalog objects of a volume
// made by the image builder, with modes, types and dates patched into its
// catalog records, and a small class set compiled for it.
#include "AppFixture.h"

#include "InterfaceKit/JTNumberWithUnit.h"
#include "InterfaceKit/JTUnitTextField.h"
#include "JTApp/testing/JTTestSupport.h"
#include "app/controller/QVFileInfo.h"
#include "classification/QVClassificationEngine.h"
#include "image_builder.h"
#include "volume/testing/VolumeTestSupport.h"

#include <QLabel>
#include <QTableView>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace apptest;
using hfs_test::ImageBuilder;

namespace {

// Three classes told apart by file name alone. "Odd" is also marked special, which the kind test
// needs, and a name such as "plain" matches no rule and so stays unclassified. In the raw string
// both backslashes reach the rule parser as written.
const char *const kRules = R"(
class "Text"
{
    match files where name ~= "\\.txt$"
    colour "#f00"
}
class "Odd"
{
    match files where name ~= "^odd$"
    special
    colour "#0f0"
}
class "Data"
{
    match files where name ~= "\\.dat$"
    colour "#00f"
}
)";

// Packs four characters with the first in the highest byte, the order in which the catalog stores
// them: "slnk" becomes 0x736C6E6B. The array bound of 5 admits only four characters and the
// closing zero.
constexpr uint32_t fourCC(const char (&c)[5]) {
    return uint32_t(uint8_t(c[0])) << 24 | uint32_t(uint8_t(c[1])) << 16 |
           uint32_t(uint8_t(c[2])) << 8 | uint32_t(uint8_t(c[3]));
}

// What is patched into a root file's catalog record.
struct Patch {
    const char *name;
    // With -1 the mode the builder wrote is kept; 0 could not mark this, being a mode that can be
    // stored.
    int mode = -1;     // the whole 16-bit mode
    uint32_t type = 0; // with creator, when not 0
    uint32_t creator = 0;
    bool noAccessDate = false;
};

// The data of a root file's file record: its key also stands in index
// nodes, followed by a node number instead.
size_t fileRecord(const std::string &image, const char *name) {
    const size_t found = volume_test::findCatalogKey(image, ImageBuilder::kRoot, name);
    if (found == std::string::npos) return found;
    // Cuts out the whole key as it is stored, from its start to where the record's data begins, so
    // that the search below compares raw bytes.
    const std::string key =
        image.substr(found, volume_test::recordDataAfterKey(image, found) - found);
    // Goes through every place where the key's bytes occur, moving on by one byte after a rejected
    // match.
    for (size_t at = found; at != std::string::npos; at = image.find(key, at + 1)) {
        const size_t data = at + key.size();
        // A catalog record starts with a 16-bit type, here the upper half of the first 32-bit
        // word. In an index node the same place holds the upper half of a child node number, so a
        // copy of the key there is passed over unless that half happens to be 2.
        if ((volume_test::getBE32(image, data) >> 16) == 2) return data; // a file record
    }
    return std::string::npos;
}

// Each test gets a newly built image, patched on disk before the volume is opened, and a class set
// compiled against that volume. The tests ask for descriptions by file name, so the names in
// SetUp, the patches and the rules have to agree.
class FileInfoTest : public testing::Test {
  protected:
    // Fatal assertions work here because SetUp returns void, and a failure keeps the test body
    // from running with a null holder or engine.
    void SetUp() override {
        hfs_test::BuilderOptions options;
        options.volume_name = "Info";
        ImageBuilder b(options);
        const uint32_t root = ImageBuilder::kRoot;
        // Every file holds the four bytes "data", the size the tests expect later. Most names say
        // what is patched into the record; "a.txt", "b.dat" and "odd" are there for the class
        // rules.
        for (const char *name :
             {"plain", "line\nfeed", "m4755", "m2755", "m1777", "m1776", "fifo", "chr", "dir",
              "blk", "lnk", "sock", "wht", "sl", "noaccess", "a.txt", "b.dat", "odd"})
            b.add_file(root, name, "data");
        // The content is 1500 bytes long, so the size test can tell the uncompressed length from
        // what is stored.
        b.add_compressed_file(root, "packed", std::string(1500, 'z'));
        // Two names for one file, and below two names for one folder, give the catalog real links
        // for the "Hard Link" and "Folder Alias" kinds.
        b.add_hard_linked_file("linked", {{root, "hl1"}, {root, "hl2"}});
        const uint32_t folder = b.add_folder(root, "Folder");
        b.add_hard_linked_folder({{root, "fa1"}, {folder, "fa2"}});
        std::string error;
        image = dir.filePath(QStringLiteral("info.img")).toStdString();
        ASSERT_TRUE(b.write(image, &error)) << error;

        // The modes are octal with the file type in the top four bits: 0104755 is a regular file
        // (0100000) with set-user-ID and 0755. All of these stay file records, even "dir", whose
        // mode alone says directory. White-out is written as a number because not every
        // <sys/stat.h> names it. "sl" keeps its mode and is marked as a link by type and creator
        // only.
        const Patch patches[] = {
            {"m4755", 0104755},          {"m2755", 0102755},
            {"m1777", 0101777},          {"m1776", 0101776},
            {"fifo", S_IFIFO | 0644},    {"chr", S_IFCHR | 0644},
            {"dir", S_IFDIR | 0755},     {"blk", S_IFBLK | 0644},
            {"lnk", S_IFLNK | 0755},     {"sock", S_IFSOCK | 0644},
            {"wht", 0160000 | 0644},     {"sl", -1, fourCC("slnk"), fourCC("rhap")},
            {"noaccess", -1, 0, 0, true}};
        std::string bytes = volume_test::readImage(image);
        for (const Patch &p : patches) {
            const size_t data = fileRecord(bytes, p.name);
            ASSERT_NE(data, std::string::npos) << p.name;
            if (p.mode >= 0) {
                // The word at offset 40 holds two bytes of flags and then the 16-bit mode, so the
                // upper half is kept. With flags of zero, mode 0104755 gives 0x000089ED.
                const uint32_t flags = volume_test::getBE32(bytes, data + 40) & 0xFFFF0000u;
                volume_test::putBE32(&bytes, data + 40, flags | uint32_t(p.mode));
            }
            if (p.type) {
                // In an HFS+ file record the Finder type stands at offset 48 and the creator at
                // 52.
                volume_test::putBE32(&bytes, data + 48, p.type);
                volume_test::putBE32(&bytes, data + 52, p.creator);
            }
            // Offset 24 is the access date; zero is how HFS+ records that there is none.
            if (p.noAccessDate) volume_test::putBE32(&bytes, data + 24, 0);
        }
        volume_test::writeImage(image, bytes);
        // Opened only after the patched bytes are written back, so the catalog is read from the
        // changed records.
        holder = volume_test::openHolder(image, "r", &error);
        ASSERT_TRUE(holder) << error;
        catalog = holder->catalog();

        const QString rules = dir.filePath(QStringLiteral("Info.classes"));
        writeFile(rules, kRules);
        engine = QVClassificationEngine::classificationEngineFromFile(rules);
        ASSERT_TRUE(engine);
        // Compiling ties the rules to this volume; without it the engine cannot name a file's
        // class, as the colours test shows with a second engine.
        ASSERT_TRUE(engine->compileForVolume(holder, nullptr, nullptr, nullptr));
    }

    QVCatalogObjectRef object(const char *name) {
        QVCatalogObjectRef o =
            catalog->catalogObjectForName(QString::fromUtf8(name), ImageBuilder::kRoot);
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(o) << name;
        return o;
    }
    QVariantMap info(const char *name) {
        return QVFileInfo::fileInfoFromFile(*object(name), engine.get(), holder.get());
    }

    AppFolder folder;
    // Declared after `folder` because it takes that folder's path; it is also destroyed first,
    // while the folder still exists.
    AppEnvironment env{folder.path()};
    QTemporaryDir dir;
    std::string image;
    std::shared_ptr<QVHFSVolumeHolder> holder;
    std::shared_ptr<QVHFSCatalog> catalog;
    std::shared_ptr<QVClassificationEngine> engine;
};

// Each file carries the mark of one kind, and some would also fit a later one: "odd" is an
// ordinary file by its mode, yet its special class decides, and "packed" is reported as compressed
// rather than normal.
TEST_F(FileInfoTest, KindTextsInOrderOfPrecedence) {
    struct Case {
        QVCatalogObjectRef file;
        const char *type;
        bool nonFile;
    } cases[] = {
        {QVHFSCatalogFile::mainVolumeHeaderWithCatalog(catalog), "Special File", true},
        {QVHFSCatalogFile::alternateVolumeHeaderWithCatalog(catalog), "Special File", true},
        {catalog->catalogObjectForCNID(4), "Special File", true}, // the catalog file
        {object("odd"), "Special File", true},                    // a special class
        {object("fa1"), "Folder Alias", false},
        {object("packed"), "Compressed File", false},
        {object("plain"), "Normal File", false},
        {object("fifo"), "Named Pipe (FIFO)", false},
        {object("chr"), "Character Device", false},
        {object("dir"), "Directory", false},
        {object("blk"), "Block Device", false},
        {object("lnk"), "Symbolic Link", false},
        {object("sock"), "Socket", false},
        {object("wht"), "White-out", false},
        {object("hl1"), "Hard Link", false},
        {object("sl"), "Symbolic Link", false},
    };
    for (const Case &k : cases) {
        ASSERT_TRUE(k.file) << k.type;
        // Adds the node ID to any failure message, since several cases share the same type text.
        SCOPED_TRACE(k.file->cnid());
        const QVariantMap i = QVFileInfo::fileInfoFromFile(*k.file, engine.get(), holder.get());
        EXPECT_EQ(i.value(QStringLiteral("type")).toString(), QLatin1String(k.type));
        EXPECT_EQ(i.value(QStringLiteral("nonFileItem")).toBool(), k.nonFile);
        // Items that are not files have no place in the folder tree, so an empty path list must go
        // together with the nonFileItem flag.
        EXPECT_EQ(i.value(QStringLiteral("paths")).toStringList().isEmpty(), k.nonFile);
    }
    // The header has no node ID.
    const QVCatalogObjectRef header = QVHFSCatalogFile::mainVolumeHeaderWithCatalog(catalog);
    // Makes sure the case is the intended one: a zero ID has to appear as text, not as the number
    // 0.
    ASSERT_EQ(header->cnid(), 0u);
    EXPECT_EQ(QVFileInfo::fileInfoFromFile(*header, engine.get(), holder.get())
                  .value(QStringLiteral("cnid")),
              QStringLiteral("n/a"));
}

TEST_F(FileInfoTest, NamesModesAndNumbers) {
    // A line feed would break the name over two lines, so the description shows the arrow U+21B5
    // in its place.
    EXPECT_EQ(info("line\nfeed").value(QStringLiteral("name")).toString(),
              QStringLiteral("line\u21B5feed"));
    // The extra octal digit changes the execute letters: 4 turns the owner's x into s, 2 the
    // group's, and 1 the others' into t. In 1776 the others have no execute bit, so the letter is
    // a capital T.
    struct Case {
        const char *name, *mode;
    } cases[] = {{"m4755", "4755 (rwsr-xr-x)"},
                 {"m2755", "2755 (rwxr-sr-x)"},
                 {"m1777", "1777 (rwxrwxrwt)"},
                 {"m1776", "1776 (rwxrwxrwT)"},
                 {"plain", "0644 (rw-r--r--)"}};
    for (const Case &k : cases)
        EXPECT_EQ(info(k.name).value(QStringLiteral("mode")).toString(), QLatin1String(k.mode))
            << k.name;
    // The capital S follows the same rule. In 04644 the owner has rw- and set-user-ID, which gives
    // rwS; in 02640 the group has r-- and set-group-ID, which gives r-S.
    EXPECT_EQ(QVFileInfo::permissionString(04644), QStringLiteral("rwSr--r--"));
    EXPECT_EQ(QVFileInfo::permissionString(02640), QStringLiteral("rw-r-S---"));
    const QVariantMap plain = info("plain");
    EXPECT_EQ(plain.value(QStringLiteral("cnid")).toString(),
              QString::number(object("plain")->cnid()));
    // Four is the length of the "data" that SetUp puts in the file.
    EXPECT_EQ(plain.value(QStringLiteral("size")).toULongLong(), 4u);
    EXPECT_EQ(plain.value(QStringLiteral("paths")).toStringList(), QStringList{"/plain"});
    // The compressed file shows its uncompressed size.
    EXPECT_EQ(info("packed").value(QStringLiteral("size")).toULongLong(), 1500u);
}

TEST_F(FileInfoTest, ClassesColoursAndMerging) {
    const QVariantMap text = info("a.txt"), data = info("b.dat"), plain = info("plain");
    EXPECT_EQ(text.value(QStringLiteral("className")).toString(), QStringLiteral("Text"));
    EXPECT_EQ(text.value(QStringLiteral("classColor")).value<QColor>(), QColor(Qt::red));
    EXPECT_EQ(plain.value(QStringLiteral("className")).toString(), QStringLiteral("Unclassified"));
    const QVClassificationColor none = QVClassificationClass::noClassColor();
    // The expected colour is built from the same floating-point parts as the class's, so rounding
    // to QColor cannot make the two differ.
    EXPECT_EQ(plain.value(QStringLiteral("classColor")).value<QColor>(),
              QColor::fromRgbF(none.red, none.green, none.blue, none.alpha));

    // A class set compiled for no volume cannot tell.
    auto other = QVClassificationEngine::classificationEngineFromFile(
        dir.filePath(QStringLiteral("Info.classes")));
    // Loading the rules succeeds here, so the "<unknown>" below comes from the missing compile and
    // not from a missing engine. It differs from "Unclassified", which a compiled set gives when
    // no rule matches.
    ASSERT_TRUE(other);
    EXPECT_EQ(QVFileInfo::fileInfoFromFile(*object("a.txt"), other.get(), holder.get())
                  .value(QStringLiteral("className")),
              QStringLiteral("<unknown>"));

    // Two files of different classes.
    const QVariantMap merged = QVFileInfo::fileInfoFromFiles({object("a.txt"), object("b.dat")},
                                                             engine.get(), holder.get());
    // A field on which the files differ becomes the marker value, while fields that agree keep
    // theirs: both files are normal files of 4 bytes, so type and size stay. Paths are not
    // compared but joined in the order of the files.
    EXPECT_EQ(merged.value(QStringLiteral("className")), QVFileInfo::kMultipleSelection);
    EXPECT_EQ(merged.value(QStringLiteral("classColor")), QVFileInfo::kMultipleSelection);
    EXPECT_EQ(merged.value(QStringLiteral("paths")).toStringList(),
              (QStringList{"/a.txt", "/b.dat"}));
    EXPECT_EQ(merged.value(QStringLiteral("type")).toString(), QStringLiteral("Normal File"));
    EXPECT_EQ(merged.value(QStringLiteral("size")).toULongLong(), 4u);
    // An empty selection gives the same description as the empty panel, not a merge of nothing.
    EXPECT_EQ(QVFileInfo::fileInfoFromFiles({}, engine.get(), holder.get()),
              QVFileInfo::emptyFileInfo());

    // The panel: "<multiple selection>" and no colour, the paths together.
    QVMainController c;
    // Has to run before the panel's fields are used.
    c.awakeFromNib();
    c.updateFileInfoPanelFromInfo(merged);
    EXPECT_EQ(c.fileClassField->text(), QStringLiteral("<multiple selection>"));
    ASSERT_NE(c.fileClassColorIndicator, nullptr);
    // The marker is not a colour, so the indicator's property must be unset rather than hold some
    // default.
    EXPECT_FALSE(c.fileClassColorIndicator->property("color").isValid());
    EXPECT_EQ(c.filePaths, (QStringList{"/a.txt", "/b.dat"}));
    EXPECT_EQ(c.filePathsTable->model()->rowCount(), 2);
    EXPECT_EQ(c.filePathsTable->model()->index(1, 0).data().toString(), QStringLiteral("/b.dat"));
    // The same panel now gets a single file, which checks that nothing of the multiple selection
    // is left behind.
    c.updateFileInfoPanelFromInfo(text);
    EXPECT_EQ(c.fileClassColorIndicator->property("color").value<QColor>(), QColor(Qt::red));
    // isVisibleTo asks whether the field would show if the pane did, so the check works without a
    // window on screen.
    EXPECT_TRUE(c.fileSizeField->isVisibleTo(c.fileInfoPane));
    EXPECT_EQ(JTNumberWithUnit::unsignedValueOf(c.fileSizeField->objectValue()), 4u);
    EXPECT_FALSE(c.fileSizeField->cell().displayString().isEmpty());
}

TEST_F(FileInfoTest, DatesAndTheEmptyPanel) {
    QVMainController c;
    c.awakeFromNib();
    // No open volume: every field "n/a", no paths.
    c.updateFileInfoPanel();
    for (QLabel *field : {c.fileIDField, c.fileClassField, c.fileTypeField, c.fileCreationDateField,
                          c.fileContentModDateField, c.fileAttrModDateField,
                          c.fileLastAccessDateField, c.fileLastBackupDateField, c.fileOwnerField,
                          c.fileGroupField, c.fileFileModeField, c.fileSizeTextField})
        EXPECT_EQ(field->text(), QStringLiteral("n/a")) << qPrintable(field->objectName());
    // The size has two fields, one for text and one for a number with its unit, and one is shown
    // at a time: without a size the text field carries "n/a" and the number field is hidden.
    EXPECT_TRUE(c.fileSizeTextField->isVisibleTo(c.fileInfoPane));
    EXPECT_FALSE(c.fileSizeField->isVisibleTo(c.fileInfoPane));
    EXPECT_TRUE(c.filePaths.isEmpty());
    EXPECT_EQ(QVMainController::emptyFileInfo().value(QStringLiteral("name")), QString());
    EXPECT_FALSE(c.fileClassColorIndicator->property("color").isValid());

    // A null access date shows "-", the others are shown.
    const QVariantMap noAccess = info("noaccess");
    // The zero patched into the record must arrive as an invalid value, not as a date in 1904, the
    // start of HFS+ time.
    EXPECT_FALSE(noAccess.value(QStringLiteral("accessDate")).isValid());
    c.updateFileInfoPanelFromInfo(noAccess);
    EXPECT_EQ(c.fileLastAccessDateField->text(), QStringLiteral("-"));
    for (QLabel *field :
         {c.fileCreationDateField, c.fileContentModDateField, c.fileAttrModDateField})
        EXPECT_NE(field->text(), QStringLiteral("-"));
    // The expected text is made with the default locale and local time, so the test holds in
    // whatever time zone it runs.
    EXPECT_EQ(c.fileContentModDateField->text(),
              QLocale().toString(object("noaccess")->contentModificationDate().toLocalTime(),
                                 QLocale::ShortFormat));
    // Owner and mode were not patched for this file, so these are the values the image builder
    // writes.
    EXPECT_EQ(c.fileOwnerField->text(), QStringLiteral("0"));
    EXPECT_EQ(c.fileFileModeField->text(), QStringLiteral("0644 (rw-r--r--)"));
}

} // namespace
