// The status bar's information, warning and error icons, drawn as vector
// paths on a 16 x 16 canvas whose origin is at the bottom left (y grows
// upward). The draw functions flip the painter once and then use the canvas
// coordinates as they are. The icons are handed out as QIcons whose engine
// repaints the paths at every size and device pixel ratio, so a 2x rendering
// is as sharp as a 1x one; each icon is made on first request and the same
// icon is returned afterwards. Main thread only (the cache has no lock).
#pragma once

#include <QIcon>

class QPainter;

namespace JTXCStatusBarStyleKit {

// Each draws one icon into the painter's 16 x 16 area at its origin (y down,
// as a Qt painter is); callers scale the painter for other sizes.
void drawInfo(QPainter &painter);
void drawWarning(QPainter &painter);
void drawError(QPainter &painter);

const QIcon &imageOfInfo();
const QIcon &imageOfWarning();
const QIcon &imageOfError();

} // namespace JTXCStatusBarStyleKit
