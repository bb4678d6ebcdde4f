/*
 * Checks the catalog objects of the volume model against sources that do not depend on it: fixture
 * manifests, extents read through the HFS library, Sleuth Kit block lists and images built on the
 * spot. Apart from the date test, each test prepares an image, opens it through openHolder and
 * reads objects from the holder's catalog. The damage tests patch the image file before it is
 * opened. Throughout, an empty optional means that no answer could be found, while an empty list
 * is an answer, and the tests keep the two apart.
 */
#include "volume/testing/VolumeTestSupport.h"

#include "JTApp/testing/JTTestSupport.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"
#include "volume/HFSDate.h"
#include "volume/QVDiskControllerRoles.h"
#include "volume/QVHFSExtentMapObject.h"
#include "volume_checks.h"

#include <gtest/gtest.h>
#include <set>

using namespace volume_test;
using hfs_test::FixtureImage;
using hfs_test::ImageBuilder;
using hfs_test::TempDir;

namespace {

// Gives the expected extents through the library alone. A descriptor does not say where in the
// file it starts, so the counts are summed: extents of 3 and 2 blocks start at file blocks 0 and
// 3. A file that cannot be opened gives an empty list, just as an empty fork does.
QVExtentList libraryExtents(HFSVolume *volume, uint32_t cnid, int fork) {
    QVExtentList out;
    HFSFile *file = hfs_open_with_cnid(volume, cnid, "r");
    if (!file) return out;
    uint64_t fileBlock = 0;
    for (const HFSPlusExtentDescriptor &e : hfs_test::extents_of(file, fork)) {
        out.push_back({fileBlock, e.startBlock, e.blockCount});
        fileBlock += e.blockCount;
    }
    hfs_close(file);
    return out;
}

// Lists every disk block of the extents, cut to the blocks that the data fills, because a fork can
// own more blocks than its size needs. For 5000 bytes in 4096-byte blocks, (5000 + 4095) / 4096
// keeps 2.
std::vector<uint32_t> blocksOf(const QVExtentList &extents, uint64_t size, uint32_t blockSize) {
    std::vector<uint32_t> out;
    for (const QVExtentRecord &e : extents)
        for (uint64_t b = 0; b < e.blockCount; b++) out.push_back(uint32_t(e.diskBlock + b));
    // The smaller of the two counts is used because resize would otherwise pad a short list with
    // block 0.
    out.resize(std::min<size_t>(out.size(), (size + blockSize - 1) / blockSize));
    return out;
}

// Lets the given number of polls pass and stops at the next one: StopAfter(1) answers false, then
// true.
class StopAfter : public QVAbortObject {
  public:
    explicit StopAfter(int calls) : left(calls) {}
    bool shouldAbort() override { return --left < 0; }
    int left;
};

} // namespace

