// The operation controller of the tests: it answers the map controller it
// was given and, after any operation, the operations queued behind it.
#pragma once

#include "libpart/OperationContext.h"

namespace part_testing {

class TestOperationController : public PartOperationController {
  public:
    explicit TestOperationController(PartMapController &maps) : maps_(maps) {}
    PartMapController &mapController() override { return maps_; }
    QList<PartOperationPtr> operationsFollowing(const PartOperationPtr &operation) override {
        const qsizetype at = queue.indexOf(operation);
        return at < 0 ? QList<PartOperationPtr>() : queue.mid(at + 1);
    }
    // Runs the queue through the context's two passes; false at the first
    // failure (the declaring pass, the checks, or the committing pass).
    bool run(JTOperationContext &context) {
        context.setShouldCommit(false);
        for (const auto &op : queue)
            if (!context.performOperation(op)) return false;
        if (!context.checkRequirements()) return false;
        context.setShouldCommit(true);
        for (const auto &op : queue)
            if (!context.performOperation(op)) return false;
        return true;
    }

    QList<PartOperationPtr> queue;

  private:
    PartMapController &maps_;
};

} // namespace part_testing
