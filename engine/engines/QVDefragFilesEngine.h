// "Selected Files": the quick engine's file loop over the catalog objects
// the user selected.
#pragma once

#include "engine/engines/QVDefragEngine.h"

class QVQuickDefragEngine;

class QVDefragFilesEngine : public QVDefragEngine {
  public:
    explicit QVDefragFilesEngine(QVDiskController *controller) : QVDefragEngine(controller) {}

    QString identifier() const override { return QStringLiteral("Selected Files"); }
    QString name() const override { return QStringLiteral("Selected Files"); }
    bool run() override;

    // The registered quick engine, looked up on first use and kept; without
    // one the internal-consistency failure "Unable to obtain Quick engine".
    std::shared_ptr<QVQuickDefragEngine> engine();

  private:
    std::shared_ptr<QVQuickDefragEngine> engine_;
};
