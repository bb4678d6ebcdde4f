// The compaction engine registered as "Compact": it gathers the free space
// of an off-line volume at its end by filling each hole with extents taken
// from the end of the volume. It hands the whole run to the order-keeping
// engine when the user or a script asks for the data to keep its order.
#pragma once

#include "engine/engines/QVSimpleCompactingDefragEngine.h"

#include <optional>

class QVCompactingDefragEngine : public QVSimpleCompactingDefragEngine {
  public:
    explicit QVCompactingDefragEngine(QVDiskController *controller)
        : QVSimpleCompactingDefragEngine(controller) {}

    bool run() override;
    virtual bool runDefragWithOptions(const QVariantMap &options);

    // The block up to which a script asked the volume to be filled, for a
    // volume of `totalBlocks`: a value at or beyond the last block is that
    // block, anything that is not a number none; both logged.
    std::optional<uint32_t> compactLimit(const QVariantMap &options, uint32_t totalBlocks);
};
