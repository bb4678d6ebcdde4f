// Fuzz target of the catalog objects: the input changes the first leaf
// node of the catalog of a small builder image (folders, hard-linked files
// and folders, forks, an attribute), which is opened read-only through a
// holder; every leaf record becomes a catalog object, which is asked for
// its name, paths, links, extents and description. Nothing may crash, hang,
// read out of bounds or write.
#include "JTApp/JTException.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "libfsutils/testing/memory_device.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_volume.h"
#include "volume/QVHFSCatalog.h"
#include "volume/QVVolumeHolder.h"
#include "volume_checks.h"

#include <QtGlobal>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> g_image;
uint64_t g_leaf = 0;
uint32_t g_nodeSize = 0;

void quietHfs(const char *) {}
void quietQt(QtMsgType, const QMessageLogContext &, const QString &) {}
void quietAssertion(const QString &, const char *, const char *, int) {}

uint32_t be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void init() {
    using hfs_test::ImageBuilder;
    hfs_test::TempDir dir;
    ImageBuilder b(hfs_test::BuilderOptions{});
    const uint32_t a = b.add_folder(ImageBuilder::kRoot, "a");
    const uint32_t sub = b.add_folder(a, "sub");
    b.add_file(sub, "frag", hfs_test::pattern(20000, 1), {1, 2, 2});
    const uint32_t forked = b.add_file(a, "forked", "data");
    b.set_resource_fork(forked, "resource");
    b.add_attribute(forked, "user.note", "value");
    b.add_hard_linked_file("linked", {{ImageBuilder::kRoot, "l1"}, {sub, "l2"}});
    b.add_hard_linked_folder({{ImageBuilder::kRoot, "f1"}, {a, "f2"}});
    b.add_file(ImageBuilder::kRoot, "x/y", "slash");
    std::string error, bytes;
    const std::string path = dir.path() + "/fuzz.img";
    if (!b.write(path, &error) || !hfs_test::read_file(path, &bytes)) std::abort();
    g_image.assign(bytes.begin(), bytes.end());
    const uint8_t *v = g_image.data();
    const uint32_t blockSize = be32(v + 1024 + 40);
    const uint64_t catalog = uint64_t(be32(v + 1024 + 272 + 16)) * blockSize;
    const uint8_t *header = v + catalog + 14;
    g_nodeSize = uint32_t(header[18]) << 8 | header[19];
    g_leaf = catalog + uint64_t(be32(header + 10)) * g_nodeSize;
    hfs_set_log_handler(quietHfs);
    qInstallMessageHandler(quietQt);
    JTSetAssertionHook(quietAssertion);
}

void exercise(QVCatalogObject &object) {
    object.name();
    object.paths();
    object.displayPath();
    object.dataForkExtents();
    object.resourceForkExtents();
    object.sizeForDisplay();
    object.description();
    if (auto *hfs = dynamic_cast<QVHFSCatalogObject *>(&object)) {
        hfs->links();
        hfs->linkTarget();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (g_image.empty()) init();
    std::vector<uint8_t> saved(g_image.begin() + long(g_leaf),
                               g_image.begin() + long(g_leaf + g_nodeSize));
    // An odd first byte flips bits of the real node (mutations near a valid
    // node); an even one replaces the node with the rest of the input.
    uint8_t *node = g_image.data() + g_leaf;
    if (size > 0 && (data[0] & 1)) {
        for (size_t i = 1; i < size && i - 1 < g_nodeSize; i++) node[i - 1] ^= data[i];
    } else if (size > 0) {
        std::memset(node, 0, g_nodeSize);
        std::memcpy(node, data + 1, std::min<size_t>(size - 1, g_nodeSize));
    }
    std::vector<std::pair<uint64_t, uint64_t>> written;
    cache_ref device = fsu_testing::memory_device(&g_image, &written);
    HFSVolume *volume = hfs_open(device, 0, 0, g_image.size(), "r");
    cache_release(device);
    if (volume) {
        auto holder = QVHFSVolumeHolder::volumeHolder();
        holder->setHFSVolume(volume);
        auto catalog = holder->catalog();
        bt_tree *tree = hfs_volume_btree(volume, HFS_BTREE_CATALOG);
        std::vector<QVCatalogObjectRef> objects;
        hfs_fs_lock(volume);
        bt_iterator *it = tree ? bti_create(tree) : nullptr;
        if (it && bti_goto_first_record_unsafe(it) >= 0) {
            // A looping leaf chain must not hold the run: at most as many
            // steps as the image has bytes of nodes.
            for (size_t steps = 0; steps < 4096; steps++) {
                if (QVCatalogObjectRef object =
                        QVHFSCatalogObject::catalogObjectWithCatalogAndRecord(catalog, it))
                    objects.push_back(object);
                if (bti_next_unsafe(it) < 0) break;
            }
        }
        if (it) bti_release(it);
        hfs_fs_unlock(volume);
        try {
            for (const QVCatalogObjectRef &object : objects) exercise(*object);
            catalog->cnidsForSubfoldersOfCNID(2, nullptr);
        } catch (const JTAssertionFailure &) {
            std::abort(); // only our own invariants raise: none may fail here
        }
        objects.clear();
        catalog.reset();
        holder->closeWithNotification(false);
    }
    hfs_error_clear();
    if (!written.empty()) std::abort();
    std::memcpy(g_image.data() + g_leaf, saved.data(), g_nodeSize);
    return 0;
}
