// Header text and header parameters of MIME messages (RFC 2047 encoded
// words, RFC 2231 parameter values), and quoted-printable bodies.
#pragma once

#include <QByteArray>
#include <QString>

namespace Mime {

// The whole header line "Name: =?utf-8?q?...?=" for a header text, folded
// between characters so that each encoded word holds whole UTF-8 sequences.
// An empty text answers itself.
QString unstructuredMimeHeaderWithFieldName(const QString &text, const QString &fieldName);

// Appends "; name=value" to a header being built: plain, quoted, or
// RFC 2231 extended (name*=utf-8''...), split into sections name*0*=utf-8''...,
// name*1*=... when it cannot fit one line; folds where a line would pass 70.
void appendMimeParameterValueForName(QString &header, const QString &value, const QString &name);

// Quoted-printable of the bytes with CRLF line breaks (CR, LF and CRLF each
// end a line). Lines stay within 70 characters but for a trailing "=20".
QByteArray quotedPrintable(const QByteArray &bytes);

} // namespace Mime
