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
#pragma once

#include <string>

// The program's path; empty for a name the table lacks.
std::string system_tool_path(const char *name);
// Points a name at another program (tests); an empty path restores the table.
void system_tool_override(const char *name, const std::string &path);
// How long processes_using_disk lets lsof run, in milliseconds (20 000).
void set_lsof_time_limit(int milliseconds);
int lsof_time_limit();
