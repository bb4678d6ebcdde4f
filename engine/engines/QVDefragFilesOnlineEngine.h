// "Selected Files (on-line)": the on-line Quick engine's file loop over the
// catalog objects the user selected.
#pragma once

#include "engine/engines/QVDefragEngine.h"

class QVQuickOnlineDefragEngine;

class QVDefragFilesOnlineEngine : public QVDefragEngine {
  public:
    explicit QVDefragFilesOnlineEngine(QVDiskController *controller) : QVDefragEngine(controller) {}

    QString identifier() const override { return QStringLiteral("Selected Files (on-line)"); }
    QString name() const override { return QStringLiteral("Selected Files (on-line)"); }
    bool isOffline() const override { return false; }
    bool startHelper();
    bool prepareToDefragment() override { return startHelper(); }
    bool run() override;

    // The registered on-line Quick engine, looked up on first use and kept;
    // without one the internal-consistency failure "Unable to obtain Quick
    // Online engine".
    std::shared_ptr<QVQuickOnlineDefragEngine> engine();

  private:
    std::shared_ptr<QVQuickOnlineDefragEngine> engine_;
};
