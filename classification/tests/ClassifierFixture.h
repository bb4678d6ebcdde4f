// A small builder volume for the classifier's tests: folders, files with
// chosen names, forks and layouts, and one record patched to carry owner,
// group, mode, flags, codes and dates the builder does not write.
#pragma once

#include "JTApp/testing/TempFolder.h"
#include "classification/QVClassificationClass.h"
#include "classification/QVClassificationExpr.h"
#include "classification/QVClassificationMatcher.h"
#include "classification/QVClassifier.h"
#include "image_builder.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_volume.h"
#include "volume/JTFolderTree.h"
#include "volume/QVHFSCatalog.h"
#include "volume/QVVolumeHolder.h"

#include <QDateTime>
#include <QTimeZone>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace classifier_test {

// A holder on an image file (read-only); null when it cannot be opened.
inline std::shared_ptr<QVHFSVolumeHolder> openHolder(const std::string &path) {
    struct stat st;
    // The size found here is passed to hfs_open below, so the path must be examined before the
    // volume is opened.
    if (stat(path.c_str(), &st) != 0) return nullptr;
    cache_ref fd = jt_fd_open(nullptr, path.c_str(), O_RDONLY);
    if (!fd) return nullptr;
    HFSVolume *volume = hfs_open(fd, 0, 0, uint64_t(st.st_size), "r");
    // Dropped before the result is tested, so the reference taken here is released on the failure
    // path as well.
    cache_release(fd);
    if (!volume) return nullptr;
    auto holder = QVHFSVolumeHolder::volumeHolder();
    holder->setHFSVolume(volume);
    return holder;
}

// Seconds from 1904 to 1970.
constexpr uint32_t kHFSEpochOffset = 2082844800u;

// Values are in host byte order; patchRecord converts them to the big-endian form of the disk and
// moves the dates to the 1904 epoch.
struct RecordPatch {
    uint32_t owner, group;
    uint8_t adminFlags, ownerFlags;
    uint16_t mode;
    uint32_t type, creator;
    int64_t dates[5]; // seconds since 1970: created, content, attribute, access, backup
};

// Fills BYTES bytes from the last to the first, taking the low byte of VALUE each time: 0x0104 in
// 4 bytes becomes 00 00 01 04. Higher bits that do not fit are dropped. The range must already lie
// inside IMAGE, since nothing is appended.
inline void putBE(std::string &image, size_t at, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, value >>= 8) image[at + size_t(i)] = char(value & 0xFF);
}

// Patches the file record (parent, ASCII name) in the image bytes.
inline bool patchRecord(std::string &image, uint32_t parent, const std::string &name,
                        const RecordPatch &p) {
    // The search pattern is the catalog key without its leading length: parent CNID in 4 bytes,
    // name length in 2, then the name in UTF-16. For "setuid" that is 6 + 12 = 18 bytes.
    std::string key(6, '\0');
    putBE(key, 0, parent, 4);
    putBE(key, 4, name.size(), 2);
    // A zero high byte turns each character into a UTF-16 unit, which holds for ASCII names only.
    for (char c : name) key += std::string{'\0', c};
    // Only the first match is considered. If it turns out not to belong to a file record, the
    // function returns false without looking for a later one.
    const size_t found = image.find(key);
    if (found == std::string::npos || found < 2) return false;
    // Steps back over the 2-byte key length, then forward over it, the 6 fixed key bytes and the
    // name. For "setuid" the record data starts 18 bytes after the match.
    const size_t data = found - 2 + 2 + 6 + 2 * name.size();
    if (image[data + 1] != 2) return false; // a file record
    const int order[5] = {0, 1, 2, 3, 4};   // create, content, attribute, access, backup
    // The dates fill bytes 12 to 31 of the record, right up to the owner at 32. The sum must fit
    // 32 bits: 1420070400 + 2082844800 = 3502915200 does.
    for (int i = 0; i < 5; ++i)
        putBE(image, data + 12 + 4 * size_t(order[i]), uint32_t(p.dates[i] + kHFSEpochOffset), 4);
    putBE(image, data + 32, p.owner, 4);
    putBE(image, data + 36, p.group, 4);
    image[data + 40] = char(p.adminFlags);
    image[data + 41] = char(p.ownerFlags);
    putBE(image, data + 42, p.mode, 2);
    // Bytes 44 to 47, between the mode and the type, keep what the builder wrote.
    putBE(image, data + 48, p.type, 4);
    putBE(image, data + 52, p.creator, 4);
    return true;
}

// The volume:
//   /Docs/a.txt                 5 bytes
//   /Docs/Inner/deep.bin        3 blocks in 3 extents
//   /Docs/Inner/Leaf/leaf.txt
//   /Other/b.txt
//   /rsrc-only                  empty data fork, 5000-byte resource fork
//   /setuid                     patched (see kPatch)
//   /.journal, /.journal_info_block
//   /top.txt
struct BuilderVolume {
    // The five dates are one day (86400 seconds) apart, so a test can tell when two of them are
    // mixed up.
    static constexpr RecordPatch kPatch = {
        501,        20,
        0x02,       0x20,
        0104755,    0x54455854,
        0x74747874, {1420070400, 1420156800, 1420243200, 1420329600, 1420416000}};
    // Declared before the holder and the catalog, and therefore destroyed after them: the folder
    // outlives the open volume.
    TempFolder folder{"classifier"};
    std::string path;
    // Also the list that files() walks, so a file added to the volume without an entry here is not
    // returned by it.
    std::map<std::string, uint32_t> cnids;
    std::shared_ptr<QVHFSVolumeHolder> holder;
    std::shared_ptr<QVHFSCatalog> catalog;

