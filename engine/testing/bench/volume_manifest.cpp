/*
 * Reads a whole HFS or HFS+ volume into a manifest of items keyed by CNID, with metadata, fork
 * hashes and extents, and tells in words how two manifests differ. take_manifest walks the folders
 * from the root with a work list that the visit callback extends, sorts the items, then attaches
 * attributes and finally treats the journal info block and the hot-files tree apart. Trouble met
 * on the way becomes a line in the manifest's problems, and the walk goes on. Comparison matches
 * items by path, while counting moved blocks matches them by CNID.
 */
#include "volume_manifest.h"

#include "fixture_support.h"
#include "volume_checks.h"

#include "libfsutils/btree/btree.h"
#include "libfsutils/cache.h"
#include "libhfs/hfs_attributes.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_links.h"
#include "libhfs/hfs_volume.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <unordered_map>

namespace engine_bench {

// Equality covers place as well as contents, and extents are compared pair by pair: one extent
// 10+4 does not equal 10+2 followed by 12+2, though both cover the same blocks.
bool ForkManifest::operator==(const ForkManifest &o) const {
    if (size != o.size || sha256 != o.sha256 || extents.size() != o.extents.size()) return false;
    for (size_t i = 0; i < extents.size(); i++)
        if (extents[i].startBlock != o.extents[i].startBlock ||
            extents[i].blockCount != o.extents[i].blockCount)
            return false;
    return true;
}

uint32_t ForkManifest::blocks() const {
    // Summed in 64 bits and capped, so extents of a damaged record that add up past 32 bits give
    // UINT32_MAX and not a small wrapped number.
    uint64_t n = 0;
    for (const auto &e : extents) n += e.blockCount;
    return uint32_t(std::min<uint64_t>(n, UINT32_MAX));
}

// The binary search needs each item's paths sorted. The pointer refers into this manifest, so it
// must not outlive it; null means that no item has the path.
const ItemManifest *VolumeManifest::find(const std::string &path) const {
    for (const auto &[cnid, item] : items)
        if (std::binary_search(item.paths.begin(), item.paths.end(), path)) return &item;
    return nullptr;
}

// The index in the result is the file block and the value its allocation block: extents 10+3 and
// 40+2 give 10, 11, 12, 40, 41. Callers compare two layouts by walking two such lists side by
// side.
std::vector<uint32_t> fork_blocks(const ForkManifest &fork) {
    std::vector<uint32_t> blocks;
    for (const auto &e : fork.extents)
        for (uint32_t i = 0; i < e.blockCount; i++) blocks.push_back(e.startBlock + i);
    return blocks;
}

namespace {

// Reads stop after this many bytes a call, so a 2 GiB file never sits in memory.
constexpr uint64_t kChunk = 1 << 20;
// Bounds the attributes-tree walk against a damaged tree that loops.
constexpr uint64_t kMaxAttributeRecords = 50'000'000;
// SHA-256 of no bytes, the hash of every empty fork.
constexpr const char *kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// One digest context per thread, started afresh for every fork. The digest
// is fetched once: EVP_sha256() makes every start look the algorithm up
// again, which cost more than hashing a small file.
class Sha256 {
  public:
    // Starting a digest resets the thread's shared context, so a second Sha256 made on the same
    // thread while one is still being fed would discard the first one's bytes. Finish one with
    // hex() before making the next.
    Sha256() { EVP_DigestInit_ex(context(), digest(), nullptr); }
    void add(const void *p, size_t n) { EVP_DigestUpdate(context(), p, n); }
    // Ends the digest, so it is called once per object, after the last add(). Each byte becomes
    // two lowercase digits, high half first: 0x3f gives "3f", and the 32 bytes of SHA-256 give 64
    // characters.
    std::string hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        EVP_DigestFinal_ex(context(), md, &n);
        static const char digits[] = "0123456789abcdef";
        std::string s(2 * n, '0');
        for (unsigned i = 0; i < n; i++) {
            s[2 * i] = digits[md[i] >> 4];
            s[2 * i + 1] = digits[md[i] & 15];
        }
        return s;
    }

  private:
    static const EVP_MD *digest() {
        // Initialised once, on first use, even when several threads arrive together, and kept
        // until the process ends. A failed fetch falls back to EVP_sha256(), which gives the same
        // hashes.
        static const EVP_MD *const md = [] {
            const EVP_MD *fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
            return fetched ? fetched : EVP_sha256();
        }();
        return md;
    }
    static EVP_MD_CTX *context() {
        // Each thread owns its context and frees it when the thread ends, so hashing on several
        // threads needs no lock.
        thread_local std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(),
                                                                             EVP_MD_CTX_free);
        return ctx.get();
    }
};

// High byte first whatever the host's order: 0x1234 is stored as 12 then 34.
void put16(std::string *s, uint16_t v) {
    s->push_back(char(v >> 8));
    s->push_back(char(v));
}
void put32(std::string *s, uint32_t v) {
    put16(s, uint16_t(v >> 16));
    put16(s, uint16_t(v));
}

