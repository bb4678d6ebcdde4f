// A profile of this machine for bug reports, in place of the system
// profiler: an XML property list with the kernel, the distribution, the
// processors, the memory and the disks as lsblk reports them.
#pragma once

#include <QByteArray>
#include <QString>

namespace JTSystemProfile {

// The profile as an XML property list. A disk listing that cannot be had
// (lsblk missing, failing, past its time limit or printing garbage) is logged
// as "Problem reading data from system_profiler: <reason>" and left out.
QByteArray collect(const QString &lsblkPath, double timeLimitSeconds);

} // namespace JTSystemProfile