    // The order matters: the image is written, patched as plain bytes, and only then opened. A
    // constructor cannot return a failure, so problems are recorded with ADD_FAILURE; if the
    // volume does not open, catalog stays null and object() must not be called.
    BuilderVolume() {
        hfs_test::ImageBuilder b(hfs_test::BuilderOptions{});
        using hfs_test::ImageBuilder;
        const uint32_t docs = b.add_folder(ImageBuilder::kRoot, "Docs");
        const uint32_t inner = b.add_folder(docs, "Inner");
        const uint32_t leaf = b.add_folder(inner, "Leaf");
        const uint32_t other = b.add_folder(ImageBuilder::kRoot, "Other");
        cnids["/Docs"] = docs;
        cnids["/Docs/Inner"] = inner;
        cnids["/Docs/Inner/Leaf"] = leaf;
        cnids["/Other"] = other;
        cnids["/Docs/a.txt"] = b.add_file(docs, "a.txt", "hello");
        // The three extents of one block each match the 3 * 4096 bytes of data; a change to one
        // needs a change to the other.
        cnids["/Docs/Inner/deep.bin"] =
            b.add_file(inner, "deep.bin", std::string(3 * 4096, 'd'), {1, 1, 1});
        cnids["/Docs/Inner/Leaf/leaf.txt"] = b.add_file(leaf, "leaf.txt", "leaf");
        cnids["/Other/b.txt"] = b.add_file(other, "b.txt", std::string(10000, 'b'));
        cnids["/rsrc-only"] = b.add_file(ImageBuilder::kRoot, "rsrc-only", "");
        b.set_resource_fork(cnids["/rsrc-only"], std::string(5000, 'r'));
        cnids["/setuid"] = b.add_file(ImageBuilder::kRoot, "setuid", "#!");
        cnids["/.journal"] = b.add_file(ImageBuilder::kRoot, ".journal", "j");
        cnids["/.journal_info_block"] = b.add_file(ImageBuilder::kRoot, ".journal_info_block", "i");
        cnids["/top.txt"] = b.add_file(ImageBuilder::kRoot, "top.txt", "top");
        path = folder.path + "/builder.img";
        std::string error;
        if (!b.write(path, &error)) ADD_FAILURE() << error;
        std::string image;
        {
            // The inner block closes this stream before the same path is truncated and rewritten
            // below.
            std::ifstream in(path, std::ios::binary);
            std::stringstream s;
            s << in.rdbuf();
            image = s.str();
        }
        if (!patchRecord(image, ImageBuilder::kRoot, "setuid", kPatch))
            ADD_FAILURE() << "no record to patch";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before openHolder reads it.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << image;
        holder = openHolder(path);
        if (!holder) {
            ADD_FAILURE() << "cannot open " << path;
            return;
        }
        catalog = holder->catalog();
    }

    QVCatalogObjectRef object(const std::string &p) const {
        return catalog->catalogObjectForPath(QString::fromStdString(p));
    }
    // Every file of the volume, by path.
    std::vector<std::pair<std::string, QVCatalogObjectRef>> files() const {
        std::vector<std::pair<std::string, QVCatalogObjectRef>> all;
        // The map is sorted by path, so the files come in the same order on every run. Folders are
        // in the map too and are skipped here, as is a path the catalog does not find.
        for (const auto &[p, cnid] : cnids) {
            QVCatalogObjectRef o = object(p);
            if (o && !o->isFolder()) all.emplace_back(p, o);
        }
        return all;
    }
};

// A class named NAME whose only matcher is EXPR.
inline std::unique_ptr<QVClassificationClass> classOf(const QString &name,
                                                      std::unique_ptr<QVClassificationExpr> expr) {
    // Ownership of the expression passes to the matcher and then to the class; the caller owns
    // only the returned class.
    auto cls = std::make_unique<QVClassificationClass>(name, false);
    cls->addMatcher(std::make_unique<QVClassificationExpressionMatcher>(std::move(expr)));
    return cls;
}

// Compiles CLASSES for the volume; null when the compilation fails.
inline std::unique_ptr<QVClassifier> compile(const BuilderVolume &volume,
                                             const std::vector<QVClassificationClass *> &classes,
                                             std::shared_ptr<JTFolderTree> tree = nullptr) {
    QVClassifierContext context;
    context.volumeHolder = volume.holder;
    context.folderTree = std::move(tree);
    // The engine is null, so a test can compile classes built with classOf without loading rule
    // files. The class pointers are borrowed: ownership stays with the caller.
    auto classifier = QVClassifier::classifierWithEngine(nullptr);
    if (!classifier->compileClasses(context, classes)) return nullptr;
    return classifier;
}

} // namespace classifier_test