// Every manifest item of every fixture: found by path and again by CNID,
// with its path, kind, sizes, one path per link and the library's extents.
TEST(CatalogObjects, EveryFixtureItemMatchesItsManifest) {
    for (const std::string &name : hfs_test::fixture_names()) {
        SCOPED_TRACE(name);
        FixtureImage image(name);
        ASSERT_TRUE(image.ok()) << image.error();
        std::vector<hfs_test::ManifestEntry> manifest;
        std::string error;
        ASSERT_TRUE(hfs_test::load_manifest(name, &manifest, &error)) << error;
        auto holder = openHolder(image.path(), name == "small-frag-wrapped" ? "r{" : "r", &error);
        ASSERT_TRUE(holder) << error;
        auto catalog = holder->catalog();
        HFSVolume *volume = holder->hfsVolume();
        const uint32_t blockSize = hfs_block_size(volume);
        // many-files has 20 000 files: a sample keeps the run short.
        const size_t stride = manifest.size() > 2000 ? 97 : 1;
        // At most three fragmented files of each fixture are compared with Sleuth Kit's block
        // list.
        int istatLeft = 3;
        for (size_t i = 0; i < manifest.size(); i++) {
            const hfs_test::ManifestEntry &item = manifest[i];
            // Resource fork items are checked even when the manifest is sampled. With a stride of
            // 97 the other items checked are 0, 97, 194 and so on; with a stride of 1 the
            // remainder is 0 and nothing is passed over.
            if (item.kind == 'X' || (i % stride && item.kind != 'R')) continue;
            SCOPED_TRACE(item.path);
            // A symbolic link is looked up by name: a path lookup follows it.
            QString path = QString::fromStdString(item.path);
            if (item.kind == 'R') path.chop(5); // the Linux driver's "/rsrc"
            QVCatalogObjectRef object;
            if (item.kind == 'L') {
                // A lookup by name needs the parent's CNID. In "/link" the slash is at 0, so the
                // parent is the root folder, CNID 2, and no path lookup is made; in "/a/link" the
                // parent is found through "/a". A parent that is not found gives CNID 0, and the
                // assertion on the object below reports the item.
                const qsizetype slash = path.lastIndexOf('/');
                QVCatalogObjectRef parent =
                    slash ? catalog->catalogObjectForPath(path.left(slash)) : nullptr;
                object = catalog->catalogObjectForName(path.mid(slash + 1),
                                                       slash ? (parent ? parent->cnid() : 0) : 2);
            } else {
                object = catalog->catalogObjectForPath(path);
            }
            ASSERT_TRUE(object) << hfs_test::last_message();
            EXPECT_EQ(object->isFolder(), item.kind == 'D');
            // The second lookup goes by number alone and must lead to the same record as the path
            // did.
            QVCatalogObjectRef again = catalog->catalogObjectForCNID(object->cnid());
            ASSERT_TRUE(again);
            EXPECT_TRUE(again->isEqual(object.get()));
            EXPECT_EQ(again->name(), object->name());
            // The path now names the file that owns the fork, while the item's size is that of the
            // resource fork, so the data fork checks further down do not apply.
            if (item.kind == 'R') {
                EXPECT_EQ(int64_t(object->resourceForkSize()), item.size);
                continue;
            }
            auto *hfsObject = dynamic_cast<QVHFSCatalogObject *>(object.get());
            ASSERT_TRUE(hfsObject);
            if (item.kind == 'F' && item.extra == "2") {
                // A file hard link: its inode has one path per link.
                QVCatalogObjectRef inode = hfsObject->linkTarget();
                // The size is compared on the inode, since the link itself is only a reference to
                // the file that holds the data.
                ASSERT_TRUE(inode);
                EXPECT_EQ(inode->kind(), QVCatalogObjectKindFileLinkInode);
                EXPECT_EQ(int64_t(inode->dataForkSize()), item.size);
                // The Linux driver that wrote the fixtures keeps no link
                // chain; where there is one, each link gives a path.
                std::optional<QStringList> paths = inode->paths();
                ASSERT_TRUE(paths);
                if (!paths->isEmpty()) {
                    EXPECT_EQ(paths->size(), 2);
                    EXPECT_TRUE(paths->contains(QString::fromStdString(item.path)));
                }
                // A link is not a plain record, so it must not reach the kind check below.
                continue;
            }
            EXPECT_EQ(object->kind(), QVCatalogObjectKindRecord);
            // Names are stored decomposed; the manifest may hold them composed.
            EXPECT_EQ(object->firstPath().normalized(QString::NormalizationForm_C),
                      path.normalized(QString::NormalizationForm_C));
            EXPECT_EQ(again->firstPath().normalized(QString::NormalizationForm_C),
                      path.normalized(QString::NormalizationForm_C));
            EXPECT_EQ(object->isJournal(), name == "small-frag-journaled" && path == "/.journal");
            if (item.kind != 'F') continue;
            EXPECT_EQ(int64_t(object->dataForkSize()), item.size);
            std::optional<QVExtentList> data = object->dataForkExtents();
            ASSERT_TRUE(data);
            EXPECT_EQ(*data, libraryExtents(volume, object->cnid(), 0));
            // Either fork in more than one piece makes the file fragmented. The resource fork is
            // read here only when the data fork is in one piece or empty.
            EXPECT_EQ(
                object->isFragmented(), data->size() > 1 || [&] {
                    std::optional<QVExtentList> rsrc = object->resourceForkExtents();
                    return rsrc && rsrc->size() > 1;
                }());
            // The wrapped fixture is left out because the outside lookup gets just the image path
            // and the CNID, with nothing to say where the inner volume begins.
            if (data->size() > 1 && istatLeft > 0 && name != "small-frag-wrapped") {
                istatLeft--;
                std::vector<uint32_t> theirs =
                    hfs_test::sleuthkit_data_blocks(image.path(), object->cnid());
                // An empty answer means there is nothing to compare with and does not fail the
                // test. Otherwise both lists are cut to the size of the data, so spare blocks at
                // the end of the fork do not count as a difference.
                if (!theirs.empty()) {
                    theirs.resize(
                        std::min(theirs.size(), size_t((item.size + blockSize - 1) / blockSize)));
                    EXPECT_EQ(blocksOf(*data, uint64_t(item.size), blockSize), theirs);
                }
            }
        }
    }
}

