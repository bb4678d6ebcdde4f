/*
 * Copies the classifier's colours into a table indexed by class number, with a parallel flag for
 * each entry, so numbers skipped while the table grows stay distinct from those given a colour.
 */
#include "app/blockmap/QVBlockPalette.h"

#include "classification/QVClassificationEngine.h"

QVBlockPalette QVBlockPalette::fromClassifier(const QVClassificationEngine *classifier) {
    QVBlockPalette palette;
    if (!classifier) return palette;
    // Class numbers run from 1 to the class count.
    for (uint32_t id = 1;; ++id) {
        const QVClassificationClass *cls = classifier->classFromID(id);
        // Ends the loop before 65536, which the cast would wrap to class 0.
        if (!cls || id > 0xFFFF) break;
        const float *c = cls->colorComponents();
        palette.setColor(uint16_t(id), {c[0], c[1], c[2], c[3]});
    }
    return palette;
}

void QVBlockPalette::setColor(uint16_t classID, QVBlockColor color) {
    if (classID >= colors_.size()) {
        colors_.resize(size_t(classID) + 1);
        known_.resize(size_t(classID) + 1, false);
    }
    colors_[classID] = color;
    known_[classID] = true;
}