// The Finder fields are written out one by one, so neither struct padding nor host byte order gets
// into the string. compare_manifests compares the result as a whole, which means that a field left
// out here would change unnoticed. The casts to unsigned keep the bits of negative coordinates.
// The record's type picks the overload, through legacy_fields or common_fields.
std::string finder_info(const HFSPlusCatalogFile &f) {
    std::string s;
    put32(&s, f.userInfo.fileType);
    put32(&s, f.userInfo.fileCreator);
    put16(&s, f.userInfo.finderFlags);
    put16(&s, uint16_t(f.userInfo.location.v));
    put16(&s, uint16_t(f.userInfo.location.h));
    put16(&s, f.userInfo.reservedField);
    for (int16_t r : f.finderInfo.reserved1) put16(&s, uint16_t(r));
    put16(&s, f.finderInfo.extendedFinderFlags);
    put16(&s, uint16_t(f.finderInfo.reserved2));
    put32(&s, uint32_t(f.finderInfo.putAwayFolderID));
    return s;
}

// A folder has its window rectangle where a file has type and creator, and a scroll position in
// the extended part.
std::string finder_info(const HFSPlusCatalogFolder &f) {
    std::string s;
    const HFSRect &r = f.userInfo.windowBounds;
    for (int16_t x : {r.top, r.left, r.bottom, r.right}) put16(&s, uint16_t(x));
    put16(&s, f.userInfo.finderFlags);
    put16(&s, uint16_t(f.userInfo.location.v));
    put16(&s, uint16_t(f.userInfo.location.h));
    put16(&s, f.userInfo.reservedField);
    put16(&s, uint16_t(f.finderInfo.scrollPosition.v));
    put16(&s, uint16_t(f.finderInfo.scrollPosition.h));
    put32(&s, uint32_t(f.finderInfo.reserved1));
    put16(&s, f.finderInfo.extendedFinderFlags);
    put16(&s, uint16_t(f.finderInfo.reserved2));
    put32(&s, uint32_t(f.finderInfo.putAwayFolderID));
    return s;
}

// The legacy layout has its own extended fields; the script and flags are single bytes and so are
// pushed without put16.
std::string finder_info(const HFSCatalogFile &f) {
    std::string s;
    put32(&s, f.userInfo.fileType);
    put32(&s, f.userInfo.fileCreator);
    put16(&s, f.userInfo.finderFlags);
    put16(&s, uint16_t(f.userInfo.location.v));
    put16(&s, uint16_t(f.userInfo.location.h));
    put16(&s, f.userInfo.reservedField);
    put16(&s, uint16_t(f.finderInfo.fdIconID));
    for (int16_t r : f.finderInfo.fdUnused) put16(&s, uint16_t(r));
    s.push_back(char(f.finderInfo.fdScript));
    s.push_back(char(f.finderInfo.fdXFlags));
    put16(&s, uint16_t(f.finderInfo.fdComment));
    put32(&s, uint32_t(f.finderInfo.fdPutAway));
    return s;
}

// Same scheme for a legacy folder: window first, then the shared Finder fields, then the extended
// ones in a fixed order, since two strings are only comparable when built alike.
std::string finder_info(const HFSCatalogFolder &f) {
    std::string s;
    const HFSRect &r = f.userInfo.windowBounds;
    for (int16_t x : {r.top, r.left, r.bottom, r.right}) put16(&s, uint16_t(x));
    put16(&s, f.userInfo.finderFlags);
    put16(&s, uint16_t(f.userInfo.location.v));
    put16(&s, uint16_t(f.userInfo.location.h));
    put16(&s, f.userInfo.reservedField);
    put16(&s, uint16_t(f.finderInfo.frScroll.v));
    put16(&s, uint16_t(f.finderInfo.frScroll.h));
    put32(&s, uint32_t(f.finderInfo.frOpenChain));
    s.push_back(char(f.finderInfo.frScript));
    s.push_back(char(f.finderInfo.frXFlags));
    put16(&s, uint16_t(f.finderInfo.frComment));
    put32(&s, uint32_t(f.finderInfo.frPutAway));
    return s;
}

// A legacy record: three dates, flags and Finder info; no owner or mode.
template <class R> void legacy_fields(ItemManifest *m, const R &r) {
    // The single modification date goes into content_mod, where compare_manifests looks for it.
    // Fields that the record does not have are left as ItemManifest starts them, so they agree
    // between two legacy manifests.
    m->create = r.createDate;
    m->content_mod = r.modifyDate;
    m->backup = r.backupDate;
    m->record_flags = r.flags;
    m->finder_info = finder_info(r);
}

// Serves both file and folder records of HFS+, which share these names. CNID, kind and link count
// are the caller's to set.
template <class R> void common_fields(ItemManifest *m, const R &r) {
    m->create = r.createDate;
    m->content_mod = r.contentModDate;
    m->attribute_mod = r.attributeModDate;
    m->access = r.accessDate;
    m->backup = r.backupDate;
    m->mode = r.permissions.fileMode;
    m->owner = r.permissions.ownerID;
    m->group = r.permissions.groupID;
    m->admin_flags = r.permissions.adminFlags;
    m->owner_flags = r.permissions.ownerFlags;
    m->record_flags = r.flags;
    m->finder_info = finder_info(r);
}

