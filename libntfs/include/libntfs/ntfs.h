// The NTFS volume library: everything a client includes.
#pragma once

#include "libntfs/ntfs_alloc.h"
#include "libntfs/ntfs_attr.h"
#include "libntfs/ntfs_check.h"
#include "libntfs/ntfs_data.h"
#include "libntfs/ntfs_format.h"
#include "libntfs/ntfs_index.h"
#include "libntfs/ntfs_layout.h"
#include "libntfs/ntfs_log.h"
#include "libntfs/ntfs_record.h"
#include "libntfs/ntfs_resize.h"
#include "libntfs/ntfs_volume.h"
