/*
 * Packs file properties into chunks of memory and finds them again by CNID. create sizes and
 * zeroes two tables of chain heads, one for records and one for names. stash collects a file's
 * values for stashValues, which interns the name, encodes fifteen values and puts the record at
 * the head of its chain; getCatalogInfo walks that chain and decodes them in the same order.
 * Tables, names and records come from allocate and stay in place until the stash is destroyed, so
 * a returned name must not outlive it.
 */
#include "volume/QVCatalogInfoStash.h"

#include "volume/HFSDate.h"
#include "volume/QVCatalogObject.h"

#include <QByteArray>
#include <algorithm>
#include <cstring>
#include <new>

namespace {

// The largest first chunk and the most chains, for 65536 files or more; a
// smaller volume gets a chain per file and about 128 bytes a file, which
// holds a record and its name.
constexpr size_t kZoneStartSize = 0x800000;
constexpr size_t kMaxChains = 65536;
constexpr size_t kMinChains = 64;
constexpr size_t kBytesPerFile = 128;
constexpr uint32_t kHashSeed = 0x1823874;

// Bias of each encoded length (index = total bytes); 9 bytes store the
// value itself.
constexpr uint64_t kBias[10] = {
    0,          0,           0x80,          0x4080,          0x204080,
    0x10204080, 0x810204080, 0x40810204080, 0x2040810204080, 0x102040810204080};
constexpr uint8_t kPrefix[10] = {0, 0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF};

// A stashed record: next, CNID, name, then the encoded values.
constexpr size_t kRecordHead = sizeof(void *) + 4 + sizeof(char *);
// A name: next, then the bytes and their NUL.
constexpr size_t kNameHead = sizeof(void *);

// A null date becomes 0, the same value as the start of 1904. Fractions of a second are dropped,
// and going through int64_t keeps the low 32 bits of a count outside the uint32_t range.
uint32_t dateValue(const QDateTime &date) {
    if (date.isNull()) return 0;
    return uint32_t(int64_t(HFSDate::timeIntervalSince1904(date)));
}

} // namespace

std::unique_ptr<QVCatalogInfoStash> QVCatalogInfoStash::create(CreateFailure *failure,
                                                               uint64_t expectedFiles) {
    if (failure) *failure = kNone;
    std::unique_ptr<QVCatalogInfoStash> stash(new (std::nothrow) QVCatalogInfoStash);
    if (!stash) {
        if (failure) *failure = kZone;
        return nullptr;
    }
    // The chain count stays a power of two so that a mask can replace the modulo: 1000 expected
    // files give 1024 chains and mask 1023. With 8-byte pointers the first chunk is then 1000 *
    // 128 + 2 * 1024 * 8 = 144384 bytes.
    size_t chains = kMinChains;
    while (chains < kMaxChains && chains < expectedFiles) chains *= 2;
    stash->chainMask_ = uint32_t(chains - 1);
    // The tables come from the first chunk too.
    const uint64_t wanted = std::min<uint64_t>(expectedFiles, kMaxChains * 2) * kBytesPerFile +
                            2 * chains * sizeof(void *);
    stash->chunkSize_ = size_t(std::min<uint64_t>(wanted, kZoneStartSize));
    stash->catalogInfo_ = static_cast<void **>(stash->allocate(chains * sizeof(void *)));
    if (!stash->catalogInfo_) {
        if (failure) *failure = stash->chunks_.empty() ? kZone : kCatalogInfo;
        return nullptr;
    }
    stash->stringTable_ = static_cast<void **>(stash->allocate(chains * sizeof(void *)));
    if (!stash->stringTable_) {
        if (failure) *failure = kStringTable;
        return nullptr;
    }
    memset(stash->catalogInfo_, 0, chains * sizeof(void *));
    memset(stash->stringTable_, 0, chains * sizeof(void *));
    return stash;
}

QVCatalogInfoStash::~QVCatalogInfoStash() = default;

