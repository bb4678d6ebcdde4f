// The abstract face of a disk: names, values and operations with safe
// defaults that a concrete disk overrides. The layer's disks (JTDADisk, one
// object per disk) derive from it through JTManagedDisk.
#pragma once

#include "DiskServices/JTDiskValues.h"
#include "JTApp/JTError.h"
#include "platform/diskarb/diskarb.h"

#include <QImage>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class JTDisk;
class JTDADisk;
// The disks the layer hands out.
using JTDiskPtr = std::shared_ptr<JTDADisk>;

// Codes a failed mount, unmount, eject, rename or claim reports (beside the
// system's errno values): the layer's own names for the arbitration's.
enum JTDiskReturn : uint32_t {
    kJTDiskReturnBusy = diskarb::kDAReturnBusy,
    kJTDiskReturnNotMounted = diskarb::kDAReturnNotMounted,
};

// Completion of mount, unmount, eject, rename and claim (one interface: they
// share a shape). The layer does not keep the object alive: the caller does,
// until the completion has come. The disk is the layer's object for the disk
// (none for a disk the layer does not manage).
class JTDiskOperationCallback {
  public:
    virtual ~JTDiskOperationCallback() = default;
    virtual void operationSucceededForDisk(const JTDiskPtr &disk) = 0;
    virtual void operationFailedForDiskErrorCodeReason(const JTDiskPtr &disk, int32_t code,
                                                       const QString &reason) = 0;
};
using JTDiskMountCallback = JTDiskOperationCallback;
using JTDiskUnmountCallback = JTDiskOperationCallback;
using JTDiskClaimCallback = JTDiskOperationCallback;

class JTDisk : public std::enable_shared_from_this<JTDisk> {
  public:
    virtual ~JTDisk() = default;

    virtual QString mediaBSDName() const { return {}; }
    // The description; empty (nil) for the abstract disk.
    virtual diskarb::Description properties() { return {}; }
    // "/dev/" + name; the name when it begins "/" or is empty; null without one.
    virtual QString diskDeviceName() const;
    // The device node (Linux has no raw twin); null for an empty name.
    virtual QString rawDiskDeviceName() const;
    // The BSD name, else the media UUID.
    virtual QString identifier();
    virtual QString mediaName() { return {}; }
    virtual QString mediaUUID() { return {}; }
    virtual QString bestName() { return {}; }
    virtual bool mediaIsWhole() { return true; }
    virtual bool mediaIsWritableWithoutErasing() { return true; }
    virtual bool mediaIsWritable() { return true; }
    virtual bool isRootDevice() { return false; }
    virtual bool mediaIsRemovable() { return false; }
    virtual bool isLogicalVolumeManager() { return false; }
    virtual void flushCachedInformation() {}
    virtual std::optional<std::vector<JTMountEntry>> currentMounts() { return std::nullopt; }
    virtual QString volumePath() { return {}; }
    virtual QString devicePath() { return {}; }
    virtual uint32_t mediaBSDMajor() { return 0; }
    virtual uint32_t mediaBSDMinor() { return 0; }
    virtual uint32_t partitionID() { return 0; }
    virtual uint32_t mediaBlockSize() { return 512; }
    virtual uint64_t mediaSize() { return 0; }
    virtual int64_t mediaBase() { return -1; }
    // Logical geometry from the size: 255 heads, 63 sectors ("isLogical").
    virtual QVariantMap ataDiskGeometry();
    // The media icon's file; an empty URL when there is none.
    virtual QUrl mediaIconURL() { return {}; }
    // The media icon (null without one) and its shared 32x32 entry.
    virtual QImage mediaIcon();
    virtual QImage mediaIconOfSize32By32();
    virtual bool visible() const { return true; }
    // The BSD name, else the media name, else the media UUID, else bestName.
    virtual QString shortDisplayName();
    virtual bool canHavePartitionMap() { return mediaIsWhole(); }

    // Tells the callback at once that the claim succeeded.
    virtual void claimWithOptionsCallback(uint32_t options, JTDiskOperationCallback *callback);
    void claimWithCallback(JTDiskOperationCallback *callback) {
        claimWithOptionsCallback(0, callback);
    }
    virtual void unclaim() {}
    // Refused at once: 0xF8DA000C (unsupported operation), no reason.
    virtual void mountAtPathWithOptionsCallback(const QString &path, uint32_t options,
                                                JTDiskOperationCallback *callback);
    virtual void unmountWithOptionsCallback(uint32_t options, JTDiskOperationCallback *callback);

    // Synchronous operations: they block until the completion came. Never on
    // the "Disk Arbitration" thread or under the global lock (the completion
    // could never come there): such a call stops with an assertion.
    bool mountWithOptionsError(uint32_t options, JTError *error = nullptr);
    bool unmountWithOptionsError(uint32_t options, JTError *error = nullptr);
    bool claimWithOptionsError(uint32_t options, JTError *error = nullptr);

  protected:
    // The layer's object for this disk, none when this is not one of them.
    JTDiskPtr layerDisk();
};
