// The whole-map check: what every change must leave true of the map, walked
// from scratch, for tests and diagnostics.
#include "volume/QVHFSExtentMap.h"

#include "libfsutils/rbtree.h"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace {

// A fork of the map: file, fork number and attribute name (attributes only).
using ForkKey = std::tuple<uint32_t, int, std::string>;

QString entryText(const extentMapEntry &e) {
    return QStringLiteral("%1+%2 (file %3 fork %4 block %5)")
        .arg(e.startBlock)
        .arg(e.blockCount)
        .arg(e.fileID)
        .arg(e.fork())
        .arg(e.fileBlock);
}

} // namespace

QString QVHFSExtentMap::checkMap() const {
    // Exclusive: in-order iterators write the parity bit under the read lock.
    writeLock();
    QString problem;
    uint32_t walked = 0;
    const extentMapEntry *previous = nullptr;
    std::map<ForkKey, std::vector<std::pair<uint32_t, uint32_t>>> forks; // file block, count
    for (void *p = tree_ ? rbtree_first(tree_) : nullptr; p && problem.isEmpty();
         p = rbtree_next(tree_, p)) {
        const auto &e = *static_cast<const extentMapEntry *>(p);
        ++walked;
        if (e.isBlank() || e.blockCount == 0)
            problem = QStringLiteral("empty or released entry %1 in the map").arg(entryText(e));
        else if (uint64_t(e.startBlock) + e.blockCount > 0xFFFFFFFFull)
            problem = QStringLiteral("entry %1 runs past the last block").arg(entryText(e));
        else if (e.fork() > 2)
            problem = QStringLiteral("entry %1 has no fork").arg(entryText(e));
        else if (previous && uint64_t(previous->startBlock) + previous->blockCount > e.startBlock)
            problem = QStringLiteral("entries %1 and %2 overlap or are out of order")
                          .arg(entryText(*previous), entryText(e));
        // File 0 holds the two volume headers, each an extent of its own.
        if (problem.isEmpty() && e.fileID != 0) {
            const std::string name = e.fork() == 2 && e.attributeName ? e.attributeName : "";
            forks[{e.fileID, e.fork(), name}].emplace_back(e.fileBlock, e.blockCount);
        }
        previous = &e;
    }
    if (problem.isEmpty() && tree_ && walked != rbtree_count(tree_))
        problem = QStringLiteral("the tree counts %1 entries, the walk met %2")
                      .arg(rbtree_count(tree_))
                      .arg(walked);
    unlock();
    if (!problem.isEmpty()) return problem;

    // A fork's entries cover its blocks from the first on, each once.
    for (auto &[key, extents] : forks) {
        std::sort(extents.begin(), extents.end());
        uint64_t next = 0;
        for (const auto &[fileBlock, count] : extents) {
            if (fileBlock != next)
                return QStringLiteral("file %1 fork %2%3: block %4 follows %5 blocks")
                    .arg(std::get<0>(key))
                    .arg(std::get<1>(key))
                    .arg(std::get<2>(key).empty() ? QString()
                                                  : QStringLiteral(" \"%1\"").arg(
                                                        QString::fromStdString(std::get<2>(key))))
                    .arg(fileBlock)
                    .arg(next);
            next += count;
        }
    }
    return QString();
}