// Cuts pieces off the last chunk and never frees one alone. A piece that doesn't fit starts a new
// chunk, and the rest of the old one stays unused; a piece larger than the planned chunk gets a
// chunk of its own size.
void *QVCatalogInfoStash::allocate(size_t size) {
    if (failAfter_ == 0) return nullptr;
    if (failAfter_ > 0) failAfter_--;
    // Multiples of 8 keep each piece aligned for the pointers at its start.
    size = (size + 7) & ~size_t(7);
    if (chunks_.empty() || chunkUsed_ + size > chunkSize_) {
        // The first chunk as sized; each next one twice the last, up to the
        // largest first chunk.
        const size_t next = chunks_.empty() ? chunkSize_ : std::min(chunkSize_ * 2, kZoneStartSize);
        const size_t wanted = std::max(size, next);
        std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[wanted]);
        if (!chunk) return nullptr;
        chunks_.push_back(std::move(chunk));
        chunkSize_ = wanted;
        chunkUsed_ = 0;
        zoneBytes_ += wanted;
    }
    void *result = chunks_.back().get() + chunkUsed_;
    chunkUsed_ += size;
    return result;
}

size_t QVCatalogInfoStash::zoneBytes() const {
    return zoneBytes_;
}

// Finds the shortest length whose range holds the value, subtracts its bias and writes the rest
// big-endian. 0x1234 lies between 0x80 and 0x4080, so it takes 2 bytes: 0x1234 - 0x80 = 0x11B4 is
// stored as 0x91 0xB4, where 0x91 is the prefix 0x80 with the high bits 0x11.
size_t QVCatalogInfoStash::encodeValue(uint64_t value, uint8_t *out) {
    if (value >= kBias[9]) {
        out[0] = 0xFF;
        for (int i = 0; i < 8; i++) out[1 + i] = uint8_t(value >> (8 * i));
        return 9;
    }
    size_t length = 1;
    while (value >= kBias[length + 1]) length++;
    const uint64_t stored = value - kBias[length];
    for (size_t i = length; i-- > 1;) out[i] = uint8_t(stored >> (8 * (length - 1 - i)));
    const uint8_t high = length < 8 ? uint8_t(stored >> (8 * (length - 1))) : 0;
    out[0] = uint8_t(kPrefix[length] | high);
    return length;
}

// Gets the length from the leading one bits, then undoes encodeValue: 0x91 has one, so two bytes
// are read, 0x91 & 0x3F gives 0x11, and 0x11B4 + 0x80 is 0x1234. Short input returns 0 and leaves
// the value unset.
size_t QVCatalogInfoStash::decodeValue(const uint8_t *in, size_t available, uint64_t *value) {
    if (available == 0) return 0;
    size_t ones = 0;
    while (ones < 8 && (in[0] & (0x80 >> ones))) ones++;
    const size_t length = ones + 1;
    if (available < length) return 0;
    uint64_t v = 0;
    if (length == 9) {
        for (int i = 0; i < 8; i++) v |= uint64_t(in[1 + i]) << (8 * i);
        *value = v;
        return 9;
    }
    v = length < 8 ? uint64_t(in[0] & (0x7F >> ones)) : 0;
    for (size_t i = 1; i < length; i++) v = (v << 8) | in[i];
    *value = v + kBias[length];
    return length;
}

uint32_t QVCatalogInfoStash::nameHash(const char *name) {
    uint32_t h = kHashSeed;
    for (const char *p = name; *p; p++) {
        // The int8_t step fixes the sign, so bytes from 0x80 up hash alike whether char is signed
        // or not.
        const uint32_t c = uint32_t(int32_t(int8_t(*p)));
        h = ((h ^ c) << 5) | (h >> 27);
    }
    return h;
}

const char *QVCatalogInfoStash::internName(const char *name) {
    void **head = &stringTable_[nameHash(name) & chainMask_];
    for (uint8_t *node = static_cast<uint8_t *>(*head); node;) {
        const char *text = reinterpret_cast<const char *>(node + kNameHead);
        if (strcmp(text, name) == 0) return text;
        memcpy(&node, node, sizeof node);
    }
    const size_t length = strlen(name);
    auto *node = static_cast<uint8_t *>(allocate(length + 1 + kNameHead));
    if (!node) return nullptr;
    memcpy(node, head, sizeof(void *));
    memcpy(node + kNameHead, name, length + 1);
    *head = node;
    return reinterpret_cast<const char *>(node + kNameHead);
}