// The extents' bytes read straight from the device under the volume's
// cache: on a read-only open nothing can be waiting in the cache, and small
// forks do not pay for the cache's chunk reads. False when an extent lies
// outside the volume or a read fails.
bool hash_extents(HFSVolume *v, const std::vector<HFSPlusExtentDescriptor> &extents, uint64_t size,
                  Sha256 *sha, std::string *buffer) {
    cache_ref raw = cache_base_provider(hfs_volume_cache(v));
    const uint64_t bs = hfs_block_size(v), base = hfs_volume_offset(v);
    // Bytes of the fork still to hash. Extents may cover more than the logical size; the loop
    // stops reading when this reaches zero.
    uint64_t left = size;
    for (const auto &e : extents) {
        // Added in 64 bits: a damaged extent at 4294967290 with 10 blocks would wrap to 4 in 32
        // bits and pass the check.
        if (uint64_t(e.startBlock) + e.blockCount > hfs_total_blocks(v)) return false;
        for (uint64_t at = 0; at < e.blockCount * bs && left;) {
            // Whole blocks: the device reads them without a bounce buffer.
            const uint64_t n = std::min<uint64_t>({left, kChunk, e.blockCount * bs - at});
            // The read is rounded up to whole blocks but only n bytes are hashed. With 4096-byte
            // blocks and 5000 bytes left in a two-block extent, n is 5000 and whole is 8192, so
            // the slack after the end of the file stays out of the hash.
            const uint64_t whole = (n + bs - 1) / bs * bs;
            // The buffer only grows, and the caller keeps it between forks to spare an allocation
            // per file.
            if (buffer->size() < whole) buffer->resize(whole);
            if (cache_read(raw, base + e.startBlock * bs + at, buffer->data(), whole) != 0)
                return false;
            sha->add(buffer->data(), n);
            at += whole;
            left -= n;
        }
    }
    // Extents that run out before the logical size is reached count as a failure, not as a shorter
    // file.
    return left == 0;
}

// Reads a fork: its bytes' hash and its extents.
void hash_fork(HFSVolume *v, HFSFile *f, int fork, ForkManifest *out, std::string *problem) {
    out->size = hfs_file_fork(f, fork)->logicalSize;
    out->extents = hfs_test::extents_of(f, fork);
    // An empty list is right for a fork without blocks; with blocks claimed, it means the extents
    // could not be had.
    if (out->extents.empty() && hfs_file_fork(f, fork)->totalBlocks)
        *problem += fork ? " resource fork extents unreadable;" : " data fork extents unreadable;";
    Sha256 sha;
    thread_local std::string buffer;
    // Legacy allocation blocks start after the volume bitmap, not at the
    // volume's first byte: those forks are read through the library.
    if (!hfs_is_writable(v) && hfs_is_hfs_plus(v) && cache_base_provider(hfs_volume_cache(v))) {
        // A failure does not drop the hash: it then covers the bytes that were read, and the
        // problem text is what tells the two cases apart.
        if (!hash_extents(v, out->extents, out->size, &sha, &buffer))
            *problem += fork ? " resource fork unreadable;" : " data fork unreadable;";
        out->sha256 = sha.hex();
        return;
    }
    for (uint64_t at = 0; at < out->size;) {
        uint64_t n = std::min<uint64_t>(out->size - at, kChunk);
        if (buffer.size() < n) buffer.resize(n);
        // A short read is treated like an error, since the loop asks only for bytes within the
        // logical size.
        if (hfs_read(f, fork, int64_t(at), buffer.data(), n) != int64_t(n)) {
            *problem += fork ? " resource fork unreadable;" : " data fork unreadable;";
            break;
        }
        sha.add(buffer.data(), n);
        at += n;
    }
    out->sha256 = sha.hex();
}

// One attribute as the tree holds it.
struct RawAttribute {
    // Stays 0 until an inline or fork-data record is seen; overflow extents alone do not set it.
    uint32_t type = 0;
    std::string inline_value;
    // For inline data the bytes really held in the record, for a fork its logical size.
    uint64_t size = 0;
    // Key 0 holds the eight extents of the fork-data record itself, and overflow records go under
    // the start block from their key. The map's order is thus the file's order, which
    // attribute_manifest relies on when it joins the runs.
    std::map<uint32_t, std::vector<HFSPlusExtentDescriptor>> runs; // by start file block
};

using RawAttributes = std::map<uint32_t, std::map<std::string, RawAttribute>>;

// Gathers the records of each attribute by CNID and name. A volume without an attributes tree
// succeeds with nothing gathered. A record that cannot be understood makes the result false but
// does not end the walk, so the caller may use what was collected either way.
bool walk_attributes(HFSVolume *v, RawAttributes *out) {
    if (hfs_attr_open(v) != 0 || !hfs_volume_btree(v, HFS_BTREE_ATTRIBUTES)) return true;
    bt_iterator *it = bti_create(hfs_volume_btree(v, HFS_BTREE_ATTRIBUTES));
    if (!it) return false;
    bool ok = true;
    if (bti_goto_first_record_unsafe(it) == 0) {
        uint64_t steps = 0;
        do {
            // Past the bound the walk gives up and reports failure, keeping the records read so
            // far.
            if (++steps > kMaxAttributeRecords) {
                ok = false;
                break;
            }
            uint32_t kl = 0, dl = 0;
            const auto *k = static_cast<const uint8_t *>(bti_key(it, &kl));
            const auto *d = static_cast<const uint8_t *>(bti_data(it, &dl));
            // Ten key bytes are needed because the CNID is read at offset 2 and the start block at
            // offset 6, four bytes each; the data must at least hold its four-byte type.
            if (!k || !d || kl < 10 || dl < 4) {
                ok = false;
                // In a do-while loop, continue jumps to the condition, so the iterator still
                // advances to the next record.
                continue;
            }
            char name[1024];
            if (hfs_attr_key_name(k, kl, name, sizeof name) < 0) {
                ok = false;
                continue;
            }
            // Creates the entry on the first record of an attribute and finds it again for the
            // later ones, so a fork and its overflow extents end up together.
            RawAttribute &a = (*out)[hfs_get_be32(k + 2)][name];
            uint32_t type = hfs_get_be32(d);
            if (type == kHFSPlusAttrInlineData && dl >= 16) {
                a.type = type;
                // The length in the record is capped by what follows the 16-byte header: a 40-byte
                // record that claims 100 bytes yields 24.
                uint32_t n = std::min(hfs_get_be32(d + 12), dl - 16);
                a.inline_value.assign(reinterpret_cast<const char *>(d + 16), n);
                a.size = n;
            } else if (type == kHFSPlusAttrForkData && dl >= kHFSPlusAttrForkDataSize) {
                a.type = type;
                HFSPlusForkData fd;
                hfs_decode_fork_data(d + 8, &fd);
                a.size = fd.logicalSize;
                auto &run = a.runs[0];
                // Unused extents are copied too; attribute_manifest drops the ones with no blocks.
                run.assign(fd.extents, fd.extents + 8);
            } else if (type == kHFSPlusAttrExtents && dl >= kHFSPlusAttrExtentsSize) {
                HFSPlusExtentDescriptor e[8];
                hfs_decode_extent_record(d + 8, e);
                a.runs[hfs_get_be32(k + 6)].assign(e, e + 8);
            } else {
                ok = false;
            }
        } while (bti_next_unsafe(it) == 0);
    }
    bti_release(it);
    return ok;
}

