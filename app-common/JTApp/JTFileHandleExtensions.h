// Reading what a descriptor has available, surviving interrupted system calls.
#pragma once

#include "JTApp/JTException.h"

#include <QByteArray>
#include <optional>

namespace JTFileHandleExtensions {

// Reads the data available on the descriptor: what one read answers for a
// pipe or socket (waiting until there is some), everything up to the end for
// a regular file; empty at the end. Interrupted reads are retried. Any other
// failure gives no value and, when asked for, an exception named
// "NSFileHandleOperationException".
std::optional<QByteArray> availableDataOrError(int fd, std::optional<JTException> *exception);

} // namespace JTFileHandleExtensions
