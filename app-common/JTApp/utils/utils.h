// File and process functions shared by the application, the framework and
// the privileged helper. No Qt: the helper links this alone.
//
// Every failure is reported on standard error before the function returns,
// as "%s: %s (at utils.c:%u)\n" (path, error text, reporting site) or
// "utils.c:%u: error (%d)\n" (site, errno); errno is kept across the report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <plist/plist.h>
#include <sys/types.h>

// Growable C strings: the handle is the character pointer itself, behind a
// header and between guards:
//
//   u64 capacity | "sTRB" | characters[capacity + 1] | "Strb"
//
// The closing guard sits at characters[capacity + 1 .. capacity + 4]. Every
// operation checks both guards and stops the program when one is damaged.
char *stringbuf_alloc(size_t capacity);
void stringbuf_free(char *buf);
char *stringbuf_dup(const char *s);
size_t stringbuf_capacity(char *buf);
// The new handle, or null with the old buffer still valid.
char *stringbuf_expand(char *buf, size_t capacity);
char *stringbuf_append(char *buf, const char *s);
// Drops one leading "/" of the component; adds "/" first unless buf ends with one.
char *stringbuf_append_path_component(char *buf, const char *component);
void check_guards(char *buf);

// A property list of any format, or null. The caller frees it with plist_free.
plist_t plist_from_file(const char *path);

// Runs the program named by argv[0] (no search of PATH) and waits for it: its
// exit status, or -1 when it could not start, was ended by a signal or the
// wait failed.
int run_toolx(char *const argv[]);
// An argument vector from a null-terminated list of printf formats, each
// followed by the arguments it consumes; -1 for a conversion not supported.
int run_tool(const char *format, ...);

// Removes a file, link or whole folder tree without following links. A
// missing path answers -1 silently; otherwise 0, or -1 at the first failure.
int delete_file_object(const char *path);

struct copy_options {
    uint32_t flags; // copy_descend | copy_use_owner | copy_use_group | copy_continue
    uint32_t owner;
    uint32_t group;
    void *context;
    // Answers false to skip the object.
    bool (*callback)(void *context, const char *source, const copy_options *options,
                     dev_t destinationDevice);
};

enum : uint32_t {
    copy_descend = 1,
    copy_use_owner = 2,
    copy_use_group = 4,
    copy_continue = 8,
};

// Copies one object (a folder with its entries when asked) with its data,
// extended attributes, ACL, owner (as root), mode, times and file flags.
// A failure removes what was made, unless it was EEXIST.
bool copy_file(const char *source, const char *destination, const copy_options *options);
bool copy_filex(const char *source, const char *destination, const copy_options *options,
                dev_t destinationDevice);
// Non-zero on success. sourceFd -1 opens sourcePath without following links.
int copy_regular_file(int sourceFd, const char *sourcePath, const char *destinationPath);

// Which settable attributes a volume keeps.
struct vol_attrs {
    dev_t device;
    bool times;      // modification and access times
    bool mode;       // access mask
    bool file_flags; // immutable, append-only and the like
};

// The record of the volume holding path (device -1: read from the path);
// null on failure. Two volumes are cached per thread.
const vol_attrs *get_vol_attrs(const char *path, dev_t device);