// An attribute's value hashed, its fork read block by block from the volume.
ForkManifest attribute_manifest(HFSVolume *v, const RawAttribute &a, std::string *problem) {
    ForkManifest m;
    m.size = a.size;
    Sha256 sha;
    // An inline value lives in the tree's own nodes, so its manifest has no extents and never adds
    // to the moved blocks of a file.
    if (a.type == kHFSPlusAttrInlineData) {
        sha.add(a.inline_value.data(), a.inline_value.size());
        m.sha256 = sha.hex();
        return m;
    }
    // Joins the runs into one list in file order, leaving out empty extents so that only real
    // placement is compared.
    for (const auto &[start, run] : a.runs)
        for (const auto &e : run)
            if (e.blockCount) m.extents.push_back(e);
    const uint32_t bs = hfs_block_size(v);
    std::string buffer(bs, '\0');
    uint64_t left = a.size;
    for (const auto &e : m.extents) {
        for (uint32_t i = 0; i < e.blockCount && left; i++) {
            uint64_t block = uint64_t(e.startBlock) + i;
            // The block number is checked before the read, and the loop ends once the logical size
            // is covered, so surplus blocks of the last extent are not read.
            if (block >= hfs_total_blocks(v) ||
                cache_read(hfs_volume_cache(v), hfs_volume_offset(v) + block * bs, buffer.data(),
                           bs) != 0) {
                *problem += " attribute fork unreadable;";
                // Cannot equal a real digest, so an attribute readable in one manifest and not in
                // the other shows up as different contents. The extents are kept.
                m.sha256 = "<unreadable>";
                return m;
            }
            // Only the used part of the last block counts: 5000 bytes in 4096-byte blocks hash
            // 4096 and then 904.
            uint64_t n = std::min<uint64_t>(left, bs);
            sha.add(buffer.data(), n);
            left -= n;
        }
    }
    if (left) *problem += " attribute fork shorter than its size;";
    m.sha256 = sha.hex();
    return m;
}

// State of one walk, handed to visit as its context. take_manifest sets prefix and folder before
// it enumerates a folder, and visit adds items and further folders.
struct Walker {
    HFSVolume *v;
    // Takes problems during the walk; its items are filled only after the walk is over.
    VolumeManifest *m;
    std::vector<std::pair<std::string, uint32_t>> folders; // to enumerate
    // CNIDs already enumerated, which keeps a cycle from being followed for ever.
    std::set<uint32_t> entered;
    // Path of the folder being enumerated. It is empty for the root, so that a child becomes
    // "/name" and not "//name".
    std::string prefix;
    uint32_t folder = 0; // the folder being enumerated
    // Filled in catalog order, which is not CNID order: hashed while walking,
    // sorted into the manifest once at the end.
    std::unordered_map<uint32_t, ItemManifest> items;
};

bool is_symlink(const HFSPlusCatalogFile &f) {
    return f.userInfo.fileType == 0x736c6e6b && f.userInfo.fileCreator == 0x72686170; // slnk rhap
}