TEST(CatalogObjects, SystemFilesHeadersHiddenFoldersAndTheJournal) {
    FixtureImage image("small-frag-journaled");
    ASSERT_TRUE(image.ok()) << image.error();
    std::string error;
    auto holder = openHolder(image.path(), "r", &error);
    ASSERT_TRUE(holder) << error;
    auto catalog = holder->catalog();
    const std::map<uint32_t, QString> names = {
        {3, "Extents Overflow File"}, {4, "Catalog File"}, {6, "Allocation Bitmap File"}};
    for (uint32_t cnid = 1; cnid <= 15; cnid++) {
        SCOPED_TRACE(cnid);
        QVCatalogObjectRef object = catalog->catalogObjectForCNID(cnid);
        if (!object) continue; // not a file the library can open
        EXPECT_EQ(object->kind(), QVCatalogObjectKindSystemFile);
        if (names.count(cnid)) {
            EXPECT_EQ(object->name(), names.at(cnid));
        }
        // A system file has no path answer at all, unlike the root folder below, whose list exists
        // and is empty.
        EXPECT_FALSE(object->paths());
    }
    // The loop passes over CNIDs without an object, so it would also succeed if nothing were
    // found; this makes sure that these three are there.
    for (uint32_t cnid : {3u, 4u, 6u}) EXPECT_TRUE(catalog->catalogObjectForCNID(cnid));
    // These two objects are made directly, so their names are checked whether or not this volume
    // has such files.
    QVHFSCatalogObject special(catalog, QVCatalogObjectKindSystemFile, 9);
    EXPECT_EQ(special.name(), QStringLiteral("Special File (9)"));
    QVHFSCatalogObject attributes(catalog, QVCatalogObjectKindSystemFile, 8);
    EXPECT_EQ(attributes.name(), QStringLiteral("Attributes File"));

    // The headers, found by their extents.
    auto main = QVHFSCatalogFile::mainVolumeHeaderWithCatalog(catalog);
    EXPECT_EQ(main->name(), QStringLiteral("Main Volume Header"));
    // The first 1024 bytes of the volume come before the 512-byte header, and the object covers
    // both: 1024 + 512 = 1536.
    EXPECT_EQ(main->dataForkSize(), 1536u);
    // One block at disk block 0 with file number 0: the header has to be recognised by its
    // position.
    extentMapEntry entry{0, 1, 0, 0, 0, nullptr};
    QVHFSExtentMapObject first(nullptr, &entry);
    EXPECT_EQ(catalog->catalogObjectForExtent(first)->kind(), QVCatalogObjectKindMainHeader);
    // The extent object was made from the address of this entry and is expected to follow the
    // change, so the same object now describes the last block. The entry must therefore outlive
    // it.
    entry.startBlock = hfs_total_blocks(holder->hfsVolume()) - 1;
    QVCatalogObjectRef last = catalog->catalogObjectForExtent(first);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->kind(), QVCatalogObjectKindAlternateHeader);
    EXPECT_EQ(last->name(), QStringLiteral("Alternate Volume Header"));
    EXPECT_EQ(*last->dataForkExtents(),
              (QVExtentList{{0, hfs_total_blocks(holder->hfsVolume()) - 1, 1}}));

    // Only the root folder's .journal is the journal.
    QVCatalogObjectRef journal = catalog->catalogObjectForName(QStringLiteral(".journal"), 2);
    ASSERT_TRUE(journal);
    EXPECT_TRUE(journal->isJournal());
    EXPECT_FALSE(journal->isJournalInfoBlock());
    QVCatalogObjectRef info =
        catalog->catalogObjectForName(QStringLiteral(".journal_info_block"), 2);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->isJournalInfoBlock());

    // The root folder has no paths; its display path is its name.
    QVCatalogObjectRef root = catalog->catalogObjectForPath(QStringLiteral("/"));
    // A volume that gives no object for "/" is accepted here; the checks apply when there is one.
    if (root) {
        EXPECT_EQ(root->cnid(), 2u);
        ASSERT_TRUE(root->paths());
        EXPECT_TRUE(root->paths()->isEmpty());
        EXPECT_EQ(root->displayPath(), root->name());
    }
}

