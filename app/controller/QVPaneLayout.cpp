/*
 * Computes pane sizes from plain numbers and converts the saved layout to and from variants. The
 * two layout functions first give the main area what the side panes or log leave, then correct the
 * result if that falls below its minimum. A collapsed pane enters the sums with the negative
 * divider thickness, which cancels its divider. Reading a saved layout is all or nothing: one
 * malformed entry rejects the whole value. No state is kept between calls.
 */
#include "app/controller/QVPaneLayout.h"

#include <QVariantList>
#include <QVariantMap>

#include <algorithm>
#include <cmath>

namespace QVPaneLayout {

namespace {

const QString kVisibility = QStringLiteral("visibility");
const QString kHorizontal = QStringLiteral("horzSplitPositions");
const QString kVertical = QStringLiteral("vertSplitPositions");

bool isNumber(const QVariant &v) {
    switch (v.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    case QMetaType::QString: { // settings files give numbers back as text
        bool ok = false;
        v.toString().toDouble(&ok);
        return ok;
    }
    default:
        return false;
    }
}

template <size_t N> std::optional<std::array<double, N>> numbers(const QVariant &v) {
    if (v.metaType().id() != QMetaType::QVariantList && v.metaType().id() != QMetaType::QStringList)
        return std::nullopt;
    const QVariantList list = v.toList();
    if (list.size() != qsizetype(N)) return std::nullopt;
    std::array<double, N> out{};
    for (size_t i = 0; i < N; ++i) {
        if (!isNumber(list[qsizetype(i)])) return std::nullopt;
        out[i] = list[qsizetype(i)].toDouble();
        // Text such as "nan" or "inf" converts without an error, so finiteness needs its own test.
        if (!std::isfinite(out[i])) return std::nullopt;
    }
    return out;
}

} // namespace

Horizontal layOutHorizontally(double W, double t, double w0, double w2, bool collapsed0,
                              bool collapsed2) {
    // With t = 10 and the list collapsed, w0 = -10 puts mainX at 0 and leaves only the other
    // divider to be subtracted from W.
    if (collapsed0) w0 = -t;
    if (collapsed2) w2 = -t;
    double w1 = W - 2 * t - w0 - w2;
    if (w1 < kMinMainWidth) {
        // The shortfall is shared in proportion to the side widths. For W = 800, t = 10, w0 = 240
        // and w2 = 300, the main area would get 240, so 100 is missing: the list gives 44 and the
        // information pane 56, leaving 196 and 244. The minimums below then raise them to 200 and
        // 254, and the main area ends at 326.
        const double deficit = kMinMainWidth - w1;
        const double a = collapsed0 ? 0 : std::max(w0, 0.0);
        const double b = collapsed2 ? 0 : std::max(w2, 0.0);
        // With both side panes collapsed (or empty) there is nothing to share.
        if (a + b > 0) {
            // Rounding down takes a whole number from the list; the information pane gives the
            // rest, so the two parts still add up to the deficit.
            const double fromList = std::floor(deficit * a / (a + b));
            if (!collapsed0) w0 -= fromList;
            if (!collapsed2) w2 -= deficit - fromList;
        }
        // The information pane's minimum is met at the list's expense, so this has to come before
        // the list's own minimum is applied.
        if (!collapsed2 && w2 < kMinInfoWidth) {
            if (!collapsed0) w0 -= kMinInfoWidth - w2;
            w2 = kMinInfoWidth;
        }
        if (!collapsed0 && w0 > 0 && w0 < kMinVolumeListWidth) w0 = kMinVolumeListWidth;
        // A window too narrow for the minimums: shown panes never go
        // negative, and the main area takes what is left, at least nothing.
        if (!collapsed0) w0 = std::max(w0, 0.0);
        if (!collapsed2) w2 = std::max(w2, 0.0);
        // The minimums may have changed both side widths since w1 was computed, so it is derived
        // again.
        w1 = std::max(W - 2 * t - w0 - w2, 0.0);
    }
    Horizontal h;
    h.volumeListWidth = w0;
    h.mainX = w0 + t;
    h.mainWidth = w1;
    h.infoX = w0 + t + w1 + t;
    h.infoWidth = w2;
    return h;
}

Vertical layOutVertically(double H, double t, double h1, bool collapsed) {
    if (collapsed) h1 = -t;
    double h0 = H - t - h1;
    // The main area keeps at least half the height, rounded up. With H = 401, t = 1 and h1 = 250
    // it would get 150, so it is raised to 201 and the log shrinks to 199.
    const double half = std::ceil(H / 2);
    if (h0 < half) {
        h0 = half;
        h1 = H - t - h0;
    }
    Vertical v;
    v.mainHeight = std::max(h0, 0.0);
    v.logY = h0 + t;
    v.logHeight = collapsed ? h1 : std::max(h1, 0.0);
    return v;
}

double DividerLimits::clamp(double position) const {
    // A window too small for both limits keeps the lower one.
    return std::max(std::min(position, maximum), minimum);
}

DividerLimits horizontalDividerLimits(int divider, double W, double t, double w0, double w2) {
    // Each limit reserves the main area's minimum beside the other pane: with W = 1000, t = 10 and
    // w2 = 300, divider 0 may go no further than 350.
    if (divider == 0) return {kMinVolumeListWidth, W - t - w2 - kMinMainWidth};
    return {w0 + t + kMinMainWidth, W - kMinInfoWidth};
}

DividerLimits verticalDividerLimits(double H) {
    return {H / 2, H - kMinLogHeight};
}

std::optional<PaneInfo> paneInfoFromVariant(const QVariant &value) {
    if (value.metaType().id() != QMetaType::QVariantMap) return std::nullopt;
    const QVariantMap map = value.toMap();
    PaneInfo info;
    const QVariant visibility = map.value(kVisibility);
    if (!isNumber(visibility)) return std::nullopt;
    bool ok = false;
    // Parsing the text form rejects negative and fractional values, which a direct numeric
    // conversion could wrap or round.
    info.visibility = visibility.toString().toUInt(&ok);
    if (!ok) return std::nullopt;
    // A missing array is accepted and leaves the field empty, whereas one that is present but
    // malformed discards the whole layout.
    if (map.contains(kHorizontal)) {
        info.horizontal = numbers<3>(map.value(kHorizontal));
        if (!info.horizontal) return std::nullopt;
    }
    if (map.contains(kVertical)) {
        info.vertical = numbers<2>(map.value(kVertical));
        if (!info.vertical) return std::nullopt;
    }
    return info;
}

QVariantMap variantFromPaneInfo(const PaneInfo &info) {
    QVariantMap map{{kVisibility, info.visibility}};
    if (info.horizontal)
        map.insert(kHorizontal, QVariantList{(*info.horizontal)[0], (*info.horizontal)[1],
                                             (*info.horizontal)[2]});
    if (info.vertical)
        map.insert(kVertical, QVariantList{(*info.vertical)[0], (*info.vertical)[1]});
    return map;
}

// A NaN fails the comparison as well and so gets the default.
double restoredLength(double saved) {
    return saved > 0 ? saved : kRestoredDefaultLength;
}

} // namespace QVPaneLayout
