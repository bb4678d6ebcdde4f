/*
 * Creates classification classes, each with a priority, a colour, matchers and a list of sort
 * keys, and orders two files by those keys. Priorities come from two process-wide counters, one
 * for main and one for display classes, so they depend on the order in which classes are made and
 * on when the counters are reset. Colours are kept both as float components and as one packed
 * 32-bit value, which setColor updates together. A comparison walks the sort keys in turn and
 * stops at the first one that tells the files apart.
 */
#include "classification/QVClassificationClass.h"

#include "volume/QVCatalogInfoStash.h"
#include "volume/QVExtentMapAccessor.h"

#include <atomic>
#include <cmath>
#include <cstring>

namespace {
// The priorities that the next new main and display class take. Loads run one
// at a time (the engine serialises them), so plain counters would do; atomics
// keep readers on other threads well defined.
std::atomic<uint32_t> lastMainPriority{0};
std::atomic<uint32_t> lastDisplayPriority{0};

// Comparing avoids the int overflow a subtraction of 64-bit sizes could cause, and yields exactly
// -1, 0 or 1, which the caller relies on when it negates.
template <class T> int compareValues(T a, T b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

uint64_t sizeOf(const mapCatalogInfo &info) {
    // An empty data fork: the file is sized by its resource fork.
    return info.dataForkSize ? info.dataForkSize : info.resourceForkSize;
}

// One key over two files; 0 for keys the stashed information does not hold.
int compareKey(uint32_t key, const QVExtentMapAccessor *a, const mapCatalogInfo &ai,
               const QVExtentMapAccessor *b, const mapCatalogInfo &bi) {
    namespace P = QVClassificationProperty;
    // The key must arrive without its descending bit; with it, no case would match and the files
    // would count as equal.
    switch (key) {
    case P::name: {
        // Byte-wise, as C strings.
        const int c = std::strcmp(ai.name ? ai.name : "", bi.name ? bi.name : "");
        // strcmp promises only the sign of its result, so it is reduced to -1, 0 or 1. A null name
        // counts as empty and sorts before all others; upper case sorts before lower case, "Z"
        // before "a".
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case P::id:
        // A missing accessor counts as file ID 0.
        return compareValues(a ? a->fileID() : 0u, b ? b->fileID() : 0u);
    case P::size:
        // A file with no data fork and a resource fork of 500 bytes ties here with one whose data
        // fork has 500 bytes.
        return compareValues(sizeOf(ai), sizeOf(bi));
    case P::resourceForkSize:
        return compareValues(ai.resourceForkSize, bi.resourceForkSize);
    case P::dataForkSize:
        return compareValues(ai.dataForkSize, bi.dataForkSize);
    case P::creator:
        return compareValues(ai.creator, bi.creator);
    case P::type:
        return compareValues(ai.type, bi.type);
    case P::contentModificationDate:
        return compareValues(ai.contentModificationDate, bi.contentModificationDate);
    case P::attributeModificationDate:
        return compareValues(ai.attributeModificationDate, bi.attributeModificationDate);
    case P::accessDate:
        return compareValues(ai.accessDate, bi.accessDate);
    case P::creationDate:
        return compareValues(ai.creationDate, bi.creationDate);
    case P::backupDate:
        return compareValues(ai.backupDate, bi.backupDate);
    case P::owner:
        return compareValues(ai.owner, bi.owner);
    case P::group:
        return compareValues(ai.group, bi.group);
    case P::mode:
        return compareValues(ai.fileMode, bi.fileMode);
    case P::adminFlags:
        return compareValues(ai.adminFlags, bi.adminFlags);
    case P::ownerFlags:
        return compareValues(ai.ownerFlags, bi.ownerFlags);
    case P::containingFolder:
    case P::parentFolderID:
        // The folders by their CNIDs, not their paths.
        return compareValues(ai.parentCNID, bi.parentCNID);
    default:
        return 0;
    }
}

// Gives 0 to 15, or -1 for anything but an ASCII hex digit; 'b' and 'B' both give 11.
int hexDigit(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}
} // namespace

std::unique_ptr<QVClassificationClass> QVClassificationClass::classWithName(const QString &name) {
    return classWithNameForDisplay(name, false);
}

std::unique_ptr<QVClassificationClass>
QVClassificationClass::displayClassWithName(const QString &name) {
    return classWithNameForDisplay(name, true);
}

std::unique_ptr<QVClassificationClass>
QVClassificationClass::classWithNameForDisplay(const QString &name, bool display) {
    return std::make_unique<QVClassificationClass>(name, display);
}

QVClassificationClass::QVClassificationClass(const QString &name, bool display)
    : name_(name), isDisplayClass_(display) {
    // fetch_add returns the value before the increment, so the first class after a reset gets 0
    // and the next one of its kind 1.
    priority_ = (display ? lastDisplayPriority : lastMainPriority).fetch_add(1);
    // Goes through setColor so that the components and the packed value agree from the start.
    setColor(QVClassificationColor());
}

// Classes that already exist keep their priorities, so new ones may repeat them.
void QVClassificationClass::resetLastPriority() {
    lastMainPriority = 0;
    lastDisplayPriority = 0;
}

void QVClassificationClass::setPriority(uint32_t priority) {
    priority_ = priority;
    // The main counter, for a display class too.
    lastMainPriority = priority + 1;
}

void QVClassificationClass::addMatcher(std::unique_ptr<QVClassificationMatcher> matcher) {
    // The class takes ownership and keeps the matchers in the order they were added.
    matchers_.push_back(std::move(matcher));
}

void QVClassificationClass::setColor(const QVClassificationColor &color) {
    color_ = color;
    const float components[4] = {color.red, color.green, color.blue, color.alpha};
    colorValue_ = 0;
    for (int i = 0; i < 4; ++i) {
        colorComponents_[i] = components[i];
        // Only the packed value is clamped to 0 to 1; color_ and the components keep what was
        // passed in.
        const float clamped = std::fmin(std::fmax(components[i], 0.0f), 1.0f);
        // Red lands in the lowest byte and alpha in the highest: opaque red (1, 0, 0, 1) packs to
        // 0xFF0000FF. A component of 0.5 gives 127.5 and rounds to 128.
        colorValue_ |= uint32_t(std::lround(clamped * 255.0f)) << (8 * i);
    }
}

QVClassificationColor QVClassificationClass::colorFromString(const QString &text) {
    // Stays -1 without a recognised prefix, and the result is then black. The prefix must be at
    // the very start and its x lower case.
    qsizetype start = -1;
    if (text.startsWith(QLatin1Char('#')))
        start = 1;
    else if (text.startsWith(QLatin1String("0x")))
        start = 2;
    QVClassificationColor color; // black
    if (start < 0) return color;
    int digits[6];
    int count = 0;
    // Reading ends at the first character that is no hex digit or after six digits; whatever
    // follows is ignored.
    for (qsizetype i = start; i < text.size() && count < 6; ++i) {
        const int d = hexDigit(text[i]);
        if (d < 0) break;
        digits[count++] = d;
    }
    if (count >= 6) {
        color.red = float(digits[0] * 16 + digits[1]) / 255.0f;
        color.green = float(digits[2] * 16 + digits[3]) / 255.0f;
        color.blue = float(digits[4] * 16 + digits[5]) / 255.0f;
    } else if (count >= 3) {
        // The short form has one digit per component: "#F80" gives 1, 8/15 and 0, the same as
        // "#FF8800". With four or five digits the extra ones are ignored; with fewer than three
        // the colour stays black.
        color.red = float(digits[0]) / 15.0f;
        color.green = float(digits[1]) / 15.0f;
        color.blue = float(digits[2]) / 15.0f;
    }
    return color;
}

int QVClassificationClass::compareExtentMapObjectWithCatalogInfoToObjectWithCatalogInfo(
    const QVExtentMapAccessor *a, const mapCatalogInfo *aInfo, const QVExtentMapAccessor *b,
    const mapCatalogInfo *bInfo) const {
    // Stands in for a null catalog info, so such a file is compared by default field values.
    static const mapCatalogInfo none;
    for (uint32_t key : sortOrder_) {
        int result = compareKey(key & ~QVClassificationProperty::descending, a,
                                aInfo ? *aInfo : none, b, bInfo ? *bInfo : none);
        // With the keys size descending, then name, files of 10 and 20 bytes compare as -1, turned
        // into 1, so the larger comes first. Names are looked at only when the sizes tie.
        if (key & QVClassificationProperty::descending) result = -result;
        if (result) return result;
    }
    // Reached when every key ties, or when there are no sort keys at all.
    return 0;
}
