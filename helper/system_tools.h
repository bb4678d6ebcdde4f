// The system programs the helper's commands run, in one table, and the
// commands' settings that tests change: where a program lies, and how long
// lsof may run.
//
//   name        program                     used by
//   fsck_hfs    bin/fsck_hfs beside the     fsck_hfs
//               helper program
//   bless       /usr/sbin/bless (absent)    bless, startup_disk
//   mount       /bin/mount                  mount (other modes)
//   lsof        /usr/bin/lsof               processes_using_disk
//   rm          /bin/rm                     install
//   gunzip      /usr/bin/gunzip             prepare_for_restart
//   hdiutil     /usr/bin/hdiutil (absent)   mk_template (its "-puppetstrings"
//                                           road; our own image layer serves)
//   tar         /usr/bin/tar                mk_template (the extras)
//   pax         /usr/bin/pax                mk_template (missing system parts)
//   template-extras  (none: the archive beside the helper program)
//   system-root      (none: "/"; the system whose colours mk_template takes)
#pragma once

#include <string>
#include <sys/types.h>

// The program's path; empty for a name the table lacks.
std::string system_tool_path(const char *name);
// Points a name at another program (tests); an empty path restores the table.
void system_tool_override(const char *name, const std::string &path);
// How long processes_using_disk lets lsof run, in milliseconds (20 000).
void set_lsof_time_limit(int milliseconds);
int lsof_time_limit();

// Runs the program named by argv[0] and waits for it, its standard output on
// standard error (the helper's standard output carries the replies). The
// exit status, or -1 (errno set when it could not start).
int run_tool_beside_replies(char *const argv[]);
// The requesting user: the peer of the request stream, or this process's
// real user when the stream is no socket.
void requesting_user(uid_t *uid, gid_t *gid);
