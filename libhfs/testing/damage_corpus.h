// Test support: damaged copies of the project's HFS+ images, one kind of
// damage each, for judging the checker against what an outside HFS+ checker
// reports on the same damage. Each case edits the image's bytes in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace hfs_test {

struct DamageKind {
    const char *name;
    // Changes `image`; answers the path (from the volume root) of the one
    // file whose bytes the damage or its repair may change, "" for none, or
    // false when the image does not have what the damage needs.
    std::function<bool(std::string *image, std::string *touched)> damage;
    enum Outcome {
        kRepairable,   // -fn exits 4, -fy mends it
        kCannotRepair, // -fn and -fy exit 4, the image untouched
        kUnreadable,   // -fn and -fy exit 8, the image untouched
    } outcome;
    const char *problem; // text that the checker's report holds
    // The damage itself changes the touched file's bytes (a cross-link):
    // readers must read it whole, its bytes are judged where the damage is.
    bool touched_changes = false;
};

// Every kind: those outside checkers catch that ours missed, and those it
// already caught.
const std::vector<DamageKind> &damage_kinds();

// Test listings show a kind by its name.
void PrintTo(const DamageKind &kind, std::ostream *os);

// Where a catalog record lies in an image: the byte offset of its data, or
// 0 when (parent, ASCII name) is not in the catalog's leaves.
uint64_t catalog_record_offset(const std::string &image, uint32_t parent, const std::string &name);

} // namespace hfs_test
