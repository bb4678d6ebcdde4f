// Small helpers that the kit's views and the application share: snapping to
// device pixels, capturing what a widget draws, a rounded-rectangle path,
// the host name, and per-language dictionary entries.
#pragma once

#include <QImage>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

class QWidget;

namespace JTPixelAlign {

// Every edge moved to the nearest pixel boundary at the device pixel ratio.
QRectF pixelAlignRect(const QRectF &rect, qreal devicePixelRatio);
QRectF pixelAlignRect(const QWidget *view, const QRectF &rect);
// Each coordinate rounded to the nearest pixel, halves away from zero.
QPointF pixelAlignPoint(const QPointF &point, qreal devicePixelRatio);
QPointF pixelAlignPoint(const QWidget *view, const QPointF &point);

} // namespace JTPixelAlign

namespace JTImageGrabbing {

// What the widget draws in the pixel-aligned rectangle, at the widget's
// device pixel ratio, on a transparent background. A hidden widget is
// captured too and stays hidden.
QImage imageRepFromRect(QWidget *view, const QRectF &rect);

} // namespace JTImageGrabbing

namespace JTRoundedRect {

// A closed path from (x + r, y + h) through four corner arcs of radius r,
// each tangent to the two sides that meet at its corner.
QPainterPath bezierPathWithRoundedRect(const QRectF &rect, float radius);

} // namespace JTRoundedRect

namespace CurrentHostName {

// The machine's host name without a name-service lookup; the localised
// "Unknown" when the system cannot say. Safe on any thread.
QString currentHostName();

} // namespace CurrentHostName

namespace JTLocalizedValue {

// The user's preferred languages: the user default "AppleLanguages", else
// the system's interface languages.
QStringList preferredLanguages();

// The entry KEY_LANG for the first preferred language LANG that has one,
// stopping at English ("en", "en-..."); else the entry KEY itself.
QVariant localizedObjectForKey(const QVariantMap &dictionary, const QString &key,
                               const QStringList &languages = preferredLanguages());

} // namespace JTLocalizedValue
