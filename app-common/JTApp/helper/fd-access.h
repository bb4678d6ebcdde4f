// Access grants and the descriptor commands of the helper: "access",
// "authorise", "revoke", "authorise_global", "deauthorise_global", "chown"
// and "unlink".
//
// A path authorised at some level is remembered for the life of the helper,
// so that reopening it at that level or a lower one asks nothing; a grant for
// a whole disk (/dev/sdb) also covers its partitions (/dev/sdb2); once the
// global right is obtained every path is covered.
#pragma once

#include <cstdint>
#include <string>

enum : uint32_t {
    ACCESS_READ = 1,
    ACCESS_WRITE = 2,
    ACCESS_READ_WRITE_CREATE = 3,
};

// The level of open flags: 3 with O_CREAT, 2 for writing, else 1.
uint32_t access_level(int flags);
// The right that names a level and a path.
std::string access_right_name(uint32_t level, const char *path);
// The grant table's bucket of a path (0 to 1023).
uint32_t grant_bucket(const char *path);
// The level the table grants a path itself (0: none).
uint32_t grant_level(const char *path);
// Forgets every grant.
void grant_table_clear();

// Authorises the path for the flags and opens it with them and the mode; 0,
// or -1 with errno (EACCES refused, ECANCELED cancelled, ENOMEM, or the
// open's). Without fd nothing is opened.
int get_access(const char *path, int flags, uint16_t mode, uint32_t interaction_mode,
               const char *right, int *fd);