// The inode a hard link names, or the record itself.
void add_file_item(Walker *w, const std::string &path, const HFSPlusCatalogFile &record) {
    // Starts as the record in the folder and is replaced by the inode's record for a link, so
    // everything below describes the file that holds the data.
    HFSPlusCatalogFile f = record;
    bool linked = false;
    if (hfs_is_file_hard_link(reinterpret_cast<const hfs_catalog_record *>(&record))) {
        // The link names its inode "iNode<number>" in the hard-link folder;
        // the number is the inode's CNID only on volumes of later systems.
        char inode[32];
        // A link whose special field is 25 is looked up as "iNode25" in the link folder.
        std::snprintf(inode, sizeof inode, "iNode%u", record.permissions.special);
        int found = 0;
        const uint32_t folder = hfs_file_link_folder(w->v);
        bt_iterator *it = folder ? hfs_catalog_lookup(w->v, folder, inode, true, &found) : nullptr;
        uint32_t dl = 0;
        const void *raw = it && found ? bti_data(it, &dl) : nullptr;
        hfs_catalog_record host{};
        // The data pointer comes from the iterator, so the record is converted into host, a
        // separate copy, before the iterator is released.
        bool ok = raw && hfs_catalog_record_to_host(raw, dl, &host) &&
                  host.recordType == kHFSPlusFileRecord;
        bti_release(it);
        if (!ok) {
            w->m->problems.push_back(path + ": hard link to a missing inode");
            return;
        }
        f = host.file;
        linked = true;
    }
    // Keyed by the inode's CNID, so all links to a file meet in one item. The first one reached
    // fills in metadata and hashes; a later one only adds its name and returns, which saves
    // reading the data again.
    auto [slot, fresh] = w->items.try_emplace(f.fileID);
    ItemManifest &item = slot->second;
    // Inserted in sorted place, because find() searches by halves and compare_manifests compares
    // whole path lists, which must not depend on the order in which links are met.
    item.paths.insert(std::lower_bound(item.paths.begin(), item.paths.end(), path), path);
    if (!fresh) return;
    item.cnid = f.fileID;
    item.kind = is_symlink(f) ? 'L' : 'F';
    common_fields(&item, f);
    // In an inode's record the special field holds the number of links; for a plain file it is not
    // used and the count is 1.
    item.link_count = linked ? f.permissions.special : 1;
    std::string problem;
    // The record's own eight extents do when they hold the whole fork: no
    // open, no overflow lookup (most files of a volume).
    auto in_record = [](const HFSPlusForkData &fd) {
        // A 64-bit sum, so eight large counts cannot wrap into a match. An empty fork, 0 blocks
        // against 0, qualifies too.
        uint64_t sum = 0;
        for (const auto &e : fd.extents) sum += e.blockCount;
        return sum == fd.totalBlocks;
    };
    if (!hfs_is_writable(w->v) && cache_base_provider(hfs_volume_cache(w->v)) &&
        in_record(f.dataFork) && in_record(f.resourceFork)) {
        thread_local std::string buffer;
        for (int fork : {HFSDataFork, HFSRsrcFork}) {
            const HFSPlusForkData &fd = fork ? f.resourceFork : f.dataFork;
            ForkManifest &out = fork ? item.rsrc : item.data;
            out.size = fd.logicalSize;
            for (const auto &e : fd.extents)
                if (e.blockCount) out.extents.push_back(e);
            // The extents were recorded just above, so blocks allocated to a fork of size zero
            // still take part in layout comparison; only the hashing is skipped.
            if (out.size == 0) {
                out.sha256 = kEmptySha256;
                continue;
            }
            Sha256 sha;
            if (!hash_extents(w->v, out.extents, out.size, &sha, &buffer))
                problem += fork ? " resource fork unreadable;" : " data fork unreadable;";
            out.sha256 = sha.hex();
        }
    } else {
        // Taken when the volume is writable, when it has no underlying provider, or when a fork
        // has extents beyond its record: the library then finds the extents and hash_fork records
        // them.
        HFSFile *file = hfs_open_with_cnid(w->v, f.fileID, "r?");
        if (!file) {
            w->m->problems.push_back(path + ": cannot open");
            // The item stays in the manifest with its name and metadata but with unfilled forks;
            // the problem line is what marks it.
            return;
        }
        hash_fork(w->v, file, HFSDataFork, &item.data, &problem);
        hash_fork(w->v, file, HFSRsrcFork, &item.rsrc, &problem);
        hfs_close(file);
    }
    // Fork problems are collected and reported as one line for the file, under the path by which
    // it was first reached.
    if (!problem.empty()) w->m->problems.push_back(path + ":" + problem);
}

// A legacy file, opened by name: volumes made by other systems need not
// have file threads, so a CNID does not always find it.
void add_legacy_file(Walker *w, const std::string &path, const char *name,
                     const HFSCatalogFile &f) {
    // The CNID is the key as for HFS+ files, and metadata and forks are read only the first time
    // it is met.
    auto [slot, fresh] = w->items.try_emplace(f.fileID);
    ItemManifest &item = slot->second;
    item.paths.push_back(path);
    if (!fresh) return;
    item.cnid = f.fileID;
    legacy_fields(&item, f);
    // Depends on take_manifest having set the folder to the one being enumerated, since the name
    // alone means nothing without its parent.
    HFSFile *file = hfs_open_with_name(w->v, w->folder, name, "r?");
    if (!file) {
        w->m->problems.push_back(path + ": cannot open");
        return;
    }
    std::string problem;
    hash_fork(w->v, file, HFSDataFork, &item.data, &problem);
    hash_fork(w->v, file, HFSRsrcFork, &item.rsrc, &problem);
    hfs_close(file);
    if (!problem.empty()) w->m->problems.push_back(path + ":" + problem);
}

