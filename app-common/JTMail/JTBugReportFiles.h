// The files a bug report gathers: logs below the Library folders (the
// user's "~/Library", then the local one), the application's crash logs,
// and their gzip compression.
#pragma once

#include "JTMail/JTAttributedString.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace JTBugReportFiles {

// The user's Library folder, or an empty string when there is no home.
QString userLibraryPath();
// The user's (when there is one), then the local Library folder.
QStringList libraryPaths();
// A log file's bytes; none when missing, unreadable or too large to attach
// (a file that is there but left out is logged).
std::optional<QByteArray> readLogFile(const QString &path);
// The data compressed with "gzip -9" as a file named after the entry, or none.
std::optional<JTFileWrapper> compress(const QString &name, const QByteArray &data);
// The crash logs of the application named, each after a line with its path.
std::optional<QByteArray> crashLog(const QString &app);

} // namespace JTBugReportFiles
