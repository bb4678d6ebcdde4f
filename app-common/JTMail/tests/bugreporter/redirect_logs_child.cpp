// Redirects its output into the named log (argv[1]) under umask 022, writes
// one line to each stream and prints the log's path; exits 0 when the
// redirect succeeded, 1 when it did not.
#include "JTMail/JTBugReporter.h"

#include <cstdio>
#include <sys/stat.h>

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    umask(022);
    JTBugReporter reporter;
    if (!reporter.redirectLogsTo(QString::fromLocal8Bit(argv[1]))) return 1;
    printf("to standard output\n");
    fprintf(stderr, "to standard error\n");
    printf("log path %s\n", reporter.logPath().toLocal8Bit().constData());
    return 0;
}
