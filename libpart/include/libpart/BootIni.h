// The boot paths of a Windows "BOOT.INI" boot menu, found in the file's text
// in place: each names a disk by its controller numbers and a partition by
// its MBR slot, and the slot digit can be rewritten where it stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct BootIniEntry {
    uint32_t multi = 0, disk = 0, rdisk = 0, partition = 0;
    // Where the partition number stands in the text, and its digits: only a
    // single digit can be rewritten in place.
    size_t digitOffset = 0, partitionDigits = 0;
    // The Windows folder, '\' turned into '/'.
    std::string directory;
};

// Walks the text once. An entry counts only at the start of the text or
// right after a line feed or an '=' (blanks and tabs between are allowed), so
// "multi(" inside a comment or an option is passed over.
class BootIniScanner {
  public:
    BootIniScanner(const char *text, size_t length) : text_(text), length_(length) {}
    // The next entry, or false at the end. An entry that does not parse logs
    // "Could not understand boot.ini entry" and the walk goes on.
    bool next(BootIniEntry *entry);
    // Past the entry just answered (the caller passes over entries it does
    // not take the same way).
    size_t position() const { return position_; }

  private:
    bool parseAt(size_t at, BootIniEntry *entry, size_t *end) const;

    const char *text_;
    size_t length_;
    size_t position_ = 0;
};