TEST(CatalogObjects, HiddenFoldersGetExactlyTheirFlags) {
    FixtureImage image("macos-made");
    ASSERT_TRUE(image.ok()) << image.error();
    std::string error;
    auto holder = openHolder(image.path(), "r", &error);
    ASSERT_TRUE(holder) << error;
    auto catalog = holder->catalog();
    // The cast gives null for an object of another class, so the assertion below covers both the
    // lookup and the type.
    auto files =
        std::dynamic_pointer_cast<QVHFSCatalogFolder>(catalog->catalogObjectForMetadataFolder());
    ASSERT_TRUE(files);
    EXPECT_TRUE(files->isSpecialFolder());
    EXPECT_TRUE(files->isMetaDataFolder());
    EXPECT_FALSE(files->isPrivateDirectoryDataFolder());
    EXPECT_EQ(files->name(), QStringLiteral("HFS+ Private Data"));
    // The carriage return at the end belongs to the stored name; without it the lookup would ask
    // for a different name.
    auto folders = std::dynamic_pointer_cast<QVHFSCatalogFolder>(
        catalog->catalogObjectForName(QStringLiteral(".HFS+ Private Directory Data\r"), 2));
    ASSERT_TRUE(folders);
    EXPECT_TRUE(folders->isSpecialFolder());
    EXPECT_TRUE(folders->isPrivateDirectoryDataFolder());
    EXPECT_FALSE(folders->isMetaDataFolder());
}

namespace {

// A builder image with links, forks, compression and a "/" in a name.
struct BuiltVolume {
    // Declared first because the path is built from it, and because members are destroyed in
    // reverse order: the catalog and the holder go before the folder that contains their image.
    TempDir dir;
    std::string path = dir.path() + "/built.img";
    // All of these stay 0 until make() has filled them in with the CNIDs that the builder hands
    // out.
    uint32_t folder = 0, sub = 0, inner = 0, inode = 0, folderInode = 0, rsrc = 0, compressed = 0,
             slash = 0;
    std::shared_ptr<QVHFSVolumeHolder> holder;
    std::shared_ptr<QVHFSCatalog> catalog;

    // Builds the image and then opens it. The folder holds "sub" and "sub2", and "sub" holds
    // "inner", which gives the subfolder walk two levels to put in order. After false, the reason
    // is in the error text and the catalog is still null, so callers assert the result before they
    // use anything else.
    bool make(std::string *error) {
        ImageBuilder b(hfs_test::BuilderOptions{});
        folder = b.add_folder(ImageBuilder::kRoot, "folder");
        sub = b.add_folder(folder, "sub");
        inner = b.add_folder(sub, "inner");
        b.add_folder(folder, "sub2");
        // The CNID returned is the inode's, not that of either link; the links are named by parent
        // folder and name.
        inode = b.add_hard_linked_file(hfs_test::pattern(5000, 1),
                                       {{ImageBuilder::kRoot, "one"}, {folder, "two"}});
        folderInode = b.add_hard_linked_folder({{ImageBuilder::kRoot, "l1"}, {sub, "l2"}});
        // The list asks for three extents of one block each, so the file is fragmented by
        // construction. The extent and description tests rely on exactly this layout.
        rsrc = b.add_file(folder, "forked", hfs_test::pattern(9000, 2), {1, 1, 1});
        b.set_resource_fork(rsrc, hfs_test::pattern(300, 3));
        compressed =
            b.add_compressed_file(ImageBuilder::kRoot, "packed", std::string(100000, 'z'), true);
        slash = b.add_file(ImageBuilder::kRoot, "a/b", "slash");
        if (!b.write(path, error)) return false;
        holder = openHolder(path, "r", error);
        if (!holder) return false;
        catalog = holder->catalog();
        return true;
    }
};

} // namespace

