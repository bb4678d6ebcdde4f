// Makes a device's writes durable and drops its buffers, for one device only:
// a whole-system sync would wait on every other file system, a slow or hung
// one too.
#pragma once

#include "libfsutils/cache.h"

// fsync of the descriptor, then, for a block device, BLKFLSBUF, which
// writes back and drops the buffers the system holds of it, so that the
// next read asks the disk (it may have been written through another device
// node of the same disk). Dropping needs the right to administer the
// device: without it the buffers stay, which the flush alone leaves as
// correct as the system's own view. 0, or -1 with errno when the fsync
// failed.
[[nodiscard]] int QVFlushDeviceDescriptor(int fd);
// The same for the descriptor at the bottom of a cache stack; other kinds of
// storage get their own durable sync (cache_sync).
[[nodiscard]] int QVFlushDeviceUnder(cache_ref cache);
