// The level icon inside a log line: an image resource of the text
// document, named after the icon's file ("info.tiff") and holding its image
// data, inserted as an image character whose bottom sits at the bottom of
// the line, about 4 points below the baseline. The document draws it; it
// takes no mouse clicks.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QTextImageFormat>

class QTextDocument;

class JTInlineImageCell {
  public:
    JTInlineImageCell(const QString &fileName, const QByteArray &data, const QImage &image)
        : fileName_(fileName), data_(data), image_(image) {}

    // The image's size in points.
    QSizeF cellSize() const;
    // The icon is placed by the line (see formatInDocument).
    QPointF cellBaselineOffset() const { return {}; }
    bool wantsToTrackMouse() const { return false; }

    const QString &fileName() const { return fileName_; }
    const QByteArray &data() const { return data_; }

    // Puts the data into the document as its image resource (once) and
    // answers the format of the image character.
    QTextImageFormat formatInDocument(QTextDocument *document) const;

  private:
    QString fileName_;
    QByteArray data_;
    QImage image_;
};
