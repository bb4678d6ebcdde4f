// Helpers shared by the updater tests.
#pragma once

#include "JTApp/testing/JTTestSupport.h"
#include "JTUpdate/JTXMLParser.h"

#include <QFile>
#include <QSet>
#include <QString>
#include <QStringList>

// A file that can't be opened gives an empty array, the same as an empty file, so callers should
// check for emptiness before comparing results.
inline QByteArray readTestData(const QString &name) {
    QFile file(QStringLiteral(JTUPDATE_TEST_DATA "/") + name);
    if (!file.open(QIODevice::ReadOnly)) return QByteArray();
    return file.readAll();
}

inline QString testDataPath(const QString &name) {
    // The macro must expand to a string literal, because it is joined to "/" at compile time.
    return QStringLiteral(JTUPDATE_TEST_DATA "/") + name;
}

// Writes every event as one line; collects the text of some elements and the
// markup of others (by local name).
class RecordingDelegate : public JTXMLParserDelegate {
  public:
    QStringList events;
    QSet<QString> textElements;
    QSet<QString> markupElements;
    // When false, collected contents go to the base class, which then reports a plain end.
    bool takesContents = true;

    void xmlParserDidStartDocument(JTXMLParser *) override { events << QStringLiteral("doc"); }
    void xmlParserDidEndDocument(JTXMLParser *) override { events << QStringLiteral("/doc"); }
    void xmlParserDidStartElement(JTXMLParser *parser, const JTXMLElementPtr &e) override {
        QString line =
            QStringLiteral("<%1 ns=%2").arg(e->qualifiedName(), nsText(e->namespaceURI()));
        for (const JTXMLAttribute &a : e->attributes())
            line += QStringLiteral(" %1{%2}=%3")
                        .arg(a.qualifiedName(), nsText(a.namespaceURI()), a.value());
        // The start is written before collecting begins, so the line is there even if the request
        // to collect raises. An element named in both sets would ask twice and raise.
        events << line;
        if (textElements.contains(e->name())) parser->accumulateContents();
        if (markupElements.contains(e->name())) parser->accumulateLiteralContents();
    }
    void xmlParserDidEndElementContents(JTXMLParser *parser, const JTXMLElementPtr &e,
                                        const QString &contents) override {
        if (!takesContents)
            return JTXMLParserDelegate::xmlParserDidEndElementContents(parser, e, contents);
        events << QStringLiteral("</%1>[%2]").arg(e->qualifiedName(), contents);
    }
    void xmlParserDidEndElement(JTXMLParser *, const JTXMLElementPtr &e) override {
        events << QStringLiteral("</%1>").arg(e->qualifiedName());
    }
    void xmlParserFoundCharacters(JTXMLParser *, const QString &s) override {
        // The reader may cut text anywhere: join neighbouring runs.
        if (!events.isEmpty() && events.last().startsWith(QLatin1String("chars:")))
            events.last() += s;
        else
            events << QStringLiteral("chars:") + s;
    }
    void xmlParserFoundCDATA(JTXMLParser *, const QByteArray &d) override {
        events << QStringLiteral("cdata:") + QString::fromUtf8(d);
    }
    void xmlParserFoundComment(JTXMLParser *, const QString &s) override {
        events << QStringLiteral("comment:") + s;
    }
    void xmlParserParseErrorOccurred(JTXMLParser *, const JTError &) override {
        events << QStringLiteral("error");
    }

    // A null namespace is written as "-", which keeps it apart from one that is empty but not
    // null.
    static QString nsText(const QString &ns) { return ns.isNull() ? QStringLiteral("-") : ns; }
};

// Parses the document with a recording delegate; answers its events.
inline QStringList eventsOf(const QByteArray &xml, RecordingDelegate &delegate) {
    JTXMLParser parser(xml);
    parser.setDelegate(&delegate);
    // The result is not returned: a failed parse shows up as "error" among the events. The list is
    // not cleared first, so pass a new delegate for each document.
    parser.parse();
    return delegate.events;
}
