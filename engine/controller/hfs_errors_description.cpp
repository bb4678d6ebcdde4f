/*
 * Formats up to four library error entries into one string, stopping at the first null one.
 */
#include "engine/controller/hfs_errors_description.h"

#include "libhfs/hfs_error.h"

QString hfs_errors_description() {
    QString text;
    for (unsigned n = 0; n < 4; ++n) {
        const hfs_error *entry = hfs_error_entry(n);
        if (!entry) break;
        text += QString::asprintf("%s:%u (from %p):\n(%u) %s\n", entry->file ? entry->file : "",
                                  entry->line, entry->caller, entry->code,
                                  entry->message ? entry->message : "");
    }
    // Empty only when entry 0 was null, since each entry adds at least its punctuation.
    return text.isEmpty() ? QStringLiteral("None") : text;
}
