// The minimal hive: the base block, then one hbin of whole 4096-byte pages
// holding a security cell ("sk") shared by every key, each key's "nk" cell
// and, for a key with subkeys, its "lf" list sorted by name as Windows keeps
// it. The space left in the hbin is one free cell.
#include "libpart/testing/hive_writer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <strings.h>

namespace part_testing {
namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr size_t kBase = 4096;
constexpr uint32_t kBinHeader = 32;

struct Key {
    std::string name;
    std::vector<std::unique_ptr<Key>> children;
    uint32_t offset = 0, list = kNone, parent = kNone;
};

void put16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
    b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8);
}
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
}
uint32_t align8(uint32_t n) {
    return (n + 7) & ~7u;
}

Key *child(Key &key, const std::string &name) {
    for (auto &c : key.children)
        if (c->name == name) return c.get();
    key.children.push_back(std::make_unique<Key>());
    key.children.back()->name = name;
    return key.children.back().get();
}

// Offsets of every cell, in the order they are written.
void place(Key &key, uint32_t &next, std::vector<Key *> &order) {
    std::sort(key.children.begin(), key.children.end(), [](const auto &a, const auto &b) {
        return strcasecmp(a->name.c_str(), b->name.c_str()) < 0;
    });
    key.offset = next;
    next += align8(4 + 0x4C + uint32_t(key.name.size()));
    if (!key.children.empty()) {
        key.list = next;
        next += align8(4 + 4 + 8 * uint32_t(key.children.size()));
    }
    order.push_back(&key);
    for (auto &c : key.children) {
        c->parent = key.offset;
        place(*c, next, order);
    }
}

// A used cell: its size negated.
size_t cell(std::vector<uint8_t> &b, uint32_t offset, uint32_t size) {
    put32(b, kBase + offset, uint32_t(-int32_t(size)));
    return kBase + offset + 4;
}

} // namespace

std::vector<uint8_t> minimalHive(const std::string &rootName,
                                 const std::vector<std::string> &keyPaths) {
    Key root;
    root.name = rootName;
    for (const std::string &path : keyPaths) {
        Key *k = &root;
        for (size_t start = 0; start <= path.size();) {
            const size_t end = std::min(path.find('/', start), path.size());
            k = child(*k, path.substr(start, end - start));
            start = end + 1;
        }
    }
    const uint32_t sk = kBinHeader;
    const uint32_t skSize = align8(4 + 20 + 20);
    uint32_t next = sk + skSize;
    std::vector<Key *> keys;
    place(root, next, keys);
    uint32_t binSize = (next + 8 + 4095) / 4096 * 4096;

    std::vector<uint8_t> b(kBase + binSize);
    std::memcpy(b.data(), "regf", 4);
    put32(b, 0x04, 1), put32(b, 0x08, 1); // sequence numbers
    put32(b, 0x14, 1), put32(b, 0x18, 3); // version 1.3
    put32(b, 0x20, 1);                    // format: direct memory load
    put32(b, 0x24, root.offset);
    put32(b, 0x28, binSize);
    put32(b, 0x2C, 1); // clustering factor
    uint32_t sum = 0;
    for (size_t i = 0; i < 0x1FC; i += 4)
        sum ^= uint32_t(b[i]) | uint32_t(b[i + 1]) << 8 | uint32_t(b[i + 2]) << 16 |
               uint32_t(b[i + 3]) << 24;
    put32(b, 0x1FC, sum);

    std::memcpy(&b[kBase], "hbin", 4);
    put32(b, kBase + 8, binSize);

    size_t d = cell(b, sk, skSize);
    std::memcpy(&b[d], "sk", 2);
    put32(b, d + 4, sk), put32(b, d + 8, sk); // a list of one
    put32(b, d + 12, uint32_t(keys.size()));  // referenced by every key
    put32(b, d + 16, 20);
    b[d + 20] = 1;            // descriptor revision
    put16(b, d + 22, 0x8000); // self-relative, nothing present

    for (const Key *k : keys) {
        d = cell(b, k->offset, align8(4 + 0x4C + uint32_t(k->name.size())));
        std::memcpy(&b[d], "nk", 2);
        put16(b, d + 0x02, k == &root ? 0x2C : 0x20); // hive entry, no delete; ASCII name
        put32(b, d + 0x10, k->parent);
        put32(b, d + 0x14, uint32_t(k->children.size()));
        put32(b, d + 0x1C, k->list);
        put32(b, d + 0x20, kNone);
        put32(b, d + 0x28, kNone);
        put32(b, d + 0x2C, sk);
        put32(b, d + 0x30, kNone);
        uint32_t longest = 0;
        for (const auto &c : k->children) longest = std::max(longest, uint32_t(c->name.size()) * 2);
        put32(b, d + 0x34, longest);
        put16(b, d + 0x48, uint16_t(k->name.size()));
        std::memcpy(&b[d + 0x4C], k->name.data(), k->name.size());
        if (k->list == kNone) continue;
        d = cell(b, k->list, align8(4 + 4 + 8 * uint32_t(k->children.size())));
        std::memcpy(&b[d], "lf", 2);
        put16(b, d + 2, uint16_t(k->children.size()));
        for (size_t i = 0; i < k->children.size(); i++) {
            const std::string &name = k->children[i]->name;
            uint8_t hint[4] = {};
            std::memcpy(hint, name.data(), std::min<size_t>(4, name.size()));
            put32(b, d + 4 + 8 * i, k->children[i]->offset);
            std::memcpy(&b[d + 8 + 8 * i], hint, 4);
        }
    }
    put32(b, kBase + next, binSize - next); // the free rest
    return b;
}

ProcessResult mergeRegistry(const QString &hivePath, const QString &regText) {
    return runProgram(QStringLiteral("hivexregedit"), {QStringLiteral("--merge"), hivePath},
                      ("Windows Registry Editor Version 5.00\n\n" + regText).toUtf8());
}

ProcessResult hivexGet(const QString &hivePath, const QString &keyPath, const QString &value) {
    return runProgram(QStringLiteral("hivexget"), {hivePath, keyPath, value});
}

} // namespace part_testing
