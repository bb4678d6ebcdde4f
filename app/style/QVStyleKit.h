// The application's artwork as drawing code: the side pane's tab icons, the
// pane show/hide glyphs, the start and stop glyphs, the message log's level
// badges and the product logo. Each draw function paints its picture into
// the painter at the picture's design size, origin at the top left; the
// image functions hand out icons whose engine calls the draw function again
// at every size and device pixel ratio, so a picture is never scaled from
// pixels. Pictures without parameters are made once and the same icon is
// answered afterwards; each call of a parameterised one makes a new icon.
// Main thread only (the cache has no lock).
#pragma once

#include <QColor>
#include <QIcon>
#include <QSize>

class QPainter;

namespace QVStyleKit {

// Design sizes in points.
constexpr QSize kTabIconSize(16, 16);
constexpr QSize kGlyphSize(24, 24);
constexpr QSize kBadgeSize(16, 16);
constexpr QSize kLogoSize(64, 64);

void drawKey(QPainter &painter);
void drawFile(QPainter &painter);
void drawDisk(QPainter &painter);
void drawSelectedKey(QPainter &painter);
void drawSelectedFile(QPainter &painter);
void drawSelectedDisk(QPainter &painter);
void drawInfo(QPainter &painter);
void drawWarning(QPainter &painter);
void drawError(QPainter &painter);
void drawKorvane5Logo(QPainter &painter);

// The colour of the parameterised glyphs: disabled grey, else the given
// highlight colour when highlit, else the plain grey.
QColor glyphFillColor(const QColor &systemHighlightColor, bool disabled, bool highlit);

void drawLeftSidebarWithSystemHighlightColor(QPainter &painter, const QColor &color, bool disabled,
                                             bool highlit);
void drawBottomBarWithSystemHighlightColor(QPainter &painter, const QColor &color, bool disabled,
                                           bool highlit);
void drawRightSidebarWithSystemHighlightColor(QPainter &painter, const QColor &color, bool disabled,
                                              bool highlit);
void drawGoWithSystemHighlightColor(QPainter &painter, const QColor &color, bool disabled,
                                    bool highlit);
void drawStopWithSystemHighlightColor(QPainter &painter, const QColor &color, bool disabled,
                                      bool highlit);

const QIcon &imageOfKey();
const QIcon &imageOfFile();
const QIcon &imageOfDisk();
const QIcon &imageOfSelectedKey();
const QIcon &imageOfSelectedFile();
const QIcon &imageOfSelectedDisk();
const QIcon &imageOfInfo();
const QIcon &imageOfWarning();
const QIcon &imageOfError();

QIcon imageOfLeftSidebarWithSystemHighlightColor(const QColor &color, bool disabled, bool highlit);
QIcon imageOfBottomBarWithSystemHighlightColor(const QColor &color, bool disabled, bool highlit);
QIcon imageOfRightSidebarWithSystemHighlightColor(const QColor &color, bool disabled, bool highlit);
QIcon imageOfGoWithSystemHighlightColor(const QColor &color, bool disabled, bool highlit);
QIcon imageOfStopWithSystemHighlightColor(const QColor &color, bool disabled, bool highlit);

} // namespace QVStyleKit
