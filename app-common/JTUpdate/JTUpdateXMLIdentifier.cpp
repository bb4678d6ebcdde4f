/*
 * Classifies a feed by the name and namespaces of its root element, without reading the rest. It
 * resolves the prefixes itself from the root's declarations.
 */
#include "JTUpdateXMLIdentifier.h"

#include "JTUpdateNamespaces.h"

#include <QXmlStreamReader>

int JTUpdateXMLIdentifier::kindOfData(const QByteArray &data) {
    // Drops declarations from an earlier call, which could otherwise decide the kind of this
    // document.
    namespaces_.popAllScopes();
    kind_ = Unknown;

    QXmlStreamReader reader(data);
    // With namespace processing off, Qt reports the xmlns declarations as ordinary attributes,
    // which the loop below needs.
    reader.setNamespaceProcessing(false);
    while (!reader.atEnd()) {
        // Only the root element decides, so reading stops at its start.
        if (reader.readNext() != QXmlStreamReader::StartElement) continue;

        namespaces_.pushScope();
        for (const QXmlStreamAttribute &a : reader.attributes()) {
            const QStringView qualified = a.qualifiedName();
            // "xmlns:a" is stored under "a"; a plain "xmlns" goes under the null key, the same one
            // an unprefixed root looks up.
            if (qualified.startsWith(QLatin1String("xmlns:")))
                namespaces_.setObjectForKey(a.value().toString(), qualified.mid(6).toString());
            else if (qualified == QLatin1String("xmlns"))
                namespaces_.setObjectForKey(a.value().toString(), QString());
        }
        const QStringView qualified = reader.qualifiedName();
        // "a:feed" splits into prefix "a" and local name "feed".
        const qsizetype colon = qualified.indexOf(QLatin1Char(':'));
        const QString prefix = colon < 0 ? QString() : qualified.left(colon).toString();
        const QStringView local = colon < 0 ? qualified : qualified.mid(colon + 1);
        const QString namespaceURI = namespaces_.objectForKey(prefix);
        const QString defaultNamespace = namespaces_.objectForKey(QString());

        // "http://purl.org/rss/1.0/" less its "1.0/".
        const QString rss1Base = JTUpdateNamespaces::RSS1Namespace.chopped(4);
        // The order matters: a root named "rss" whose default namespace is an RSS 1 one counts as
        // RSS1.
        if (local == QLatin1String("plist"))
            kind_ = PropertyList;
        else if (defaultNamespace.startsWith(rss1Base))
            kind_ = RSS1;
        else if (local == QLatin1String("rss"))
            kind_ = RSS2;
        else if (local == QLatin1String("feed") &&
                 namespaceURI == JTUpdateNamespaces::AtomNamespace)
            kind_ = Atom;
        break;
    }
    // Data that ends or fails before a root element leaves the kind Unknown.
    return kind_;
}
