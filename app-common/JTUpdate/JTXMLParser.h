// An event-driven XML parser over QXmlStreamReader (its own namespace
// processing off). It resolves prefixes itself, one scope per open element,
// hands its delegate element records with namespace, attributes and parent,
// and can collect an element's content as plain text or as literal markup.
#pragma once

#include "JTApp/JTError.h"
#include "JTScopedMap.h"
#include "JTStack.h"
#include "JTXMLElement.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <memory>
#include <optional>

class JTXMLParser;
class QXmlStreamReader;

// Every message has a default that does what "the delegate does not answer"
// means.
class JTXMLParserDelegate {
  public:
    virtual ~JTXMLParserDelegate() = default;
    virtual void xmlParserDidStartDocument(JTXMLParser *) {}
    virtual void xmlParserDidEndDocument(JTXMLParser *) {}
    virtual void xmlParserDidStartElement(JTXMLParser *, const JTXMLElementPtr &) {}
    // The end of an element whose contents were collected; a delegate that
    // does not take them gets xmlParserDidEndElement.
    virtual void xmlParserDidEndElementContents(JTXMLParser *parser, const JTXMLElementPtr &element,
                                                const QString &) {
        xmlParserDidEndElement(parser, element);
    }
    virtual void xmlParserDidEndElement(JTXMLParser *, const JTXMLElementPtr &) {}
    virtual void xmlParserFoundCharacters(JTXMLParser *, const QString &) {}
    virtual void xmlParserFoundCDATA(JTXMLParser *, const QByteArray &) {}
    virtual void xmlParserFoundComment(JTXMLParser *, const QString &) {}
    virtual void xmlParserFoundIgnorableWhitespace(JTXMLParser *, const QString &) {}
    virtual void xmlParserParseErrorOccurred(JTXMLParser *, const JTError &) {}
};

class JTXMLParser {
  public:
    // Elements may nest this deep; deeper is a parse error.
    static constexpr int maximumDepth = 512;
    // The error domain of parse errors.
    static const QString errorDomain;

    // file URLs, and http(s) fetched on the calling thread during parse
    // (60-second time-out); an unreadable URL or a status outside 200-299 is
    // a parse error.
    static std::unique_ptr<JTXMLParser> parserForContentsOfURL(const QUrl &url);
    static std::unique_ptr<JTXMLParser> parserForData(const QByteArray &data);
    explicit JTXMLParser(const QUrl &url);
    explicit JTXMLParser(const QByteArray &data);
    ~JTXMLParser();
    JTXMLParser(const JTXMLParser &) = delete;
    JTXMLParser &operator=(const JTXMLParser &) = delete;

    JTXMLParserDelegate *delegate() const { return delegate_; }
    void setDelegate(JTXMLParserDelegate *delegate) { delegate_ = delegate; }

    // Runs the whole document; true when it parsed without error.
    bool parse();
    // Stops the running parse with an error (code 512).
    void abortParsing();
    const std::optional<JTError> &parserError() const { return error_; }
    qint64 columnNumber() const;
    qint64 lineNumber() const;
    const QString &publicID() const { return publicID_; }
    const QString &systemID() const { return systemID_; }

    JTXMLElementPtr currentElement() const { return elements_.top(); }
    // The default namespace in scope.
    QString currentNamespaceURI() const { return namespaces_.objectForKey(QString()); }
    QString namespaceURIForPrefix(const QString &prefix) const;
    // Both bind in the innermost scope.
    void setNamespaceURIForPrefix(const QString &namespaceURI, const QString &prefix);
    void setCurrentNamespaceURI(const QString &namespaceURI);

    // Collect the current element's content as text, or as markup; either
    // raises "JTXMLParserAlreadyAccumulatingContents" while collecting.
    void accumulateContents();
    void accumulateLiteralContents();
    const QString &accumulatedContent() const { return accumulatedContent_; }

  private:
    void reset();
    void parseFile(QXmlStreamReader &reader);
    void parseNetwork(QXmlStreamReader &reader);
    void failFromReader(const QXmlStreamReader &reader);
    void readTokens(QXmlStreamReader &reader);
    void startElement(QXmlStreamReader &reader);
    void endElement();
    void characters(const QString &text);
    void cdata(const QString &text);
    void comment(const QString &text);
    void fail(const JTError &error);

    QUrl url_;
    QByteArray data_;
    bool fromURL_ = false;
    JTXMLParserDelegate *delegate_ = nullptr;
    QXmlStreamReader *impl_ = nullptr; // while parsing
    bool accumulateContents_ = false;
    bool accumulateLiteralContents_ = false;
    QString accumulatedContent_;
    quint32 accumulationDepth_ = 0;
    int nesting_ = 0;
    bool aborted_ = false;
    JTStack<QString> contentStack_;
    JTStack<JTXMLElementPtr> elements_;
    JTScopedMap namespaces_;
    std::optional<JTError> error_;
    QString publicID_;
    QString systemID_;
    qint64 lastLine_ = 0;
    qint64 lastColumn_ = 0;
};
