// The two report forms of the utility functions; both keep errno.
#pragma once

void utils_report_path(unsigned site, const char *path);
void utils_report_error(unsigned site);
