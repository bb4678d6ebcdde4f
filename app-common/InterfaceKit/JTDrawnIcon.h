// Icons drawn by code afresh at whatever size and device-pixel ratio they are
// asked for, so that no picture is ever scaled from a bitmap.
#pragma once

#include <QIcon>
#include <QSize>
#include <QString>

#include <functional>

class QPainter;

// `draw` paints in design coordinates (0, 0) to `design`; the icon scales it
// to the rectangle asked for. `key` names the drawing's family for QIcon.
QIcon JTDrawnIcon(std::function<void(QPainter &)> draw, QSize design, const QString &key);
