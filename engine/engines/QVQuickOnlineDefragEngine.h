// "Quick (on-line)": every fragmented file of a mounted volume, one by one,
// rewritten contiguously by the helper ("online_defrag") while the volume
// stays in use. The engine moves no block itself: the job opened the volume
// read-only, and after each file the engine makes that view read the new
// state and moves the free-block set and the window with it. A class may
// name shell commands to run before and after each of its files.
#pragma once

#include "JTApp/JTError.h"
#include "engine/engines/QVDefragEngine.h"

#include <QString>

#include <functional>
#include <optional>
#include <vector>

// Errors of one file.
inline const char *const kOnlineDefragErrorDomain = "kOnlineDefragErrorDomain";
enum QVOnlineDefragError : int {
    QVOnlineDefragPreCommandFailed = 1, // the class's pre-command failed
    QVOnlineDefragNoSpace = 2,          // no contiguous free space for the file
    QVOnlineDefragInUse = 3,            // the file is in use
};
inline const char *const kPOSIXErrorDomain = "NSPOSIXErrorDomain";

class QVQuickOnlineDefragEngine : public QVDefragEngine {
  public:
    explicit QVQuickOnlineDefragEngine(QVDiskController *controller) : QVDefragEngine(controller) {}

    QString identifier() const override { return QStringLiteral("Quick (on-line)"); }
    QString name() const override { return QStringLiteral("Quick (on-line)"); }
    bool isOffline() const override { return false; }
    bool prepareToDefragment() override { return startHelper(); }
    bool run() override;

    // The shared helper tool, started when it does not run.
    bool startHelper();
    // The disk's first mount point; NO (logged) when it has none.
    bool updateMountPoint();
    const QString &mountPoint() const { return mountPoint_; }
    // The helper rewrites the file at `path` contiguously, refusing it when
    // in use: 0, or the errno it answered.
    int getHelperToDefragment(const QString &path);
    // "/bin/sh -c command path" in the file's folder (the mount point when
    // the folder is not there to see, as on a volume the kernel does not
    // mount): its exit status, logged when not 0; -1 when it did not start.
    int runCommandForFile(const QString &command, const QString &path);
    // One file (kind 0): the class's pre-command, the helper, the
    // post-command, then the refresh. YES when the file is whole now or no
    // longer there; otherwise the error says why.
    bool defragmentFileError(const QVCatalogObjectRef &file, std::optional<JTError> *error);
    // The free-block set, the extent map and the window follow the file
    // from its kept extents to those it has on the disk now.
    void refreshExtentsFor(const QVCatalogObjectRef &file);
    // The "Selected Files (on-line)" run over these objects: YES when at
    // least one file was done.
    bool defragmentFiles(const std::vector<QVCatalogObjectRef> &files);

    // The outcome of a run from what it saw, as the job reports it: some
    // file done, "no space" met, the last errno (0 for none). Sets the
    // failure or finish text on the controller and answers the run's
    // result.
    bool reportOutcome(bool succeeded, bool noSpace, int lastErrno);

    // For tests: answers each request in the helper's place, and no helper
    // is started; null gives the helper back.
    using HelperAnswer = std::function<int(const QString &path)>;
    void setHelperForTesting(HelperAnswer answer) { testHelper_ = std::move(answer); }

  private:
    // The CNIDs of fragmented files the run may touch, each once, in the
    // order of their first extent past a fork's start.
    std::vector<uint32_t> fragmentedFiles();

    QString mountPoint_;
    HelperAnswer testHelper_;
};
