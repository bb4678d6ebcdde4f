// An engine for tests, the headless driver and benchmarks: it shows the
// controller's branches without being a real engine. Kinds: "succeed",
// "fail" (with the insufficient-space error), "fail-silently", "abort"
// (aborts the job, then answers as a stopped engine does), "throw",
// "online" (succeeds without unmounting), "shuffle" (moves the first
// data-fork extent of every file to the top of the largest free run, one
// durable move at a time, checking for pause and abort between moves).
#pragma once

#include "engine/engines/QVDefragEngine.h"

#include <string>

class TestDefragEngine : public QVDefragEngine {
  public:
    TestDefragEngine(QVDiskController *controller, std::string kind)
        : QVDefragEngine(controller), kind_(std::move(kind)) {}
    QString identifier() const override { return QString::fromStdString(kind_); }
    QString name() const override { return QString::fromStdString("Test " + kind_); }
    bool isOffline() const override { return kind_ != "online"; }
    bool run() override;
    // Extents the last shuffle moved.
    uint32_t moves() const { return moves_; }

  private:
    bool shuffle();
    std::string kind_;
    uint32_t moves_ = 0;
};