TEST(CatalogObjects, BuilderLinksForksCompressionAndSlashes) {
    BuiltVolume v;
    std::string error;
    ASSERT_TRUE(v.make(&error)) << error << hfs_test::last_message();
    // A file hard link: one path per link, the links' names joined.
    auto inode =
        std::dynamic_pointer_cast<QVHFSCatalogObject>(v.catalog->catalogObjectForCNID(v.inode));
    ASSERT_TRUE(inode);
    EXPECT_EQ(inode->kind(), QVCatalogObjectKindFileLinkInode);
    // A missing answer becomes an empty list here, so the size check fails cleanly instead of
    // reading an empty optional.
    EXPECT_EQ(inode->links().value_or(std::vector<QVCatalogObjectRef>()).size(), 2u);
    QStringList paths = inode->paths().value_or(QStringList());
    // The order of the links is left open, so the paths are sorted before the comparison, which
    // puts "/folder/two" ahead of "/one".
    paths.sort();
    EXPECT_EQ(paths, (QStringList{"/folder/two", "/one"}));
    EXPECT_EQ(inode->dataForkSize(), 5000u);

    // A folder hard link: the inode's paths are its links' paths, and what
    // lies inside has one path per link.
    auto folderInode = std::dynamic_pointer_cast<QVHFSCatalogObject>(
        v.catalog->catalogObjectForCNID(v.folderInode));
    ASSERT_TRUE(folderInode);
    EXPECT_EQ(folderInode->kind(), QVCatalogObjectKindFolderLinkInode);
    const std::vector<QVCatalogObjectRef> folderLinks =
        folderInode->links().value_or(std::vector<QVCatalogObjectRef>());
    // Stops the test on a wrong count, since the loop below would pass without checking anything
    // if the list were empty.
    ASSERT_EQ(folderLinks.size(), 2u);
    for (const QVCatalogObjectRef &link : folderLinks)
        EXPECT_EQ(link->kind(), QVCatalogObjectKindFolderLink);
    paths = folderInode->paths().value_or(QStringList());
    paths.sort();
    EXPECT_EQ(paths, (QStringList{"/folder/sub/l2", "/l1"}));

    // Forks.
    QVCatalogObjectRef forked = v.catalog->catalogObjectForCNID(v.rsrc);
    ASSERT_TRUE(forked);
    EXPECT_EQ(forked->resourceForkSize(), 300u);
    EXPECT_TRUE(forked->isFragmented());
    EXPECT_EQ(forked->dataForkExtents()->size(), 3u);
    // The last argument selects the fork: 1 is the resource fork, 0 the data fork.
    EXPECT_EQ(*forked->resourceForkExtents(), libraryExtents(v.holder->hfsVolume(), v.rsrc, 1));

    // Compression: the shown size comes from the decmpfs attribute.
    QVCatalogObjectRef packed = v.catalog->catalogObjectForCNID(v.compressed);
    ASSERT_TRUE(packed);
    EXPECT_TRUE(packed->isCompressed());
    // The data fork of the packed file is empty, and the 100000 bytes given to the builder show up
    // only in the display size. For the plain file the display size is the data fork's 9000 bytes,
    // without the 300 of the resource fork.
    EXPECT_EQ(packed->dataForkSize(), 0u);
    EXPECT_EQ(packed->sizeForDisplay(), 100000u);
    EXPECT_EQ(forked->sizeForDisplay(), 9000u);

    // "/" shows as ":".
    QVCatalogObjectRef slash = v.catalog->catalogObjectForCNID(v.slash);
    ASSERT_TRUE(slash);
    EXPECT_EQ(slash->rawName(), QStringLiteral("a:b"));
    EXPECT_EQ(slash->name(), QStringLiteral("a:b"));
    EXPECT_EQ(slash->firstPath(), QStringLiteral("/a:b"));
}

TEST(CatalogObjects, SubfolderWalkOrderAndAbort) {
    BuiltVolume v;
    std::string error;
    ASSERT_TRUE(v.make(&error)) << error << hfs_test::last_message();
    // A null abort object is allowed and means that the walk cannot be stopped. The folder link
    // "l2" inside "sub" is not followed, so its inode does not appear in the list expected below.
    std::optional<std::vector<uint32_t>> all =
        v.catalog->cnidsForSubfoldersOfCNID(v.folder, nullptr);
    ASSERT_TRUE(all);
    auto sub2 = v.catalog->catalogObjectForPath(QStringLiteral("/folder/sub2"));
    ASSERT_TRUE(sub2);
    // Direct subfolders first, then each one's descendants in turn.
    EXPECT_EQ(*all, (std::vector<uint32_t>{v.sub, sub2->cnid(), v.inner}));
    // One poll passes and the second stops the walk, so this tree has to cause at least two polls.
    // A stopped walk gives no list at all, not the part found so far.
    StopAfter stop(1);
    EXPECT_FALSE(v.catalog->cnidsForSubfoldersOfCNID(v.folder, &stop));
    LogRecorder log;
    // No folder has this CNID. The result must be empty and logged, to tell it apart from a folder
    // that has no subfolders.
    EXPECT_FALSE(v.catalog->cnidsForSubfoldersOfCNID(0x7FFFFFF0, nullptr));
    EXPECT_TRUE(log.contains(QStringLiteral("Unable to find contents of folder with CNID")));
}

