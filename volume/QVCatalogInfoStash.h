// A compact copy of every file record's properties, kept while the extent
// map is built so that an engine can sort files by them later without
// reading the catalog again. Records are byte-packed (a prefix varint per
// value), keyed by CNID in up to 65536 chains, with names interned once;
// the whole stash lives in one zone freed in one step.
//
// Value encoding: the first byte's leading one bits give the number of
// bytes that follow; the rest, big-endian, is the value minus the bias of
// that length:
//
//   first byte  bytes  values below        stored
//   0xxxxxxx    1      0x80               value
//   10xxxxxx    2      0x4080             value - 0x80
//   110xxxxx    3      0x204080           value - 0x4080
//   1110xxxx    4      0x10204080         value - 0x204080
//   11110xxx    5      0x810204080        value - 0x10204080
//   111110xx    6      0x40810204080      value - 0x810204080
//   1111110x    7      0x2040810204080    value - 0x40810204080
//   0xFE        8      0x102040810204080  value - 0x2040810204080 (7 bytes)
//   0xFF        9      everything         the value, least significant byte first
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class QVCatalogObject;

// What getCatalogInfo fills: the name (owned by the stash), the two fork
// sizes, then thirteen 32-bit values.
struct mapCatalogInfo {
    const char *name = nullptr;
    uint64_t dataForkSize = 0;
    uint64_t resourceForkSize = 0;
    uint32_t creator = 0;
    uint32_t type = 0;
    uint32_t contentModificationDate = 0; // seconds since 1904
    uint32_t attributeModificationDate = 0;
    uint32_t accessDate = 0;
    uint32_t creationDate = 0;
    uint32_t backupDate = 0;
    uint32_t owner = 0;
    uint32_t group = 0;
    uint32_t fileMode = 0;
    uint32_t adminFlags = 0;
    uint32_t ownerFlags = 0;
    uint32_t parentCNID = 0;
};

// The values of one stashed file, as they are encoded.
struct QVCatalogInfoValues {
    uint32_t cnid = 0;
    const char *name = ""; // UTF-8
    mapCatalogInfo info;   // name ignored
};

class QVCatalogInfoStash {
  public:
    // Which step of creating a stash failed.
    enum CreateFailure { kNone, kZone, kCatalogInfo, kStringTable };
    // Null with the failing step when memory runs out. Its chains and first
    // chunk are sized for `expectedFiles` records: a small volume gets small
    // ones, 65536 or more the largest (more records only make chains longer).
    static std::unique_ptr<QVCatalogInfoStash> create(CreateFailure *failure = nullptr,
                                                      uint64_t expectedFiles = 65536);
    ~QVCatalogInfoStash();
    QVCatalogInfoStash(const QVCatalogInfoStash &) = delete;
    QVCatalogInfoStash &operator=(const QVCatalogInfoStash &) = delete;

    // Stashes a file's properties; false when memory runs out (nothing is
    // half-linked then).
    bool stash(QVCatalogObject &file);
    bool stashValues(const QVCatalogInfoValues &values);
    // False when no record of the CNID was stashed.
    bool getCatalogInfo(mapCatalogInfo *info, uint32_t cnid) const;

    // The interned copy of a name: the same pointer for equal names.
    const char *internName(const char *name);
    size_t zoneBytes() const;

    // The encoding: bytes written (at most 9) / the value read and the bytes
    // it took (0 for a truncated input).
    static size_t encodeValue(uint64_t value, uint8_t *out);
    static size_t decodeValue(const uint8_t *in, size_t available, uint64_t *value);
    static uint32_t nameHash(const char *name);
    // Fails every allocation after `count` more (-1: never), for tests.
    void failAllocationsAfter(long count) { failAfter_ = count; }

  private:
    QVCatalogInfoStash() = default;
    void *allocate(size_t size);

    std::vector<std::unique_ptr<uint8_t[]>> chunks_;
    size_t chunkUsed_ = 0, chunkSize_ = 0, zoneBytes_ = 0;
    long failAfter_ = -1;
    uint32_t chainMask_ = 0;       // chains - 1: a power of two, at most 65536
    void **catalogInfo_ = nullptr; // chain heads of records
    void **stringTable_ = nullptr; // chain heads of names
};