// Called for each entry of the folder being enumerated. It returns 0 on every path, including
// those that record a problem, so one bad entry does not hide its siblings. Record types other
// than files and folders are passed over.
int visit(const char *name, const hfs_catalog_record *r, void *context) {
    auto *w = static_cast<Walker *>(context);
    std::string path = w->prefix + "/" + name;
    if (r->recordType == kHFSFolderRecord) {
        ItemManifest &item = w->items[r->hfs_folder.folderID];
        item.paths.push_back(path);
        // A length of one means that the item was just created by this path: only then are the
        // metadata filled in and the folder queued. A second arrival adds a path and nothing else.
        if (item.paths.size() == 1) {
            item.cnid = r->hfs_folder.folderID;
            item.kind = 'D';
            legacy_fields(&item, r->hfs_folder);
            w->folders.push_back({path, item.cnid});
        }
    } else if (r->recordType == kHFSFileRecord) {
        add_legacy_file(w, path, name, r->hfs_file);
    } else if (r->recordType == kHFSPlusFolderRecord) {
        uint32_t id = r->folder.folderID;
        // The private folders that hold link inodes are neither listed nor entered. Their contents
        // show up under the paths of the links that name them.
        if (id == hfs_file_link_folder(w->v) || id == hfs_dir_link_folder(w->v)) return 0;
        ItemManifest &item = w->items[id];
        item.paths.push_back(path);
        if (item.paths.size() == 1) {
            item.cnid = id;
            item.kind = 'D';
            common_fields(&item, r->folder);
            w->folders.push_back({path, id});
        }
    } else if (r->recordType == kHFSPlusFileRecord) {
        // A folder link is stored as a file record, so this test has to come before the record is
        // handled as a file.
        if (hfs_is_directory_hard_link(r)) {
            uint8_t raw[HFS_CATALOG_RECORD_MAX];
            hfs_catalog_record host{};
            // The special field is used as the CNID of the real folder, whose record is copied
            // into raw and then converted.
            bt_iterator *it = hfs_catalog_lookup_cnid(w->v, r->file.permissions.special, raw, true);
            bool ok = it && hfs_catalog_record_to_host(raw, sizeof raw, &host) &&
                      host.recordType == kHFSPlusFolderRecord;
            bti_release(it);
            if (!ok) {
                w->m->problems.push_back(path + ": folder link to a missing inode");
                return 0;
            }
            // Filed under the real folder's CNID, so several links to it share one item. Its
            // contents are walked once, under the path of the first link met.
            ItemManifest &item = w->items[host.folder.folderID];
            item.paths.insert(std::lower_bound(item.paths.begin(), item.paths.end(), path), path);
            if (item.paths.size() == 1) {
                item.cnid = host.folder.folderID;
                item.kind = 'D';
                common_fields(&item, host.folder);
                w->folders.push_back({path, item.cnid});
            }
            return 0;
        }
        add_file_item(w, path, r->file);
    }
    return 0;
}

} // namespace

// The journal info block's offset field: big-endian, after the flags and
// the device signature.
constexpr size_t kJournalOffsetAt = 4 + 32;

// Rehashes the journal info block with its offset field zeroed and records
// the offset apart.
static void mask_journal_offset(HFSVolume *v, VolumeManifest *m) {
    // Looks for the file whose only path is the info block's, so a file of that name in another
    // folder does not match.
    auto it = m->items.end();
    for (auto i = m->items.begin(); i != m->items.end(); ++i)
        if (i->second.kind == 'F' &&
            i->second.paths == std::vector<std::string>{"/.journal_info_block"})
            it = i;
    // The field ends at byte 44, that is 36 + 8; a shorter file is left with the hash from the
    // walk.
    if (it == m->items.end() || it->second.data.size < kJournalOffsetAt + 8) return;
    ForkManifest &fork = it->second.data;
    std::string bytes(fork.size, '\0');
    HFSFile *f = hfs_open_with_cnid(v, it->first, "r?");
    const bool read =
        f && hfs_read(f, HFSDataFork, 0, bytes.data(), bytes.size()) == int64_t(bytes.size());
    if (f) hfs_close(f);
    if (!read) {
        // The hash from the walk, with the offset still in it, stays in place when the block
        // cannot be read again.
        m->problems.push_back("/.journal_info_block: unreadable");
        return;
    }
    for (size_t i = 0; i < 8; i++) {
        // Builds the number from its high byte down while clearing the same bytes: 00 00 00 00 00
        // 50 00 00 becomes 5242880, which is block 1280 at 4096 bytes a block.
        m->journal_offset = m->journal_offset << 8 | uint8_t(bytes[kJournalOffsetAt + i]);
        bytes[kJournalOffsetAt + i] = 0;
    }
    Sha256 sha;
    sha.add(bytes.data(), bytes.size());
    fork.sha256 = sha.hex();
}

// Takes the hot-files tree by its records, and marks its file's hash so
// that its bytes are not compared; compare_manifests judges the records.
static void hot_files_by_records(HFSVolume *v, VolumeManifest *m) {
    bt_tree *tree = hfs_volume_btree(v, HFS_BTREE_HOT_FILES);
    ItemManifest *item = nullptr;
    for (auto &[cnid, i] : m->items)
        if (i.kind == 'F' && i.paths == std::vector<std::string>{"/.hotfiles.btree"}) item = &i;
    // Without an open tree or without the file the item keeps its ordinary hash.
    if (!tree || !item) return;
    bt_iterator *it = bti_create(tree);
    if (!it) {
        m->problems.push_back("/.hotfiles.btree: no iterator");
        return;
    }
    int rc = bti_goto_first_record_unsafe(it);
    // The bound of 4194304 records ends the walk of a tree whose links loop; reaching it is not
    // reported.
    for (uint64_t n = 0; rc == 0 && n < (1u << 22); n++) {
        uint32_t kl = 0, dl = 0;
        const auto *k = static_cast<const char *>(bti_key(it, &kl));
        const auto *d = static_cast<const char *>(bti_data(it, &dl));
        // The key length in front keeps key and data apart: key "ab" with data "c" gives "2:abc",
        // key "a" with data "bc" gives "1:abc".
        std::string record = std::to_string(kl) + ":";
        if (k) record.append(k, kl);
        if (d) record.append(d, dl);
        m->hot_file_records.insert(std::move(record));
        rc = bti_next_unsafe(it);
    }
    bti_release(it);
    // The same word on both sides makes the content check of compare_fork pass, while size and
    // extents are still compared.
    item->data.sha256 = "records";
}