TEST(CatalogObjects, DescriptionTexts) {
    BuiltVolume v;
    std::string error;
    ASSERT_TRUE(v.make(&error)) << error << hfs_test::last_message();
    auto forked =
        std::dynamic_pointer_cast<QVHFSCatalogFile>(v.catalog->catalogObjectForCNID(v.rsrc));
    ASSERT_TRUE(forked);
    // The date is taken from the object, because the image is made anew in each run; what is
    // tested is how the text lays it out. The "+0000" is fixed text and is not worked out from a
    // time zone.
    const QString dates =
        forked->creationDate().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss +0000"));
    // Taken before the extents are cached: a description does not read them itself, so both forks
    // must show as unread at this point.
    const QString text = forked->description();
    EXPECT_TRUE(text.startsWith(
        QString::asprintf("CNID             : %u\nRaw Name         : forked\n\n", v.rsrc)));
    EXPECT_TRUE(text.contains(QStringLiteral("Creation Date    : ") + dates +
                              QStringLiteral("\nContent Mod. Date: (null)\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("Data Fork Size    : 9000\nResource Fork Size: 300\n"
                                             "Fragmented?       : Yes\nData Fork Extents : Unread\n"
                                             "Rsrc Fork Extents : Unread\n")));
    // From here on the extents are in memory, and the same description has to list them.
    forked->cacheExtents();
    const QVExtentList data = *forked->dataForkExtents();
    // Spells out the expected list by hand, with a comma after each entry but the last. The index
    // can stand for the file block only because each extent is one block long: the entries start
    // at file blocks 0, 1 and 2.
    QString list = QStringLiteral("(\n");
    for (size_t i = 0; i < data.size(); i++)
        list += QString::asprintf("        {\n        BlockCount = 1;\n        DiskBlock = %llu;\n"
                                  "        FileBlock = %zu;\n    }%s\n",
                                  (unsigned long long)data[i].diskBlock, i,
                                  i + 1 < data.size() ? "," : "");
    list += ")";
    EXPECT_TRUE(forked->description().contains(QStringLiteral("Data Fork Extents : ") + list +
                                               QStringLiteral("\nRsrc Fork Extents : (\n")))
        << forked->description().toStdString();
}