bool QVCatalogInfoStash::stash(QVCatalogObject &file) {
    // Must live until stashValues returns, as values.name points into it; the stash keeps its own
    // copy.
    const QByteArray name = file.name().toUtf8();
    QVCatalogInfoValues values;
    values.cnid = file.cnid();
    values.name = name.constData();
    mapCatalogInfo &info = values.info;
    info.dataForkSize = file.dataForkSize();
    info.resourceForkSize = file.resourceForkSize();
    info.creator = file.creator();
    info.type = file.type();
    info.contentModificationDate = dateValue(file.contentModificationDate());
    info.attributeModificationDate = dateValue(file.attributeModificationDate());
    info.accessDate = dateValue(file.accessDate());
    info.creationDate = dateValue(file.creationDate());
    info.backupDate = dateValue(file.backupDate());
    info.owner = file.owner();
    info.group = file.group();
    info.fileMode = file.fileMode();
    info.adminFlags = file.adminFlags();
    info.ownerFlags = file.ownerFlags();
    info.parentCNID = file.cnidParent();
    return stashValues(values);
}

bool QVCatalogInfoStash::stashValues(const QVCatalogInfoValues &values) {
    const char *name = internName(values.name);
    if (!name) return false;
    const mapCatalogInfo &info = values.info;
    // This order is the record format, and getCatalogInfo must read the same fifteen places. The
    // casts cut the mode to 16 bits and the flags to 8.
    const uint64_t fields[15] = {info.dataForkSize,
                                 info.resourceForkSize,
                                 info.creator,
                                 info.type,
                                 info.contentModificationDate,
                                 info.attributeModificationDate,
                                 info.accessDate,
                                 info.creationDate,
                                 info.backupDate,
                                 info.owner,
                                 info.group,
                                 uint16_t(info.fileMode),
                                 uint8_t(info.adminFlags),
                                 uint8_t(info.ownerFlags),
                                 info.parentCNID};
    // Nine bytes is the longest code, so 135 are enough; fifteen zeros take only 15.
    uint8_t work[15 * 9];
    size_t used = 0;
    for (uint64_t field : fields) used += encodeValue(field, work + used);
    auto *record = static_cast<uint8_t *>(allocate(kRecordHead + used));
    // The name stays interned after this failure, and a later file can use it.
    if (!record) return false;
    void **head = &catalogInfo_[values.cnid & chainMask_];
    // New records go in front, so a CNID stashed twice answers with the later one.
    memcpy(record, head, sizeof(void *));
    memcpy(record + sizeof(void *), &values.cnid, 4);
    // With 8-byte pointers this field starts at offset 12, which is not aligned for a pointer,
    // hence the memcpy here and in getCatalogInfo.
    memcpy(record + sizeof(void *) + 4, &name, sizeof name);
    memcpy(record + kRecordHead, work, used);
    *head = record;
    return true;
}

bool QVCatalogInfoStash::getCatalogInfo(mapCatalogInfo *info, uint32_t cnid) const {
    for (uint8_t *record = static_cast<uint8_t *>(catalogInfo_[cnid & chainMask_]); record;) {
        uint32_t stored;
        memcpy(&stored, record + sizeof(void *), 4);
        // CNIDs with the same low bits share a chain: under mask 1023, 16 and 1040 both fall in
        // chain 16.
        if (stored == cnid) {
            memcpy(&info->name, record + sizeof(void *) + 4, sizeof info->name);
            const uint8_t *p = record + kRecordHead;
            uint64_t v[15];
            // Our own records: each value is whole, at most 9 bytes.
            for (uint64_t &value : v) p += decodeValue(p, 9, &value);
            info->dataForkSize = v[0];
            info->resourceForkSize = v[1];
            uint32_t *out[13] = {&info->creator,
                                 &info->type,
                                 &info->contentModificationDate,
                                 &info->attributeModificationDate,
                                 &info->accessDate,
                                 &info->creationDate,
                                 &info->backupDate,
                                 &info->owner,
                                 &info->group,
                                 &info->fileMode,
                                 &info->adminFlags,
                                 &info->ownerFlags,
                                 &info->parentCNID};
            // None of these was wider than 32 bits when encoded, so the cast loses nothing.
            for (int i = 0; i < 13; i++) *out[i] = uint32_t(v[2 + i]);
            return true;
        }
        memcpy(&record, record, sizeof record);
    }
    return false;
}