// The order of the steps matters: items must be complete before attributes can be attached by
// CNID, and the journal info block and hot-files steps come last because they replace hashes made
// during the walk. The volume must stay open and unchanged throughout.
VolumeManifest take_manifest(HFSVolume *v) {
    VolumeManifest m;
    m.block_size = hfs_block_size(v);
    m.total_blocks = hfs_total_blocks(v);
    // The work list starts with the root under an empty path.
    Walker w{v, &m, {{"", kHFSRootFolderID}}, {}, "", 0, {}};
    // The header's counts are a hint only: a damaged one costs a rehash.
    const hfs_volume_info *info = hfs_get_volume_info(v);
    // Capped at 4194304 entries, so a damaged count cannot ask for a huge table.
    w.items.reserve(std::min<uint64_t>(uint64_t(info->fileCount) + info->folderCount, 1u << 22));
    // Walks by index because visit appends to the list during the loop; folders found now are
    // enumerated later in the same loop.
    for (size_t i = 0; i < w.folders.size(); i++) {
        // A copy, not a reference: when visit appends a folder the vector may reallocate, and a
        // reference into it would dangle.
        auto [path, id] = w.folders[i];
        // A folder reached twice (a damaged catalog's cycle) is walked once.
        if (!w.entered.insert(id).second) continue;
        w.prefix = path;
        w.folder = id;
        if (hfs_catalog_enumerate_folder_content(v, id, visit, &w) < 0)
            m.problems.push_back((path.empty() ? "/" : path) +
                                 ": folder unreadable: " + hfs_test::last_message());
    }
    std::vector<uint32_t> cnids;
    cnids.reserve(w.items.size());
    for (const auto &[cnid, item] : w.items) cnids.push_back(cnid);
    std::sort(cnids.begin(), cnids.end());
    // With the CNIDs sorted, each item belongs at the end of the map, so the hint makes the
    // insertion cheap. The items are moved, which leaves empty shells in the walker.
    for (uint32_t cnid : cnids) m.items.emplace_hint(m.items.end(), cnid, std::move(w.items[cnid]));
    RawAttributes raw;
    // A false result still leaves usable records in raw, so the attributes that were read are
    // attached all the same.
    if (!walk_attributes(v, &raw)) m.problems.push_back("/: attributes tree unreadable");
    for (const auto &[cnid, attributes] : raw) {
        auto it = m.items.find(cnid);
        if (it == m.items.end()) continue; // inodes of folders, orphans: nobody's path
        for (const auto &[name, a] : attributes) {
            std::string problem;
            // Stored even when a problem was found, so the attribute is not mistaken for a lost
            // one in a comparison.
            it->second.attributes[name] = attribute_manifest(v, a, &problem);
            if (!problem.empty())
                m.problems.push_back(it->second.paths.front() + " attribute " + name + ":" +
                                     problem);
        }
    }
    if (hfs_is_hfs_plus(v)) {
        mask_journal_offset(v, &m);
        hot_files_by_records(v, &m);
    }
    return m;
}

namespace {

// Writes start+count with a space before each: extents of 4 blocks at 10 and 1 at 20 give " 10+4
// 20+1".
std::string extents_text(const std::vector<HFSPlusExtentDescriptor> &e) {
    std::ostringstream s;
    for (const auto &x : e) s << " " << x.startBlock << "+" << x.blockCount;
    return s.str();
}

void compare_fork(const std::string &path, const std::string &what, const ForkManifest &a,
                  const ForkManifest &b, bool layout, std::vector<std::string> *out) {
    // The journal's blocks hold whatever transactions went through it: its
    // bytes change with every journaled change, its size and place do not.
    // The info block's flags change when a journal marked as needing it is
    // initialised; the offset it names is compared on its own below.
    const bool journal = path == "/.journal";
    const bool info = path == "/.journal_info_block";
    // Size and contents are reported as alternatives, since forks of different size differ in
    // contents anyway.
    if (a.size != b.size)
        out->push_back(path + ": " + what + " size " + std::to_string(a.size) + " -> " +
                       std::to_string(b.size));
    else if (a.sha256 != b.sha256 && !journal && !info)
        out->push_back(path + ": " + what + " contents differ");
    ForkManifest placeA = a, placeB = b;
    // Clearing both hashes leaves size and extents as the only things in which the journal's
    // copies can differ.
    if (journal) placeA.sha256 = placeB.sha256 = {};
    // Once size and hash agree, unequal can only mean other extents. A fork whose contents changed
    // gets its contents line without an extents line.
    if (layout && !(placeA == placeB) && a.size == b.size && placeA.sha256 == placeB.sha256)
        out->push_back(path + ": " + what + " extents" + extents_text(a.extents) + " ->" +
                       extents_text(b.extents));
}

template <class T>
void field(const std::string &path, const char *name, T a, T b, std::vector<std::string> *out) {
    // Both values are widened to 64 bits for printing, so one template serves dates, modes and
    // flags of different widths.
    if (a != b)
        out->push_back(path + ": " + name + " " + std::to_string(uint64_t(a)) + " -> " +
                       std::to_string(uint64_t(b)));
}

} // namespace