TEST(CatalogObjects, LegacyNamesComeFromMacRoman) {
    TempDir dir;
    std::string error;
    // Byte 0x8E is "é" in MacRoman, and the dot after it ends the hex escape. The lookup below
    // uses the Unicode name, so it succeeds only if the names are converted.
    const std::string img = makeLegacyVolume(dir.path(), "caf\x8e.txt", &error);
    if (img.empty()) {
        // Missing tools fail the test only where the tools are required; elsewhere the test is
        // skipped.
        if (hfs_test::tools_required()) FAIL() << error;
        GTEST_SKIP() << error;
    }
    auto holder = openHolder(img, "r", &error);
    ASSERT_TRUE(holder) << error;
    auto catalog = holder->catalog();
    QVCatalogObjectRef file = catalog->catalogObjectForPath(QStringLiteral("/café.txt"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->name(), QStringLiteral("café.txt"));
    // The copied text "legacy data" has 11 characters and a newline.
    EXPECT_EQ(file->dataForkSize(), 12u);
    EXPECT_EQ(file->firstPath(), QStringLiteral("/café.txt"));
    // A legacy HFS record has no field for an access date, but it does store a creation date.
    EXPECT_TRUE(file->accessDateIsNull());
    EXPECT_FALSE(file->creationDateIsNull());
    std::optional<std::vector<uint32_t>> folders = catalog->cnidsForSubfoldersOfCNID(2, nullptr);
    ASSERT_TRUE(folders);
    ASSERT_EQ(folders->size(), 1u);
    EXPECT_EQ(catalog->catalogObjectForCNID((*folders)[0])->name(), QStringLiteral("Sub"));
}

TEST(HFSDates, BothEndsExactlyBack) {
    const QDateTime zero = HFSDate::dateWithTimeIntervalSince1904(0);
    EXPECT_EQ(zero.toUTC().toString(Qt::ISODate), QStringLiteral("1904-01-01T00:00:00Z"));
    EXPECT_EQ(HFSDate::timeIntervalSince1904(zero), 0.0);
    // The largest 32-bit date: 4294967295 seconds are 49710 whole days and 23295 seconds, and
    // those are 06:28:15. A double holds each 32-bit number exactly, so the way back can be
    // compared for equality.
    const QDateTime top = HFSDate::dateWithTimeIntervalSince1904(0xFFFFFFFFu);
    EXPECT_EQ(top.toUTC().toString(Qt::ISODate), QStringLiteral("2040-02-06T06:28:15Z"));
    EXPECT_EQ(HFSDate::timeIntervalSince1904(top), double(0xFFFFFFFFu));
    // A raw 0 makes a 1904 date object and tests null.
    QVHFSCatalogObject object(nullptr, QVCatalogObjectKindRecord, 99);
    // Nothing was read from a volume for this object, so its raw creation date is still 0.
    EXPECT_TRUE(object.creationDateIsNull());
    EXPECT_EQ(object.creationDate(), zero);
}

// Damaged catalogs: a folder inside itself, a parent loop through a thread
// record, a looping hard-link chain. Each answers as a missing record and
// logs a "Bad volume" line, never recursing without end.
TEST(CatalogDamage, LoopsEndWithBadVolume) {
    TempDir dir;
    const std::string path = dir.path() + "/loop.img";
    ImageBuilder b(hfs_test::BuilderOptions{});
    const uint32_t aa = b.add_folder(ImageBuilder::kRoot, "aa");
    const uint32_t bb = b.add_folder(aa, "bb");
    b.add_file(bb, "ff", "x");
    const uint32_t inode =
        b.add_hard_linked_file("data", {{ImageBuilder::kRoot, "l1"}, {ImageBuilder::kRoot, "l2"}});
    const uint32_t inode2 =
        b.add_hard_linked_file("more", {{ImageBuilder::kRoot, "l3"}, {ImageBuilder::kRoot, "l4"}});
    std::string error;
    ASSERT_TRUE(b.write(path, &error)) << error;
    std::string bytes = readImage(path);
    // "bb" claims to be "aa" itself, and "aa"'s thread points at "bb": aa
    // lies inside itself.
    const size_t bbKey = findCatalogKey(bytes, aa, "bb");
    ASSERT_NE(bbKey, std::string::npos);
    const size_t bbData = recordDataAfterKey(bytes, bbKey);
    // The folder's own CNID lies 8 bytes into its record. Checking it first proves that the match
    // is the record itself and not the same bytes somewhere else, before anything is overwritten.
    ASSERT_EQ(getBE32(bytes, bbData + 8), bb);
    putBE32(&bytes, bbData + 8, aa);
    // A thread record is keyed by the folder's own CNID and an empty name; its data leads back to
    // the parent and the name.
    const size_t aaThread = findCatalogKey(bytes, aa, "");
    ASSERT_NE(aaThread, std::string::npos);
    const size_t threadData = recordDataAfterKey(bytes, aaThread);
    // The parent is at 4 in the thread's data, the name's length at 8 and its two-byte characters
    // at 10 and 12, so their low bytes are at 11 and 13. Both names have two letters, so the
    // length can stay as it is.
    putBE32(&bytes, threadData + 4, aa); // parent
    bytes[threadData + 11] = 'b';        // name "aa" -> "bb"
    bytes[threadData + 13] = 'b';
    // The second link's next link is the first again.
    const size_t l1 = findCatalogKey(bytes, 2, "l1"), l2 = findCatalogKey(bytes, 2, "l2");
    ASSERT_NE(l1, std::string::npos);
    ASSERT_NE(l2, std::string::npos);
    // This is the CNID of the link's own file record, at the same offset 8 as in a folder record,
    // and differs from the inode's.
    const uint32_t l1Cnid = getBE32(bytes, recordDataAfterKey(bytes, l1) + 8);
    // Offset 36 is the group field of the record's permissions, which link files use for the CNID
    // of the next link. The chain now runs l1, l2, l1 and on without an end.
    putBE32(&bytes, recordDataAfterKey(bytes, l2) + 36, l1Cnid);
    // The other inode's last link leads back to the inode itself.
    const size_t l4 = findCatalogKey(bytes, 2, "l4");
    ASSERT_NE(l4, std::string::npos);
    // The number that comes back here belongs to the inode and not to a link already passed, so
    // the two chains test different ways of going round.
    putBE32(&bytes, recordDataAfterKey(bytes, l4) + 36, inode2);
    writeImage(path, bytes);

    auto holder = openHolder(path, "r", &error);
    ASSERT_TRUE(holder) << error;
    auto catalog = holder->catalog();
    // Recording starts after the open, so messages logged while opening do not satisfy the checks
    // below.
    LogRecorder log;
    QVCatalogObjectRef loop = catalog->catalogObjectForCNID(aa);
    ASSERT_TRUE(loop);
    // The object itself can still be read; it is the way up from it that has no end. The thread of
    // "aa" now leads to the record keyed by "aa" and "bb", so the folder's parent is the folder
    // itself.
    EXPECT_EQ(loop->cnidParent(), aa);
    EXPECT_FALSE(loop->paths());
    EXPECT_TRUE(log.contains(QStringLiteral("Bad volume")));
    // Starting at "aa", the walk finds "aa" as its own child; starting at the root, it meets the
    // loop one level further down. Both must give no list rather than a partial one.
    EXPECT_FALSE(catalog->cnidsForSubfoldersOfCNID(aa, nullptr));
    EXPECT_FALSE(catalog->cnidsForSubfoldersOfCNID(2, nullptr));

    auto linked =
        std::dynamic_pointer_cast<QVHFSCatalogObject>(catalog->catalogObjectForCNID(inode));
    ASSERT_TRUE(linked);
    EXPECT_FALSE(linked->links());
    EXPECT_FALSE(linked->paths());
    // Without usable links there are no link names to join, so the name falls back to a fixed text
    // with the inode's CNID.
    EXPECT_EQ(linked->name(), QString::asprintf("Hard Linked File (%u)", inode));
    auto back =
        std::dynamic_pointer_cast<QVHFSCatalogObject>(catalog->catalogObjectForCNID(inode2));
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->links());
    EXPECT_EQ(back->name(), QString::asprintf("Hard Linked File (%u)", inode2));
    EXPECT_FALSE(back->paths());
}

