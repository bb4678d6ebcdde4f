// One file class of a class set: its number, name, priority, colour, the
// matchers that choose its files and what the engines may do with them.
#pragma once

#include "classification/QVClassificationMatcher.h"

#include <QList>
#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

struct mapCatalogInfo;
class QVExtentMapAccessor;

// A calibrated RGB colour with alpha, components 0 to 1.
struct QVClassificationColor {
    float red = 0, green = 0, blue = 0, alpha = 1;
    bool operator==(const QVClassificationColor &) const = default;
};

class QVClassificationClass {
  public:
    // A new class takes the next priority of its kind.
    static std::unique_ptr<QVClassificationClass> classWithName(const QString &name);
    static std::unique_ptr<QVClassificationClass> displayClassWithName(const QString &name);
    static std::unique_ptr<QVClassificationClass> classWithNameForDisplay(const QString &name,
                                                                          bool display);
    QVClassificationClass(const QString &name, bool display);

    // Both priority counters back to 0 (before a class set is loaded).
    static void resetLastPriority();
    // Files without a class.
    static QVClassificationColor noClassColor() { return {0.6f, 0.6f, 0.8f, 1.0f}; }
    // The colour of a "colour" line: "#" or "0x" and 3 or 6 hex digits;
    // anything else (colour-list names too: there are no system colour lists
    // here) is black.
    static QVClassificationColor colorFromString(const QString &text);

    uint16_t classID() const { return classID_; }
    void setClassID(uint16_t id) { classID_ = id; }
    const QString &name() const { return name_; }
    uint32_t priority() const { return priority_; }
    // Also makes the next new main class's priority one more.
    void setPriority(uint32_t priority);
    uint32_t classOrder() const { return classOrder_; }
    void setClassOrder(uint32_t order) { classOrder_ = order; }
    const std::vector<std::unique_ptr<QVClassificationMatcher>> &matchers() const {
        return matchers_;
    }
    void addMatcher(std::unique_ptr<QVClassificationMatcher> matcher);
    bool positionsAreLocked() const { return positionsAreLocked_; }
    void setPositionsAreLocked(bool locked) { positionsAreLocked_ = locked; }
    // Property codes, bit 31 set for descending.
    const QList<uint32_t> &sortOrder() const { return sortOrder_; }
    void setSortOrder(const QList<uint32_t> &order) { sortOrder_ = order; }
    const QVClassificationColor &color() const { return color_; }
    // Also sets colorValue and colorComponents.
    void setColor(const QVClassificationColor &color);
    // red | green << 8 | blue << 16 | alpha << 24, each times 255, rounded.
    uint32_t colorValue() const { return colorValue_; }
    const float *colorComponents() const { return colorComponents_; }
    bool isSpecialFile() const { return isSpecialFile_; }
    void setIsSpecialFile(bool special) { isSpecialFile_ = special; }
    bool isDisplayClass() const { return isDisplayClass_; }
    const QString &preCommand() const { return preCommand_; }
    void setPreCommand(const QString &command) { preCommand_ = command; }
    const QString &postCommand() const { return postCommand_; }
    void setPostCommand(const QString &command) { postCommand_ = command; }
    bool dontOptimize() const { return dontOptimize_; }
    void setDontOptimize(bool dont) { dontOptimize_ = dont; }

    // The per-class sort of the optimising engine over the stashed catalog
    // information: the sort keys in turn, the first difference answers
    // (negative, 0, positive).
    int compareExtentMapObjectWithCatalogInfoToObjectWithCatalogInfo(
        const QVExtentMapAccessor *a, const mapCatalogInfo *aInfo, const QVExtentMapAccessor *b,
        const mapCatalogInfo *bInfo) const;

  private:
    uint16_t classID_ = 0;
    QString name_;
    uint32_t priority_ = 0;
    uint32_t classOrder_ = 0xFFFFFFFF;
    std::vector<std::unique_ptr<QVClassificationMatcher>> matchers_;
    bool positionsAreLocked_ = false;
    QList<uint32_t> sortOrder_;
    QVClassificationColor color_;
    uint32_t colorValue_ = 0xFF000000u;
    bool isSpecialFile_ = false;
    bool isDisplayClass_ = false;
    QString preCommand_;
    QString postCommand_;
    bool dontOptimize_ = false;
    float colorComponents_[4] = {0, 0, 0, 1};
};
