// The objects a script sees: algorithms and class sets (by registry and
// list position), disks (whole media) and volumes (their HFS-capable
// partitions). Each is a small value made afresh for every request; the
// main controller (QVMainController::mainController()) answers for the
// application.
#pragma once

#include "DiskServices/JTDiskArbitration.h"
#include "app/scripting/QVScriptDescriptor.h"

#include <QMetaType>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class QVScriptCommand;

// A script object's place: the application's element key and either a name
// or an index, inside the container's place for a disk's volumes.
struct QVScriptSpecifier {
    QString key;                              // "algorithms", "classSets", "disks", "volumes"
    QString name;                             // a name specifier, or
    int64_t index = -1;                       // an index specifier
    std::vector<QVScriptSpecifier> container; // empty, or the one containing place
    bool operator==(const QVScriptSpecifier &) const = default;
};

class QVAppleScriptAlgorithm {
  public:
    QVAppleScriptAlgorithm() = default;
    QVAppleScriptAlgorithm(const QString &name, uint64_t index) : name_(name), index_(index) {}
    static QVAppleScriptAlgorithm algorithmWithNameAtIndex(const QString &name, uint64_t index) {
        return {name, index};
    }
    QString name() const { return name_; }
    uint64_t index() const { return index_; }
    QVScriptSpecifier objectSpecifier() const;
    bool selected() const;
    void handleSelectCommand(QVScriptCommand *command) const;
    // The engine's script options as a record, and replacing them (raises
    // JTException and changes nothing on a bad record).
    QVScriptDescriptor parameters() const;
    void setParameters(const QVScriptDescriptor &record) const;

  private:
    QString name_;
    uint64_t index_ = 0;
};

class QVAppleScriptClassSet {
  public:
    QVAppleScriptClassSet() = default;
    QVAppleScriptClassSet(const QString &name, const QString &path, uint64_t index)
        : name_(name), path_(path), index_(index) {}
    static QVAppleScriptClassSet
    classSetWithNameAndPathAtIndex(const QString &name, const QString &path, uint64_t index) {
        return {name, path, index};
    }
    QString name() const { return name_; }
    QString path() const { return path_; }
    uint64_t index() const { return index_; }
    QVScriptSpecifier objectSpecifier() const;
    bool selected() const;
    void handleSelectCommand(QVScriptCommand *command) const;

  private:
    QString name_, path_;
    uint64_t index_ = 0;
};

class QVAppleScriptVolume;

// One place a disk or volume is mounted.
struct QVScriptMount {
    QString volume; // the volume's name (device path)
    QString path;
};

class QVAppleScriptDisk {
  public:
    QVAppleScriptDisk() = default;
    explicit QVAppleScriptDisk(JTDiskPtr disk) : theDisk(std::move(disk)) {}
    static QVAppleScriptDisk diskWithDisk(const JTDiskPtr &disk) { return QVAppleScriptDisk(disk); }
    const JTDiskPtr &disk() const { return theDisk; }
    QString name() const;
    QVScriptSpecifier objectSpecifier() const;
    std::vector<QVAppleScriptVolume> volumes() const;
    std::vector<QVScriptMount> mountList() const;
    // The properties by their names, read from the disk unchanged.
    QVariantMap properties() const;

  private:
    JTDiskPtr theDisk;
};

class QVAppleScriptVolume {
  public:
    QVAppleScriptVolume() = default;
    QVAppleScriptVolume(JTDiskPtr disk, JTDiskPtr whole)
        : theDisk(std::move(disk)), wholeDisk(std::move(whole)) {}
    static QVAppleScriptVolume volumeWithDiskWithinDisk(const JTDiskPtr &disk,
                                                        const JTDiskPtr &whole) {
        return {disk, whole};
    }
    const JTDiskPtr &disk() const { return theDisk; }
    QVAppleScriptDisk parentDisk() const { return QVAppleScriptDisk(wholeDisk); }
    QString contentType() const;
    QString name() const;
    QString displayedName() const;
    bool selected() const;
    std::vector<QString> mountList() const;
    QVScriptSpecifier objectSpecifier() const;
    void handleSelectCommand(QVScriptCommand *command) const;
    // Suspends the command until the run ends (or fails at once).
    // The controller keeps the command until then.
    void handleDefragmentCommand(const std::shared_ptr<QVScriptCommand> &command,
                                 const QVariant &algorithm, const QVariant &classSet) const;
    QVariantMap properties() const;

  private:
    JTDiskPtr theDisk;
    JTDiskPtr wholeDisk;
};

Q_DECLARE_METATYPE(QVAppleScriptAlgorithm)
Q_DECLARE_METATYPE(QVAppleScriptClassSet)
Q_DECLARE_METATYPE(QVAppleScriptDisk)
Q_DECLARE_METATYPE(QVAppleScriptVolume)

// The script object a value holds, if it is one of type T.
template <class T> std::optional<T> QVScriptObjectAs(const QVariant &value) {
    if (value.metaType() != QMetaType::fromType<T>()) return std::nullopt;
    return value.value<T>();
}

// A device name as a mount list compares it: "/dev/" and the name, a path
// as it is. Linux has no raw twins: a "/dev/r..." node is a device of its own
// ("/dev/ram0" stays).
QString QVScriptNormalisedDevicePath(const QString &name);
