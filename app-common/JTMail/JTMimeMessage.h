// A multipart/mixed MIME message built from parts: quoted-printable text,
// base64 data, or bytes with header lines of the caller's. The boundary is
// one that no part contains.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

class JTMimeMessage {
  public:
    static std::unique_ptr<JTMimeMessage> mimeMessage();
    JTMimeMessage() = default;

    // The text's UTF-8 bytes as quoted-printable, as text/plain in UTF-8.
    // Extra header lines (each ending in CRLF) follow the part's own.
    void addQuotedPrintablePartHeaders(const QString &text, const QString &headers = {});
    // The data as base64 lines of 68 characters ending in CRLF.
    void addBase64PartHeaders(const QByteArray &data, const QString &headers = {});
    // The bytes and header block as they are.
    void addPartHeaders(const QByteArray &data, const QString &headers);

    // "JTMimeMessage-" and 16 hex digits, drawn again until no part holds it.
    QString boundary();
    // Every part between boundary lines, then the closing boundary. A message
    // without parts is an internal error.
    QByteArray body();
    // The MIME-Version and Content-Type lines, a blank line, then the body.
    QByteArray message();

    qsizetype partCount() const { return parts_.size(); }

    // Replaces the random numbers the boundary is drawn from; null restores
    // the system's. Answers the previous source.
    using RandomSource = std::function<std::uint32_t()>;
    static RandomSource setRandomSource(RandomSource source);

  private:
    void drawBoundary();
    void appendBody(QByteArray &out);

    // A base64 part keeps its data and is encoded straight into the body:
    // its text cannot hold a boundary (the alphabet has no "-").
    struct Part {
        QByteArray headers;
        QByteArray bytes;
        bool base64 = false;
        qsizetype size() const;
        char *write(char *out) const;
    };

    QString boundary_;
    QList<Part> parts_;
    bool boundaryNeedsChecking_ = false;
};
