// The colours of the display classes for one draw, looked up by class
// number: read from the classifier once, not once per block.
#pragma once

#include "classification/QVClassificationClass.h"

#include <cstdint>
#include <vector>

class QVClassificationEngine;

using QVBlockColor = QVClassificationColor;

class QVBlockPalette {
  public:
    // Every class number without a class.
    QVBlockPalette() = default;
    // The classes of the classifier (none without one).
    static QVBlockPalette fromClassifier(const QVClassificationEngine *classifier);

    void setColor(uint16_t classID, QVBlockColor color);
    // Null when no class has the number.
    const QVBlockColor *colorOf(uint16_t classID) const {
        return classID < known_.size() && known_[classID] ? &colors_[classID] : nullptr;
    }

  private:
    std::vector<QVBlockColor> colors_;
    std::vector<bool> known_;
};
