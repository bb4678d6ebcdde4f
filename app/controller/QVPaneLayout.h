// The arithmetic of the main window's panes, free of widgets so that tests
// call it directly: the widths of the volume list, the main area and the
// information pane as the window is resized, the heights of the main area
// and the log, the limits of the three dividers, and the saved layout
// ("paneInfo" in the user defaults) read back defensively.
#pragma once

#include <QVariant>

#include <array>
#include <optional>

namespace QVPaneLayout {

inline constexpr double kMinVolumeListWidth = 200;
inline constexpr double kMinMainWidth = 340;
inline constexpr double kMinInfoWidth = 254;
inline constexpr double kMinLogHeight = 26;
// What a saved width or height that is not positive restores as.
inline constexpr double kRestoredDefaultLength = 128;

// Visibility bits of paneInfo.
inline constexpr unsigned kVolumeListShown = 1;
inline constexpr unsigned kLogShown = 2;
inline constexpr unsigned kInfoShown = 4;
inline constexpr unsigned kAllShown = 7;

// Side by side: volume list, main area, information pane. A collapsed
// pane's width is left as it was given and its x is not meaningful.
struct Horizontal {
    double volumeListX = 0, volumeListWidth = 0;
    double mainX = 0, mainWidth = 0;
    double infoX = 0, infoWidth = 0;
};
// W, divider thickness t, the current widths of the side panes.
Horizontal layOutHorizontally(double W, double t, double volumeListWidth, double infoWidth,
                              bool volumeListCollapsed, bool infoCollapsed);

// Stacked: the main area on top, the log under it.
struct Vertical {
    double mainHeight = 0;
    double logY = 0, logHeight = 0;
};
Vertical layOutVertically(double H, double t, double logHeight, bool logCollapsed);

// Where a divider may go, in the split view's coordinates.
struct DividerLimits {
    double minimum = 0, maximum = 0;
    double clamp(double position) const;
};
// Divider 0 is the volume list's right edge, 1 the information pane's left
// edge; the other pane's current width enters the limits.
DividerLimits horizontalDividerLimits(int divider, double W, double t, double volumeListWidth,
                                      double infoWidth);
DividerLimits verticalDividerLimits(double H);

// The saved layout. A paneInfo that is not a dictionary of the right types
// (arrays of the wrong length among them) reads as absent.
struct PaneInfo {
    unsigned visibility = kAllShown;
    std::optional<std::array<double, 3>> horizontal;
    std::optional<std::array<double, 2>> vertical;
    bool operator==(const PaneInfo &) const = default;
};
std::optional<PaneInfo> paneInfoFromVariant(const QVariant &value);
QVariantMap variantFromPaneInfo(const PaneInfo &info);
// A saved length as it is restored.
double restoredLength(double saved);

} // namespace QVPaneLayout
