// What the gallery programs share: a widget rendered to NAME@1x.png and
// NAME@2x.png in the folder, on white.
#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

#include <cstdio>

inline bool save(QWidget *widget, const QString &folder, const QString &name) {
    bool ok = true;
    for (int scale : {1, 2}) {
        QImage image(widget->size() * scale, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(scale);
        image.fill(Qt::white);
        widget->render(&image);
        const QString path = QStringLiteral("%1/%2@%3x.png").arg(folder, name).arg(scale);
        if (!image.save(path)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            ok = false;
        }
    }
    return ok;
}
