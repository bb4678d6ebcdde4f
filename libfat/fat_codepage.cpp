/*
 * Loads code-page files, plain or gzip-compressed, into a list and converts text between a code
 * page and UTF-8. Each page is one block of bytes holding small programs and lookup tables, and a
 * conversion runs a program once for each character in an interpreter. Loading checks the header
 * and offsets and brings the programs to host order, which the interpreter relies on; the tables
 * keep the file's order and are swapped at each lookup. Entry 0 of a page decodes and entry 1
 * encodes. The mutex guards the list, not the pages in use, so a page must not be unloaded during
 * a conversion.
 */
#include "libfat/fat_codepage.h"

#include "libfsutils/fsu_log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

// The list owns its pages, and callers hold borrowed pointers that last until the page is
// unloaded. Once a page is listed, only its link changes.
struct fat_codepage {
    fat_codepage *next;
    std::vector<uint8_t> image; // header, offsets and programs in host order
    bool swap_tables;           // the tables keep the file's order
    uint32_t number;
    // The file's 32 bytes need not end in a zero, so one more byte holds the terminator.
    char name[33];
    // Index in the offset list where the tables begin. Programs number tables from 1, so with 2
    // here their table 1 is entry 2.
    uint16_t first_table;
    uint16_t count;
};

namespace {

// Bounds the file on disk and, for gzip, the inflated data as well.
constexpr size_t max_file = 1 << 20;
// Fixed part of the file: magic at 0, number at 8, name at 12, first table at 148 and entry count
// at 150. The 32-bit offsets follow from 152.
constexpr size_t header_bytes = 152;
constexpr unsigned max_steps = 1 << 16; // per character: a looping program
constexpr size_t memo_threshold = 16384;

std::mutex list_mutex;
fat_codepage *list_head = nullptr;

bool host_little() {
    const uint16_t one = 1;
    uint8_t b;
    std::memcpy(&b, &one, 1);
    return b == 1;
}

// Copying instead of casting allows odd addresses, since offsets in a file need not be aligned.
uint16_t load16(const uint8_t *p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
uint32_t load32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void swap16_at(uint8_t *p) {
    std::swap(p[0], p[1]);
}
void swap32_at(uint8_t *p) {
    std::swap(p[0], p[3]);
    std::swap(p[1], p[2]);
}

// Operand words of an instruction after its first word: 16-bit words and
// whether they form 32-bit values.
void operand_shape(uint16_t w, unsigned *words, bool *wide) {
    // These rules must match how machine::run reads operands, or a swapped program would be
    // misread. Zero low bits mean that the operand follows: 0x1100 carries 0x100 itself, while
    // 0x1000 takes the next word.
    unsigned op = w >> 12;
    *words = 0;
    *wide = false;
    switch (op) {
    case 0x1:
    case 0x4:
    case 0x8:
    case 0x9:
        *words = (w & 0xFFF) == 0 ? 1 : 0;
        break;
    case 0x2:
    case 0x5:
        *words = (w & 0xFFF) == 0 ? 2 : 0;
        *wide = true;
        break;
    // Only the low byte is tested here, because bits 8 to 11 hold the branch condition or the
    // entry width.
    case 0x3:
    case 0x6:
        *words = (w & 0xFF) == 0 ? 1 : 0;
        break;
    // Two bounds follow, of one word each or, in the wide form, two words each.
    case 0xA:
        *wide = (w & 0x0F00) == 0x0100;
        *words = *wide ? 4 : 2;
        break;
    default:
        break;
    }
}

// A program's words lie inside the image: answers its word count, -1.
long program_words(const std::vector<uint8_t> &img, uint32_t offset) {
    // Six bytes come before the words: four that are skipped and the 16-bit count. Testing the
    // offset first keeps the unsigned subtraction from wrapping. A program of 10 words at offset
    // 100 needs an image of at least 126 bytes.
    if (offset > img.size() || img.size() - offset < 6) return -1;
    uint16_t count = load16(&img[offset + 4]);
    if (img.size() - offset - 6 < size_t(count) * 2) return -1;
    return count;
}

// Byte-swaps a big-endian program in place: the count, then each word and
// its operands by the instruction's kind.
bool byteswap_program(std::vector<uint8_t> &img, uint32_t offset) {
    if (offset > img.size() || img.size() - offset < 6) return false;
    // The count has to be in host order before program_words reads it to check the length.
    swap16_at(&img[offset + 4]);
    long count = program_words(img, offset);
    if (count < 0) return false;
    uint8_t *w = &img[offset + 6];
    for (long pc = 0; pc < count;) {
        // The instruction word goes first, because only its host-order value tells how many
        // operands follow and how wide they are.
        swap16_at(w + 2 * pc);
        unsigned words;
        bool wide;
        operand_shape(load16(w + 2 * pc), &words, &wide);
        pc++;
        // An instruction whose operands run past the program's end makes the whole page fail,
        // before bytes outside the program are touched.
        if (pc + long(words) > count) return false;
        if (wide) {
            for (unsigned k = 0; k < words; k += 2) swap32_at(w + 2 * (pc + k));
        } else {
            for (unsigned k = 0; k < words; k++) swap16_at(w + 2 * (pc + k));
        }
        pc += words;
    }
    return true;
}

bool read_plain(int fd, std::vector<uint8_t> &out, size_t size) {
    out.resize(size);
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, out.data() + done, size - done, off_t(done));
        // End of file before the expected size counts as failure too, as when the file shrinks
        // after its size was taken.
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// The whole gzip stream, refused past the plain file's limit.
bool read_gzip(int fd, std::vector<uint8_t> &out) {
    // Closing the gzip handle also closes its descriptor, so it gets a duplicate and load keeps
    // its own to close. Both share one file position, hence the rewind.
    int copy = dup(fd);
    if (copy < 0) return false;
    lseek(copy, 0, SEEK_SET);
    gzFile gz = gzdopen(copy, "rb");
    if (!gz) {
        close(copy);
        return false;
    }
    out.assign(64 * 1024, 0);
    size_t used = 0;
    bool ok = true;
    for (;;) {
        // At least 512 bytes are free before each read, so a return of 0 means the end of the data
        // and not a full buffer.
        if (out.size() - used < 512) out.resize(out.size() + 512);
        int n = gzread(gz, out.data() + used, unsigned(out.size() - used));
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        used += size_t(n);
        if (used > max_file) {
            ok = false;
            break;
        }
    }
    int errnum = Z_OK;
    // A stream cut off in the middle can still deliver bytes; the error state and the result of
    // closing reveal it.
    gzerror(gz, &errnum);
    if (errnum != Z_OK) ok = false;
    if (gzclose_r(gz) != Z_OK) ok = false;
    out.resize(used);
    return ok && used > 0;
}

// Nothing is listed until every check has passed. Failure gives null without a message, so
// reporting is left to the caller.
fat_codepage *load(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    std::vector<uint8_t> img;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= max_file &&
              st.st_size >= 4;
    if (ok) {
        uint8_t magic[4];
        // The content chooses the reader, not the file name. Data that is not gzip passes through
        // gzread unchanged, so the magic is tested again after reading.
        ok = pread(fd, magic, 4, 0) == 4;
        if (ok && (std::memcmp(magic, "EGPC", 4) == 0 || std::memcmp(magic, "CPGE", 4) == 0))
            ok = read_plain(fd, img, size_t(st.st_size));
        else if (ok)
            ok = read_gzip(fd, img);
    }
    close(fd);
    if (!ok || img.size() < header_bytes) return nullptr;
    bool little = std::memcmp(img.data(), "EGPC", 4) == 0;
    if (!little && std::memcmp(img.data(), "CPGE", 4) != 0) return nullptr;
    bool swap = little != host_little();
    // The header fields are swapped before the count is used, and the offsets only after the count
    // is known to fit in the image.
    if (swap) {
        swap32_at(&img[4]);
        swap32_at(&img[8]);
        swap16_at(&img[148]);
        swap16_at(&img[150]);
    }
    uint16_t count = load16(&img[150]);
    if (count == 0 || (img.size() - header_bytes) / 4 < count) return nullptr;
    if (swap)
        for (unsigned i = 0; i < count; i++) swap32_at(&img[header_bytes + 4 * i]);
    auto offset = [&](unsigned i) { return load32(&img[header_bytes + 4 * i]); };
    // Only the start of each entry can be checked here, as the format stores no table lengths. The
    // end of each lookup is checked when a program makes it.
    for (unsigned i = 0; i < count; i++)
        if (offset(i) >= img.size()) return nullptr;
    // The programs: swapped when the file's order is not the host's, and
    // checked to lie inside the image either way.
    unsigned programs = count < 2 ? count : 2;
    if (swap && programs < 2) return nullptr;
    for (unsigned i = 0; i < programs; i++) {
        if (swap ? !byteswap_program(img, offset(i)) : program_words(img, offset(i)) < 0)
            return nullptr;
    }

    fat_codepage *page = new (std::nothrow) fat_codepage;
    if (!page) return nullptr;
    page->number = load32(&img[8]);
    std::memcpy(page->name, &img[12], 32);
    page->name[32] = 0;
    page->first_table = load16(&img[148]);
    page->count = count;
    page->swap_tables = swap;
    // Moving empties img, so the header fields are read before this.
    page->image = std::move(img);
    // The page is complete before it becomes visible. New pages go to the front, so of two pages
    // with the same number or name, the searches find the one loaded last.
    std::lock_guard<std::mutex> lock(list_mutex);
    page->next = list_head;
    list_head = page;
    return page;
}

bool ends_with(const std::string &s, const char *suffix) {
    size_t n = std::strlen(suffix);
    // The name must be longer than the suffix: a file called just ".codepage" does not match.
    return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

// The output of one conversion: whole slices written while they fit, the
// whole length counted.
struct sink {
    char *out;
    size_t size;
    size_t length = 0, written = 0;
    size_t room = size > 0 ? size - 1 : 0; // the last byte is the terminator's
    void put(const char *bytes, size_t n) {
        // The two counters differ once a slice has been dropped, and from then on nothing more is
        // written. The output is thus an unbroken prefix without half characters. With a size of 4
        // and slices of 2, 2 and 1 bytes, only the first is written though the last would fit, and
        // the length is 5.
        if (written == length && n <= room - written) {
            for (size_t i = 0; i < n; i++) out[written + i] = bytes[i];
            written += n;
        }
        length += n;
    }
    void finish() {
        // With size 0 the output pointer may be null and is not touched.
        if (size > 0) out[written] = 0;
    }
};

// The caller keeps c within 0x10FFFF and out of the surrogates, and gives room for four bytes.
// U+20AC becomes E2 82 AC.
size_t utf8_encode(uint32_t c, char *b) {
    if (c < 0x80) {
        b[0] = char(c);
        return 1;
    }
    if (c < 0x800) {
        b[0] = char(0xC0 | c >> 6);
        b[1] = char(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        b[0] = char(0xE0 | c >> 12);
        b[1] = char(0x80 | ((c >> 6) & 0x3F));
        b[2] = char(0x80 | (c & 0x3F));
        return 3;
    }
    b[0] = char(0xF0 | c >> 18);
    b[1] = char(0x80 | ((c >> 12) & 0x3F));
    b[2] = char(0x80 | ((c >> 6) & 0x3F));
    b[3] = char(0x80 | (c & 0x3F));
    return 4;
}

// One UTF-8 sequence: its length, 0 when malformed.
size_t utf8_decode(const uint8_t *p, size_t left, uint32_t *c) {
    // Needs at least one byte left. C0 and C1 are refused as lead bytes because they could only
    // begin overlong forms.
    uint8_t b = p[0];
    size_t n;
    uint32_t v, least;
    if (b < 0x80) {
        *c = b;
        return 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
        n = 2, v = b & 0x1F, least = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3, v = b & 0x0F, least = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4, v = b & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (left < n) return 0;
    for (size_t i = 1; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        v = v << 6 | (p[i] & 0x3F);
    }
    // The lower limit catches the longer overlong forms: E0 80 AF gives 0x2F, below the 0x800 that
    // three bytes must reach.
    if (v < least || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *c = v;
    return n;
}

// The flag is -1, 0 or 1 for below, equal or above. Condition 7 is unknown: a branch treats it as
// a fault, while an ending instruction is just passed over.
bool condition_holds(unsigned cond, int flag, bool *known) {
    *known = true;
    switch (cond) {
    case 0:
        return true;
    case 1:
        return flag == 0;
    case 2:
        return flag != 0;
    case 3:
        return flag <= 0;
    case 4:
        return flag < 0;
    case 5:
        return flag >= 0;
    case 6:
        return flag > 0;
    default:
        *known = false;
        return false;
    }
}

// The order matters: the memo in fat_codepage_convert stores the first three in two bits and
// leaves out those after SECOND_BYTE.
enum run_end { EMIT, UNMAPPABLE, SECOND_BYTE, FAULT, BAD_TABLE };

// One machine serves a whole conversion. It borrows the page and the program's words, so the page
// must outlive it.
struct machine {
    const fat_codepage *page;
    const uint8_t *words;
    uint32_t count;
    // Set by comparisons and lookups and not reset between runs, so a character's result may
    // depend on the one before it.
    int flag = 0;
    uint32_t end_pc = 0; // of the instruction that ended the last run

    // Runs the program over `value`; FAULT after printing the reason.
    run_end run(uint32_t *value, int mode) {
        uint32_t pc = 0;
        for (unsigned steps = 0; steps < max_steps; steps++) {
            if (pc >= count) {
                fsu_log("error: out-of-range instruction %04x\n", pc);
                return FAULT;
            }
            const uint32_t at = pc;
            // The counter moves past each word as it is read, so relative branches count from the
            // end of the instruction, operand included.
            uint16_t w = load16(words + 2 * pc++);
            auto word = [&](uint32_t *out) {
                if (pc >= count) return false;
                *out = load16(words + 2 * pc++);
                return true;
            };
            auto wide = [&](uint32_t *out) {
                if (pc + 1 >= count) return false;
                *out = load32(words + 2 * pc);
                pc += 2;
                return true;
            };
            auto operand12 = [&](uint32_t *out, bool is_wide) {
                // A zero operand cannot be packed into the instruction, so comparing with 0 takes
                // two words, 0x1000 and 0x0000.
                if (w & 0xFFF) {
                    *out = w & 0xFFF;
                    return true;
                }
                return is_wide ? wide(out) : word(out);
            };
            auto bad_operand = [&] {
                fsu_log("error: out-of-range instruction %04x\n", at);
                return FAULT;
            };
            uint32_t a, b;
            switch (w >> 12) {
            case 0x1:
            case 0x2:
                if (!operand12(&a, (w >> 12) == 0x2)) return bad_operand();
                flag = *value < a ? -1 : *value > a ? 1 : 0;
                break;
            case 0x3: {
                bool known;
                bool taken = condition_holds((w >> 8) & 7, flag, &known);
                if (!known) {
                    fsu_log("error: unknown branch instruction at %04x\n", at);
                    return FAULT;
                }
                int64_t target;
                // Bit 11 selects an absolute target, otherwise the distance is signed. The word
                // 0x30FC at position 6 leaves the counter at 7 and adds -4, which leads to
                // position 3.
                if (w & 0x800) {
                    if ((w & 0xFF) != 0) {
                        target = w & 0xFF;
                    } else {
                        if (!word(&a)) return bad_operand();
                        target = a;
                    }
                } else if ((w & 0xFF) != 0) {
                    target = int64_t(pc) + int8_t(w & 0xFF);
                } else {
                    if (!word(&a)) return bad_operand();
                    target = int64_t(pc) + int16_t(a);
                }
                // The target is checked even when the branch is not taken, so a bad one faults
                // whatever the flag.
                if (target < 0 || target >= int64_t(count)) {
                    fsu_log("error: out-of-range branch instruction at %04x\n", at);
                    return FAULT;
                }
                if (taken) pc = uint32_t(target);
                break;
            }
            case 0x4:
            case 0x5:
                // Replaces the value and leaves the flag as it was.
                if (!operand12(value, (w >> 12) == 0x5)) return bad_operand();
                break;
            case 0x6: {
                if ((w & 0xFF) != 0) {
                    a = w & 0xFF;
                } else if (!word(&a)) {
                    return bad_operand();
                }
                uint64_t table = uint64_t(a) + page->first_table - 1;
                // Table 0 does not exist and is tested by itself, since the subtraction above
                // could wrap. This ending makes the conversion answer -1, while a fault gives -2.
                if (a == 0 || table >= page->count) return BAD_TABLE;
                unsigned kind = (w >> 8) & 0xF;
                unsigned width = kind == 0 ? 1 : kind == 1 ? 2 : kind == 2 ? 4 : 0;
                uint32_t offset = load32(&page->image[header_bytes + 4 * table]);
                // Computed in 64 bits, so even the largest value cannot wrap. For 2-byte entries
                // at offset 1000, value 5 ends at 1012 and is read from 1010.
                uint64_t end = offset + (uint64_t(*value) + 1) * width;
                if (width == 0 || end > page->image.size()) {
                    fsu_log("error: out-of-range table lookup at %04x\n", at);
                    return FAULT;
                }
                const uint8_t *p = &page->image[end - width];
                if (width == 1) {
                    *value = *p;
                } else if (width == 2) {
                    uint16_t v = load16(p);
                    *value = page->swap_tables ? __builtin_bswap16(v) : v;
                } else {
                    uint32_t v = load32(p);
                    *value = page->swap_tables ? __builtin_bswap32(v) : v;
                }
                // An entry of 0 stands for no mapping; programs test the flag after a lookup to
                // tell.
                flag = *value != 0 ? 1 : 0;
                break;
            }
            case 0x7: {
                bool known;
                bool holds = condition_holds((w >> 4) & 7, flag, &known);
                if (!known || !holds) break;
                // Kept for the caller's messages about a bad result.
                end_pc = at;
                unsigned kind = (w >> 8) & 0xF;
                if (kind == 0) return EMIT;
                if (kind == 2) return SECOND_BYTE;
                if (kind == 1) {
                    // The program is not ended here: it goes on after this instruction with '_' as
                    // its value and is expected to branch back to a lookup, so that the underscore
                    // is itself converted by the page.
                    if (mode == FAT_CODEPAGE_UNDERSCORE) {
                        *value = '_';
                        break;
                    }
                    return UNMAPPABLE;
                }
                break;
            }
            case 0x8:
                if (!operand12(&a, false)) return bad_operand();
                if (*value < a) {
                    fsu_log("error: subtract underflow at pc %04x\n", at);
                    return FAULT;
                }
                *value -= a;
                break;
            case 0x9:
                if (!operand12(&a, false)) return bad_operand();
                // Tested before adding, because the unsigned sum would wrap without notice.
                if (*value > UINT32_MAX - a) {
                    fsu_log("error: addition overflow at pc %04x\n", at);
                    return FAULT;
                }
                *value += a;
                break;
            case 0xA:
                if ((w & 0x0F00) == 0x0100) {
                    if (!wide(&a) || !wide(&b)) return bad_operand();
                } else if (!word(&a) || !word(&b)) {
                    return bad_operand();
                }
                // Gives 0 for a value within both bounds, the bounds included.
                flag = *value < a ? -1 : *value > b ? 1 : 0;
                break;
            // Other instructions do nothing and take one word, as operand_shape also assumes.
            default:
                break;
            }
        }
        fsu_log("error: program does not end at pc %04x\n", pc);
        return FAULT;
    }
};

} // namespace

void fat_codepage_unload_for_testing(fat_codepage *page) {
    std::lock_guard<std::mutex> lock(list_mutex);
    // Walking over the links themselves lets the head be removed like any other page. A page not
    // in the list, or null, changes nothing.
    for (fat_codepage **p = &list_head; *p; p = &(*p)->next) {
        if (*p == page) {
            *p = page->next;
            delete page;
            return;
        }
    }
}

fat_codepage *fat_codepage_load(const char *path) {
    return path ? load(path) : nullptr;
}

// Answers the number of pages loaded, or -1 when the folder cannot be opened. A file that fails to
// load is logged and does not stop the others.
int fat_codepage_load_dir(const char *path) {
    if (!path) return -1;
    DIR *dir = opendir(path);
    if (!dir) return -1;
    int loaded = 0;
    while (struct dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        if (!ends_with(name, ".codepage") && !ends_with(name, ".codepage.gz")) continue;
        std::string full = std::string(path) + "/" + name;
        struct stat st;
        // stat follows links, so a link to a regular file is accepted.
        if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (load(full.c_str()))
            loaded++;
        else
            fsu_log("unable to load codepage '%s'\n", full.c_str());
    }
    closedir(dir);
    return loaded;
}

fat_codepage *fat_codepage_first() {
    std::lock_guard<std::mutex> lock(list_mutex);
    return list_head;
}

// The lock is held only for this step, so a page unloaded between two calls breaks the walk. Pages
// loaded meanwhile go to the front and are not met.
fat_codepage *fat_codepage_next(const fat_codepage *page) {
    std::lock_guard<std::mutex> lock(list_mutex);
    return page ? page->next : nullptr;
}

fat_codepage *fat_codepage_find(uint32_t number) {
    std::lock_guard<std::mutex> lock(list_mutex);
    for (fat_codepage *p = list_head; p; p = p->next)
        if (p->number == number) return p;
    return nullptr;
}

fat_codepage *fat_codepage_find_by_name(const char *name) {
    if (!name) return nullptr;
    std::lock_guard<std::mutex> lock(list_mutex);
    for (fat_codepage *p = list_head; p; p = p->next)
        if (strncasecmp(p->name, name, 32) == 0) return p;
    return nullptr;
}

uint32_t fat_codepage_number(const fat_codepage *page) {
    return page ? page->number : 0;
}

const char *fat_codepage_name(const fat_codepage *page) {
    return page ? page->name : nullptr;
}

const void *fat_codepage_program(const fat_codepage *page, unsigned index) {
    // Programs and tables share one numbering here. The pointer leads to the entry's start, ahead
    // of the six bytes before a program's words, which is what fat_codepage_convert expects.
    if (!page || index >= page->count) return nullptr;
    return &page->image[load32(&page->image[header_bytes + 4 * index])];
}

int fat_codepage_convert(const fat_codepage *page, const void *program, const char *input,
                         size_t length, char *output, size_t size, size_t *out_length, int mode,
                         int direction) {
    // Answers 0, -1 for bad arguments, malformed UTF-8, a missing table or an unmappable character
    // in fail mode, and -2 for a faulty program or result. When a character stops the loop, the
    // text before it is still terminated and counted.
    if (!page || !input || (size > 0 && !output)) return -1;
    // The program must be one of the page's own.
    const uint8_t *prog = static_cast<const uint8_t *>(program);
    const uint8_t *begin = page->image.data(), *end = begin + page->image.size();
    if (!prog || prog < begin || prog >= end) {
        fsu_log("error: program not in the page\n");
        return -2;
    }
    long count = program_words(page->image, uint32_t(prog - begin));
    if (count < 0) return -2;
    machine m{page, prog + 6, uint32_t(count)};
    // Length 0 means a zero-terminated input; a text containing zero bytes needs its length given.
    if (length == 0) length = std::strlen(input);
    const uint8_t *in = reinterpret_cast<const uint8_t *>(input);

    sink out{output, size};
    // A run depends only on the character and the incoming flag: long texts
    // remember the runs of characters below 0x10000.
    std::vector<uint32_t> memo;
    // The table has a slot for each character and flag, 0x30000 words or 768 KiB, and is cleared
    // for every call that uses it, so shorter inputs go without.
    if (length >= memo_threshold) memo.assign(0x10000 * 3, 0);
    int result = 0;
    bool pending = false;
    uint32_t lead = 0;
    for (size_t i = 0; i < length;) {
        uint32_t c;
        if (direction == 1) {
            size_t n = utf8_decode(in + i, length - i, &c);
            if (n == 0) {
                result = -1;
                break;
            }
            i += n;
        } else {
            c = in[i++];
            // The second byte completes the code and the program runs again on the pair: 0x82
            // followed by 0xA0 gives 0x82A0.
            if (pending) c = lead * 256 + c;
            pending = false;
        }
        uint32_t value = c;
        uint32_t *slot =
            !memo.empty() && c < 0x10000 ? &memo[c * 3 + uint32_t(m.flag + 1)] : nullptr;
        run_end e;
        // Bit 31 marks a filled slot, so zero means empty. Bits 29 and 30 hold the ending, 27 and
        // 28 the flag plus one, and the low 21 the value. The flag is restored as well, since the
        // next character may depend on it.
        if (slot && *slot) {
            e = run_end((*slot >> 29) & 3);
            m.flag = int((*slot >> 27) & 3) - 1;
            value = *slot & 0x1FFFFF;
        } else {
            e = m.run(&value, mode);
            if (slot && e <= SECOND_BYTE && value <= 0x1FFFFF)
                *slot = 0x80000000u | uint32_t(e) << 29 | uint32_t(m.flag + 1) << 27 | value;
        }
        if (e == FAULT) {
            result = -2;
            break;
        }
        if (e == BAD_TABLE) {
            result = -1;
            break;
        }
        // The byte is held back without output. Only the decoding direction may ask, and only for
        // a single byte, so a pair cannot ask for a third.
        if (e == SECOND_BYTE && direction == 0 && c < 256) {
            pending = true;
            lead = c;
            continue;
        }
        char bytes[16];
        if (e == SECOND_BYTE) e = UNMAPPABLE; // only a single byte may ask
        if (e == EMIT) {
            if (direction == 1) {
                if (value > 0xFFFF) {
                    fsu_log("error: bad character returned by program at pc %04x\n", m.end_pc);
                    result = -2;
                    break;
                }
                // The high byte goes first: 0x82A0 is written as 82 A0, and 0x41 as one byte.
                if (value > 255) {
                    bytes[0] = char(value >> 8);
                    bytes[1] = char(value);
                    out.put(bytes, 2);
                } else {
                    bytes[0] = char(value);
                    out.put(bytes, 1);
                }
            } else {
                if (value > 0x10FFFF) {
                    fsu_log("error: out of range Unicode returned by program at pc %04x\n",
                            m.end_pc);
                    result = -2;
                    break;
                }
                if (value >= 0xD800 && value <= 0xDFFF) {
                    fsu_log("error: Unicode surrogate returned by program at pc %04x\n", m.end_pc);
                    result = -2;
                    break;
                }
                // The bytes are filled while the arguments are evaluated, before put reads them.
                out.put(bytes, utf8_encode(value, bytes));
            }
            continue;
        }
        // Unmappable.
        if (mode == FAT_CODEPAGE_FAIL) {
            fsu_log("error: unable to convert character 0x%04x.\n", c);
            result = -1;
            break;
        }
        // In a mode matching none of these branches, the character is dropped and the conversion
        // goes on.
        if (mode == FAT_CODEPAGE_SUBSTITUTE) {
            if (direction == 1)
                out.put("?", 1);
            else
                out.put("\xEF\xBF\xBD", 3);
        } else if (mode == FAT_CODEPAGE_ESCAPE) {
            char letter = 'U';
            // U+20AC is written as \U20ac and U+1F600 as \U01f600; a single undecodable byte 0x81
            // becomes \x81. The longest form, ten characters and a terminator, fits the buffer.
            int digits = c < 0x10000 ? 4 : c <= 0x10FFFE ? 6 : 8;
            if (direction == 0 && c < 256) {
                letter = 'x';
                digits = 2;
            }
            int n = std::snprintf(bytes, sizeof bytes, "\\%c%0*x", letter, digits, c);
            out.put(bytes, size_t(n));
        }
    }
    out.finish();
    // The full length without the terminator, even when the output was cut: a call with size 0
    // measures, and length + 1 bytes then hold everything.
    if (out_length) *out_length = out.length;
    return result;
}

int fat_codepage_to_utf8(const fat_codepage *page, const char *input, size_t length, char *output,
                         size_t size, size_t *out_length, int mode) {
    // A null page gives a null program too, and the convert call answers -1 for the page before
    // looking at the program.
    return fat_codepage_convert(page, fat_codepage_program(page, 0), input, length, output, size,
                                out_length, mode, 0);
}

int fat_codepage_from_utf8(const fat_codepage *page, const char *input, size_t length, char *output,
                           size_t size, size_t *out_length, int mode) {
    const void *program = fat_codepage_program(page, 1);
    // A page whose offset list has a single entry can decode but not encode. A null page also ends
    // here, without a message.
    if (!program) {
        if (page) fsu_log("error: code page %u cannot encode\n", page->number);
        return -2;
    }
    return fat_codepage_convert(page, program, input, length, output, size, out_length, mode, 1);
}