// Returns one line per difference; an empty list means that nothing checked here differs. With
// layout false, extents are left out for the forks, for callers that expect blocks to move.
std::vector<std::string> compare_manifests(const VolumeManifest &before,
                                           const VolumeManifest &after, bool layout) {
    std::vector<std::string> out;
    // Indexed by path, so an item recreated under the same name is reported as a changed CNID and
    // not as lost and new. The pointers refer into the two manifests. A file with two names is in
    // the map twice, and its differences are reported under both.
    std::map<std::string, const ItemManifest *> a, b;
    for (const auto &[cnid, item] : before.items)
        for (const auto &p : item.paths) a[p] = &item;
    for (const auto &[cnid, item] : after.items)
        for (const auto &p : item.paths) b[p] = &item;
    for (const auto &[path, x] : a) {
        auto it = b.find(path);
        if (it == b.end()) {
            out.push_back(path + ": lost");
            continue;
        }
        const ItemManifest &y = *it->second;
        if (x->kind != y.kind) out.push_back(path + ": kind " + x->kind + " -> " + y.kind);
        field(path, "cnid", x->cnid, y.cnid, &out);
        // Catches a hard link gained or lost elsewhere: each name of the file reports it, in
        // addition to the lost or new line for the name itself.
        if (x->paths != y.paths) out.push_back(path + ": other names differ");
        field(path, "create date", x->create, y.create, &out);
        field(path, "content date", x->content_mod, y.content_mod, &out);
        field(path, "attribute date", x->attribute_mod, y.attribute_mod, &out);
        field(path, "access date", x->access, y.access, &out);
        field(path, "backup date", x->backup, y.backup, &out);
        field(path, "mode", x->mode, y.mode, &out);
        field(path, "owner", x->owner, y.owner, &out);
        field(path, "group", x->group, y.group, &out);
        field(path, "admin flags", x->admin_flags, y.admin_flags, &out);
        field(path, "owner flags", x->owner_flags, y.owner_flags, &out);
        field(path, "record flags", x->record_flags, y.record_flags, &out);
        field(path, "link count", x->link_count, y.link_count, &out);
        if (x->finder_info != y.finder_info) out.push_back(path + ": Finder info differs");
        compare_fork(path, "data fork", x->data, y.data, layout, &out);
        compare_fork(path, "resource fork", x->rsrc, y.rsrc, layout, &out);
        for (const auto &[name, fork] : x->attributes) {
            auto at = y.attributes.find(name);
            if (at == y.attributes.end())
                out.push_back(path + ": attribute " + name + " lost");
            else
                compare_fork(path, "attribute " + name, fork, at->second, layout, &out);
        }
        for (const auto &[name, fork] : y.attributes)
            if (!x->attributes.count(name)) out.push_back(path + ": attribute " + name + " new");
    }
    // The first loop covered the paths of the earlier manifest, so only those absent from it are
    // left to report.
    for (const auto &[path, y] : b)
        if (!a.count(path)) out.push_back(path + ": new");
    // Hot-file records may go, never come or change.
    uint64_t added = 0;
    // Adds one for each record that was not there before. A changed record has a new text and so
    // counts once; the disappearance of its old text is not reported.
    for (const std::string &r : after.hot_file_records) added += !before.hot_file_records.count(r);
    if (added)
        out.push_back("/.hotfiles.btree: " + std::to_string(added) + " records new or changed");
    // The info block may name another offset only for a journal that moved,
    // and then the offset it names must be the journal's first block.
    if (before.journal_offset != after.journal_offset) {
        // An offset of 5242880 is right for a journal whose first extent starts at block 1280 on a
        // volume of 4096-byte blocks; any other start block gets the second message.
        const ItemManifest *was = before.find("/.journal"), *is = after.find("/.journal");
        const std::string change = " " + std::to_string(before.journal_offset) + " -> " +
                                   std::to_string(after.journal_offset);
        if (!was || !is || was->data.extents.empty() || is->data.extents.empty() ||
            was->data == is->data)
            out.push_back("/.journal_info_block: journal offset" + change +
                          " but the journal did not move");
        else if (after.journal_offset !=
                 uint64_t(is->data.extents.front().startBlock) * after.block_size)
            out.push_back("/.journal_info_block: journal offset" + change +
                          " is not the journal's first block");
    }
    return out;
}

// Compares by file block, not by extent: blocks 10, 11, 12 that become 10, 40, 41 count as 2,
// however the extents are split. Items, attributes and tail blocks present on one side only count
// for nothing. The pairing is that of move_log, so its runs add up to this number.
uint64_t moved_blocks(const VolumeManifest &before, const VolumeManifest &after) {
    uint64_t moved = 0;
    auto count = [&moved](const ForkManifest &a, const ForkManifest &b) {
        std::vector<uint32_t> x = fork_blocks(a), y = fork_blocks(b);
        for (size_t i = 0; i < std::min(x.size(), y.size()); i++) moved += x[i] != y[i];
    };
    for (const auto &[cnid, item] : before.items) {
        auto it = after.items.find(cnid);
        if (it == after.items.end()) continue;
        count(item.data, it->second.data);
        count(item.rsrc, it->second.rsrc);
        for (const auto &[name, fork] : item.attributes) {
            auto at = it->second.attributes.find(name);
            if (at != it->second.attributes.end()) count(fork, at->second);
        }
    }
    return moved;
}

uint64_t moved_bytes(const VolumeManifest &before, const VolumeManifest &after) {
    // Whole blocks at the earlier manifest's block size, so the slack in a file's last block is
    // included.
    return moved_blocks(before, after) * before.block_size;
}

} // namespace engine_bench
