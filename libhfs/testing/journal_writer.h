// Test support: writes HFS+ journal transactions into an image held in
// memory, in either byte order, so that replay can be tested on crafted
// journals.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hfs_test {

struct JournalBlock {
    uint64_t bnum;    // in units of jhdr_size from the volume start; ~0 cancelled
    std::string data; // bsize bytes
};

struct JournalLayout {
    uint64_t offset = 0; // of the journal in the image
    uint64_t size = 0;
    uint32_t jhdr_size = 512;
    uint32_t blhdr_size = 4096;
    bool swapped = false; // stored in the other byte order
    uint64_t start = 0;   // where the first transaction goes; 0 for jhdr_size
};

// Reads the journal's place from the image's journal info block.
bool journal_layout_of(const std::string &image, JournalLayout *out);

// Writes each transaction as one block list followed by its blocks, then
// the header (start, end, checksum). Answers the journal offsets at which
// each block list begins.
std::vector<uint64_t> write_journal(std::string *image, const JournalLayout &layout,
                                    const std::vector<std::vector<JournalBlock>> &transactions);

// Recomputes the header checksum after a test changed header fields.
void reseal_journal_header(std::string *image, const JournalLayout &layout);

// Journal header fields as stored (decoded from the stored byte order).
struct StoredJournalHeader {
    uint32_t magic, endian;
    uint64_t start, end, size;
    uint32_t blhdr_size, checksum, jhdr_size;
};
StoredJournalHeader read_journal_header(const std::string &image, const JournalLayout &layout);

} // namespace hfs_test
