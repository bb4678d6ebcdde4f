#include "app/log/JTInlineImageCell.h"

#include <QTextDocument>
#include <QUrl>

QSizeF JTInlineImageCell::cellSize() const {
    return image_.deviceIndependentSize();
}

QTextImageFormat JTInlineImageCell::formatInDocument(QTextDocument *document) const {
    const QUrl name(fileName_);
    if (!document->resource(QTextDocument::ImageResource, name).isValid()) {
        QImage image;
        image.loadFromData(data_);
        image.setDevicePixelRatio(image_.devicePixelRatio());
        document->addResource(QTextDocument::ImageResource, name, image);
    }
    QTextImageFormat format;
    format.setName(fileName_);
    const QSizeF size = cellSize();
    format.setWidth(size.width());
    format.setHeight(size.height());
    // The bottom of the line lies about 4 points below its baseline at the
    // log's small font: where the icon's bottom belongs.
    format.setVerticalAlignment(QTextCharFormat::AlignBottom);
    return format;
}