TEST(CatalogDamage, WrongRecordTypesAndSizesGiveNothing) {
    TempDir dir;
    const std::string path = dir.path() + "/bad.img";
    ImageBuilder b(hfs_test::BuilderOptions{});
    const uint32_t folder = b.add_folder(ImageBuilder::kRoot, "ff");
    std::string error;
    ASSERT_TRUE(b.write(path, &error)) << error;
    std::string bytes = readImage(path);
    // The folder record (88 bytes) now claims to be a file record (248).
    const size_t key = findCatalogKey(bytes, 2, "ff");
    ASSERT_NE(key, std::string::npos);
    // The record type is a big-endian 16-bit number at the start of the data, so this is its low
    // byte: folder type 1 becomes file type 2, and the record's length stays the same.
    bytes[recordDataAfterKey(bytes, key) + 1] = 2;
    writeImage(path, bytes);
    auto holder = openHolder(path, "r", &error);
    ASSERT_TRUE(holder) << error;
    auto catalog = holder->catalog();
    LogRecorder log;
    // Positioned by hand: the library's lookup would refuse the record.
    uint8_t rawKey[520];
    // The largest HFS+ catalog key takes 2 + 4 + 2 + 255 * 2 = 518 bytes, so the buffer of 520 has
    // room for any name.
    const uint32_t keyLength = hfs_make_catalog_key(holder->hfsVolume(), rawKey, 2, "ff");
    bt_iterator *it = bti_create(hfs_volume_btree(holder->hfsVolume(), HFS_BTREE_CATALOG));
    ASSERT_TRUE(it);
    ASSERT_GE(bti_find_key(it, rawKey, keyLength, nullptr), 0);
    EXPECT_FALSE(QVHFSCatalogObject::catalogObjectWithCatalogAndRecord(catalog, it));
    // The iterator still belongs to the test after the object call, even when that call gives
    // nothing, so it is released here and again after the second record.
    bti_release(it);
    // Counted before the second record is read, so the number covers the mismatched record alone.
    EXPECT_EQ(log.count(QStringLiteral("Bad volume!")), 1);
    // A thread record is no object.
    (void)folder;
    // An empty name sorts ahead of all others, so the first record under a folder's CNID is its
    // thread. Type 3, a folder thread, is what the log line below must name.
    it = hfs_catalog_first_in_folder(holder->hfsVolume(), 2, true);
    ASSERT_TRUE(it);
    EXPECT_FALSE(QVHFSCatalogObject::catalogObjectWithCatalogAndRecord(catalog, it));
    bti_release(it);
    EXPECT_TRUE(log.contains(QStringLiteral("Unknown catalog record type 0003")))
        << log.recorded().join('|').toStdString();
}
