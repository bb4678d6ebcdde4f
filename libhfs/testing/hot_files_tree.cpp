/*
 * Runs the B-tree engine against a growable byte string and returns the finished hot-files tree as
 * that string. The callback table turns the engine's reads, writes and growth into operations on a
 * MemoryTree, with locking and logging as no-ops. hot_files_tree inserts two records per entry and
 * closes the tree, and only then does set_hot_files_header edit the raw bytes, so the engine no
 * longer holds a copy of the header that could overwrite them.
 */
#include "hot_files_tree.h"

#include "libhfs/hfs_format.h"

#include <cstdlib>
#include <cstring>

namespace hfs_test {
namespace {

int64_t mt_read(uint64_t offset, void *buffer, uint64_t length, void *context) {
    auto *t = static_cast<MemoryTree *>(context);
    // A read must lie wholly inside the buffer. Subtracting from the size keeps a large length
    // from wrapping the sum.
    if (offset > t->bytes.size() || length > t->bytes.size() - offset) return -1;
    std::memcpy(buffer, t->bytes.data() + offset, length);
    return int64_t(length);
}
int64_t mt_write(uint64_t offset, const void *buffer, uint64_t length, void *context) {
    auto *t = static_cast<MemoryTree *>(context);
    // Unlike a read, a write past the end enlarges the buffer, so it does not depend on an earlier
    // mt_grow.
    if (offset + length > t->bytes.size()) t->bytes.resize(offset + length);
    std::memcpy(t->bytes.data() + offset, buffer, length);
    return int64_t(length);
}
int mt_grow(uint32_t *nodes, uint32_t node_size, void *context) {
    auto *t = static_cast<MemoryTree *>(context);
    if (t->bytes.size() < uint64_t(*nodes) * node_size)
        t->bytes.resize(uint64_t(*nodes) * node_size);
    return 0;
}
void mt_lock(void *) {}
bool mt_trylock(void *) {
    return true;
}
uint64_t mt_last_error(void *) {
    return 0;
}
void *mt_alloc(uint64_t size) {
    return std::calloc(1, size);
}
void mt_free(void *p, uint64_t) {
    std::free(p);
}
int mt_close(void *) {
    return 0;
}
void mt_log(void *, const char *, const char *, uint32_t, void *, ...) {}

} // namespace

const bt_callbacks kMemoryTreeCallbacks = {mt_read,    mt_write, mt_grow,       mt_lock,
                                           mt_trylock, mt_lock,  mt_last_error, mt_alloc,
                                           mt_free,    mt_close, mt_log,        nullptr};

bool set_hot_files_header(std::string *tree, uint32_t magic, uint32_t version) {
    // The header node's user record follows its descriptor and header record.
    const size_t at = BT_NODE_DESCRIPTOR_SIZE + BT_HEADER_RECORD_SIZE;
    if (tree->size() < at + 64) return false;
    auto *user = reinterpret_cast<uint8_t *>(tree->data()) + at;
    HotFilesInfo info;
    // Decoding first keeps the fields other than magic and version as they were.
    hfs_decode_hotfiles_info(user, &info);
    info.magic = magic;
    info.version = version;
    hfs_encode_hotfiles_info(&info, user);
    return true;
}

std::string hot_files_tree(const std::vector<HotFileRecord> &records, uint32_t magic,
                           uint32_t version) {
    MemoryTree host;
    bt_tree *tree = bt_create(&kMemoryTreeCallbacks, &host, hfs_hotfile_key_compare, 512,
                              HFS_HOTFILE_KEY_LENGTH, kBTBigKeysMask, 8);
    if (!tree) return "";
    bool inserted = true;
    for (const HotFileRecord &r : records) {
        uint8_t key[HFS_HOTFILE_KEY_LENGTH] = {}, data[4];
        HotFileKey k{};
        k.forkType = r.rsrc ? kHFSResourceForkType : kHFSDataForkType;
        // The first record leads from a fork's ID to its temperature: its key has the fixed thread
        // temperature and its data the real one. The second has the real temperature in its key.
        k.temperature = HFS_HOTFILE_THREAD_TEMPERATURE;
        k.fileID = r.cnid;
        hfs_encode_hotfile_key(&k, key);
        hfs_encode_hotfile_temperature(r.temperature, data);
        inserted &= bt_insert_record_unsafe(tree, key, sizeof key, data, 4) == 0;
        k.temperature = r.temperature;
        hfs_encode_hotfile_key(&k, key);
        std::memcpy(data, "file", 4);
        inserted &= bt_insert_record_unsafe(tree, key, sizeof key, data, 4) == 0;
    }
    (void)bt_flush(tree); // a memory host: its writes do not fail
    // The close comes first in the condition, so the tree is released even after a failed insert.
    if (bt_close(tree) < 0 || !inserted) return "";
    if (!set_hot_files_header(&host.bytes, magic, version)) return "";
    return host.bytes;
}

} // namespace hfs_test
