// Namespaces the feed scanners compare with, by equality.
#pragma once

#include <QString>

namespace JTUpdateNamespaces {

// The maker's own attributes on update links.
inline const QString JTUpdateNamespace = QStringLiteral("http://www.veltrane.com/2006/jtupdate");
// Stands for RSS 2.0, which has no namespace of its own; documents never
// contain it.
inline const QString JTRSS2Namespace = QStringLiteral("http://blogs.law.harvard.edu/tech/rss");
inline const QString RSS1Namespace = QStringLiteral("http://purl.org/rss/1.0/");
inline const QString DublinCoreNamespace = QStringLiteral("http://purl.org/dc/elements/1.1/");
inline const QString AtomNamespace = QStringLiteral("http://www.w3.org/2005/Atom");
inline const QString XHTMLNamespace = QStringLiteral("http://www.w3.org/1999/xhtml");

} // namespace JTUpdateNamespaces
