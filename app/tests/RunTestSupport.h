// What the run-control and end-of-run tests share: a started controller
// whose disk controller records the jobs it is given without touching a
// disk, engines of either kind, disks of the in-process back end, and an
// authorisation controller that answers as told.
#pragma once

#include "AppFixture.h"

#include "DiskServices/QVAuthorisationController.h"
#include "engine/controller/QVDiskController.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace apptest {

// Jobs end at once; pause and resume only count.
class RecordingDiskController : public QVDiskController {
  public:
    ~RecordingDiskController() override { stopWorker(); }
    std::atomic<int> reads{0};
    std::atomic<int> defragments{0};
    std::atomic<bool> lastFromScript{false};

  protected:
    bool readDiskWithName(const QString *) override {
        ++reads;
        return true;
    }
    bool defragmentDiskWithNameFromScript(const QString &, bool fromScript) override {
        lastFromScript = fromScript;
        ++defragments;
        return true;
    }
};

class ModeEngine : public QVDefragEngine {
  public:
    ModeEngine(QVDiskController *controller, bool offline)
        : QVDefragEngine(controller), offline_(offline) {}
    QString identifier() const override {
        return offline_ ? QStringLiteral("Compact") : QStringLiteral("Quick (on-line)");
    }
    QString name() const override { return identifier(); }
    bool isOffline() const override { return offline_; }
    bool run() override { return true; }

  private:
    bool offline_;
};

class AnsweringAuthorisation : public QVAuthorisationController {
  public:
    bool authoriseReadAccessForDiskAllowInteraction(const QString &path, bool) override {
        asked.push_back({path, false});
        return grant;
    }
    bool authoriseWriteAccessForDiskAllowInteraction(const QString &path, bool) override {
        asked.push_back({path, true});
        return grant;
    }
    bool grant = true;
    std::vector<std::pair<QString, bool>> asked;
};

class RunFixture {
  public:
    RunFixture();
    ~RunFixture();

    // A new controller, started as at launch, with the recording disk
    // controller and authorisation.
    void start();
    // Adds a disk to the back end once (taken away afterwards) and selects
    // it without reading it.
    JTDiskPtr selectDisk(const std::string &name, diskarb::Description description = {});
    void useEngine(bool offline);

    AppFolder folder;
    AppEnvironment env;
    std::unique_ptr<QVMainController> controller;
    RecordingDiskController *dc = nullptr;
    AnsweringAuthorisation *auth = nullptr;
    std::shared_ptr<ModeEngine> engine;
    std::vector<std::string> added;
};

} // namespace apptest
