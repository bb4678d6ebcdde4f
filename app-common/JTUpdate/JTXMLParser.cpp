/*
 * Turns XML from memory, a local file or an HTTP reply into delegate callbacks, and returns when
 * the document ends or fails. parse clears the last run's state and feeds a stream reader;
 * readTokens drains what has arrived and passes each token to handlers that keep namespace scopes,
 * open elements and nesting depth in step. From a start callback the delegate can ask for the
 * element's contents as text or as markup, which are then gathered and delivered in one call when
 * it ends. A failure is stored before the delegate is told.
 */
#include "JTXMLParser.h"

#include "JTApp/JTException.h"
#include "JTXMLUtils.h"

#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QXmlStreamReader>

const QString JTXMLParser::errorDomain = QStringLiteral("JTXMLParserErrorDomain");

namespace {

const QString xmlNamespace = QStringLiteral("http://www.w3.org/XML/1998/namespace");
// These share the error domain with the reader's own error values, which failFromReader passes on
// and which stop at 4, so both codes must stay above that.
constexpr int abortedCode = 512;
constexpr int unreadableCode = 5;
// Sixty seconds without any transfer ends the request with an error.
constexpr int networkTimeoutMs = 60000;

// Line and column stay 0 for errors with no place in the document, such as an unreadable source.
JTError makeError(int code, const QString &description, qint64 line = 0, qint64 column = 0) {
    return JTError(JTXMLParser::errorDomain, code,
                   {{QStringLiteral("NSLocalizedDescription"), description},
                    {QStringLiteral("JTXMLParserLineNumber"), line},
                    {QStringLiteral("JTXMLParserColumnNumber"), column}});
}

// Splits "p:name" at its first colon; no colon gives a null prefix.
std::pair<QString, QString> splitQualifiedName(QStringView qualified) {
    const qsizetype colon = qualified.indexOf(QLatin1Char(':'));
    if (colon < 0) return {QString(), qualified.toString()};
    return {qualified.left(colon).toString(), qualified.mid(colon + 1).toString()};
}

// An empty binding ("xmlns=''") means no namespace.
QString nonEmpty(const QString &s) {
    return s.isEmpty() ? QString() : s;
}

} // namespace

std::unique_ptr<JTXMLParser> JTXMLParser::parserForContentsOfURL(const QUrl &url) {
    return std::make_unique<JTXMLParser>(url);
}

std::unique_ptr<JTXMLParser> JTXMLParser::parserForData(const QByteArray &data) {
    return std::make_unique<JTXMLParser>(data);
}

JTXMLParser::JTXMLParser(const QUrl &url) : url_(url), fromURL_(true) {}

JTXMLParser::JTXMLParser(const QByteArray &data) : data_(data) {}

JTXMLParser::~JTXMLParser() = default;

// Asks the live reader during a parse; afterwards gives the position saved when the parse ended.
qint64 JTXMLParser::columnNumber() const {
    return impl_ ? impl_->columnNumber() : lastColumn_;
}

qint64 JTXMLParser::lineNumber() const {
    return impl_ ? impl_->lineNumber() : lastLine_;
}

// A null prefix asks for the default namespace, which setCurrentNamespaceURI stores under the null
// key. An empty binding comes back as null.
QString JTXMLParser::namespaceURIForPrefix(const QString &prefix) const {
    return nonEmpty(namespaces_.objectForKey(prefix.isNull() ? QString() : prefix));
}

void JTXMLParser::setNamespaceURIForPrefix(const QString &namespaceURI, const QString &prefix) {
    namespaces_.setObjectForKey(namespaceURI, prefix);
}

void JTXMLParser::setCurrentNamespaceURI(const QString &namespaceURI) {
    namespaces_.setObjectForKey(namespaceURI, QString());
}

// Called from the start callback of <t> in <t>a<b>c</b>d</t>, this delivers "acd": child elements
// are counted but not reported, and only their text is kept.
void JTXMLParser::accumulateContents() {
    // Text collection inside markup collection (or the reverse) would deliver
    // the contents to the wrong element, so either kind refuses the other.
    if (accumulateContents_ || accumulateLiteralContents_)
        throw JTException(QStringLiteral("JTXMLParserAlreadyAccumulatingContents"),
                          QStringLiteral("Already accumulating contents; can't do so twice."));
    accumulateContents_ = true;
    accumulatedContent_.clear();
}

// For <t>a<b>c</b>d</t> this delivers "a<b>c</b>d", with the child's markup rebuilt from its
// parsed parts.
void JTXMLParser::accumulateLiteralContents() {
    if (accumulateContents_ || accumulateLiteralContents_)
        throw JTException(QStringLiteral("JTXMLParserAlreadyAccumulatingContents"),
                          QStringLiteral("Already accumulating contents; can't do so twice."));
    accumulateLiteralContents_ = true;
    accumulatedContent_.clear();
}

// Runs at the start of each parse, so a run that was aborted in the middle of a collection leaves
// no flags, text or open elements to the next one.
void JTXMLParser::reset() {
    accumulationDepth_ = 0;
    accumulateContents_ = false;
    accumulateLiteralContents_ = false;
    accumulatedContent_.clear();
    contentStack_.removeAllObjects();
    elements_.removeAllObjects();
    namespaces_.popAllScopes();
    // The xml prefix is bound without being declared in a document. It is set after the old scopes
    // are gone and before an element opens one, so it holds for the whole parse.
    namespaces_.setObjectForKey(xmlNamespace, QStringLiteral("xml"));
    nesting_ = 0;
    aborted_ = false;
    error_.reset();
}

bool JTXMLParser::parse() {
    reset();
    QXmlStreamReader reader;
    // With the reader's own processing off, xmlns declarations arrive as ordinary attributes and
    // names keep their prefixes; startElement depends on both.
    reader.setNamespaceProcessing(false);
    impl_ = &reader;
    // Runs on every way out, including an exception thrown through a delegate callback, so impl_
    // never points to a reader that is gone. It must be declared after the reader so that it is
    // destroyed first.
    struct Detach {
        JTXMLParser *p;
        QXmlStreamReader &r;
        ~Detach() {
            p->lastLine_ = r.lineNumber();
            p->lastColumn_ = r.columnNumber();
            p->impl_ = nullptr;
        }
    } detach{this, reader};

    // The flag decides the source, so an empty URL fails as unreadable and is not parsed as empty
    // data.
    if (!fromURL_) {
        reader.addData(data_);
        readTokens(reader);
        // After an abort the error is already recorded and reported.
        if (reader.hasError() && !aborted_) failFromReader(reader);
    } else if (url_.isLocalFile()) {
        parseFile(reader);
    } else if (url_.scheme() == QLatin1String("http") || url_.scheme() == QLatin1String("https")) {
        parseNetwork(reader);
    } else {
        fail(makeError(unreadableCode, QStringLiteral("Cannot read %1").arg(url_.toString())));
    }
    return !error_;
}

void JTXMLParser::parseFile(QXmlStreamReader &reader) {
    QFile file(url_.toLocalFile());
    if (!file.open(QIODevice::ReadOnly)) {
        fail(makeError(
            unreadableCode,
            QStringLiteral("Cannot read %1: %2").arg(url_.toString(), file.errorString())));
        return;
    }
    // Fed in slices as they are read, like a network reply.
    while (!aborted_ && !error_) {
        const QByteArray chunk = file.read(64 * 1024);
        // An empty read before the end of the file is a read error. An empty file passes this test
        // and is reported by the reader as a document that ends too early.
        if (chunk.isEmpty() && !file.atEnd()) {
            fail(makeError(
                unreadableCode,
                QStringLiteral("Cannot read %1: %2").arg(url_.toString(), file.errorString())));
            return;
        }
        reader.addData(chunk);
        readTokens(reader);
        if (!reader.hasError() || aborted_) return;
        // Running out of data only means that the next slice is needed, unless the file is used
        // up. A 100000-byte file gives 65536 bytes, a premature end, then the remaining 34464
        // bytes and the end of the document.
        if (reader.error() != QXmlStreamReader::PrematureEndOfDocumentError || file.atEnd()) {
            failFromReader(reader);
            return;
        }
    }
}

// Waits in a local event loop, so the caller's other events, timers included, may be handled
// before this returns.
void JTXMLParser::parseNetwork(QXmlStreamReader &reader) {
    QNetworkAccessManager manager;
    QNetworkRequest request(url_);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setTransferTimeout(networkTimeoutMs);
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::readyRead, &loop, &QEventLoop::quit);
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);

    auto badStatus = [&]() -> bool {
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid()) return false;
        const int code = status.toInt();
        // A redirect being followed is not the answer.
        if (code >= 300 && code < 400 && !reply->isFinished()) return false;
        if (code >= 200 && code < 300) return false;
        fail(
            makeError(unreadableCode,
                      QStringLiteral("%1 answered HTTP status %2").arg(url_.toString()).arg(code)));
        return true;
    };

    while (!aborted_) {
        // Waits only when nothing is there to read. The signals for data already received or for a
        // finished reply have been sent, and the loop would wait for them in vain.
        if (!reply->isFinished() && reply->bytesAvailable() == 0) loop.exec();
        // Checked before the reply's own error, so a 404 is reported with its status, and before
        // any of the body is parsed.
        if (badStatus()) break;
        if (reply->isFinished() && reply->error() != QNetworkReply::NoError) {
            fail(makeError(
                unreadableCode,
                QStringLiteral("Cannot read %1: %2").arg(url_.toString(), reply->errorString())));
            break;
        }
        // Taken before the read and the callbacks. If a callback lets events run and the reply
        // finishes meanwhile, this chunk is still not taken for the last one.
        const bool finished = reply->isFinished();
        const QByteArray chunk = reply->readAll();
        // An empty chunk from a finished reply goes on to the reader, so an empty or cut-off body
        // ends as a premature end and not in an endless loop.
        if (chunk.isEmpty() && !finished) continue;
        reader.addData(chunk);
        readTokens(reader);
        if (!reader.hasError() || aborted_) break;
        if (reader.error() != QXmlStreamReader::PrematureEndOfDocumentError || finished) {
            failFromReader(reader);
            break;
        }
    }
    // The loop can stop early on an abort, a bad status, malformed XML or a complete document,
    // with the transfer still running.
    if (!reply->isFinished()) reply->abort();
}

void JTXMLParser::failFromReader(const QXmlStreamReader &reader) {
    fail(makeError(int(reader.error()), reader.errorString(), reader.lineNumber(),
                   reader.columnNumber()));
}

// Stored first, so parse returns false even when there is no delegate.
void JTXMLParser::fail(const JTError &error) {
    error_ = error;
    if (delegate_) delegate_->xmlParserParseErrorOccurred(this, error);
}

// Does nothing outside a parse or on a second call, so the delegate hears of one abort. Parsing
// stops when the current callback returns, as readTokens and the source loops test aborted_.
void JTXMLParser::abortParsing() {
    if (!impl_ || aborted_) return;
    aborted_ = true;
    fail(makeError(abortedCode, QStringLiteral("Parsing was aborted."), impl_->lineNumber(),
                   impl_->columnNumber()));
}

// Also returns when the data runs out. The reader can go on from that error, so the caller adds
// more data and calls this again.
void JTXMLParser::readTokens(QXmlStreamReader &reader) {
    while (!aborted_ && !reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartDocument:
            if (delegate_) delegate_->xmlParserDidStartDocument(this);
            break;
        case QXmlStreamReader::EndDocument:
            if (delegate_) delegate_->xmlParserDidEndDocument(this);
            break;
        case QXmlStreamReader::StartElement:
            startElement(reader);
            break;
        case QXmlStreamReader::EndElement:
            endElement();
            break;
        case QXmlStreamReader::Characters:
            if (reader.isCDATA())
                cdata(reader.text().toString());
            else
                characters(reader.text().toString());
            break;
        case QXmlStreamReader::Comment:
            comment(reader.text().toString());
            break;
        case QXmlStreamReader::DTD:
            publicID_ = reader.dtdPublicId().toString();
            systemID_ = reader.dtdSystemId().toString();
            break;
        default:
            break;
        }
    }
}

void JTXMLParser::startElement(QXmlStreamReader &reader) {
    // The count covers every open element, including those skipped during text collection. The
    // raised error puts the reader at its end, so readTokens stops and the source's method reports
    // the failure.
    if (++nesting_ > maximumDepth) {
        reader.raiseError(
            QStringLiteral("Elements are nested deeper than %1 levels.").arg(maximumDepth));
        return;
    }
    // Inside a text collection no scope or element is pushed; endElement returns early for the
    // same elements, which keeps the stacks balanced.
    if (accumulateContents_) {
        ++accumulationDepth_;
        return;
    }
    namespaces_.pushScope();
    const QXmlStreamAttributes attributes = reader.attributes();
    // Declarations are bound in a first pass because they apply to the element that carries them
    // and to all its attributes, whatever their order. For "xmlns:dc", mid(6) leaves "dc".
    for (const QXmlStreamAttribute &a : attributes) {
        const QStringView qualified = a.qualifiedName();
        if (qualified.startsWith(QLatin1String("xmlns:")))
            namespaces_.setObjectForKey(a.value().toString(), qualified.mid(6).toString());
        else if (qualified == QLatin1String("xmlns"))
            namespaces_.setObjectForKey(a.value().toString(), QString());
    }
    const auto [prefix, name] = splitQualifiedName(reader.qualifiedName());
    const QString namespaceURI = nonEmpty(namespaces_.objectForKey(prefix));

    QList<JTXMLAttribute> list;
    list.reserve(attributes.size());
    for (const QXmlStreamAttribute &a : attributes) {
        const QStringView qualified = a.qualifiedName();
        if (qualified == QLatin1String("xmlns") || qualified.startsWith(QLatin1String("xmlns:")))
            continue;
        // An attribute without a prefix is given its element's namespace, which is what lets
        // JTXMLElement::attributeForName find it.
        const auto [attrPrefix, attrName] = splitQualifiedName(qualified);
        // The reader has already replaced every reference in the value.
        if (!attrPrefix.isEmpty())
            list.append(JTXMLAttribute(attrName, nonEmpty(namespaces_.objectForKey(attrPrefix)),
                                       attrPrefix, a.value().toString()));
        else
            list.append(JTXMLAttribute(attrName, namespaceURI, QString(), a.value().toString()));
    }
    // top is read before the push, so the parent is the enclosing element.
    JTXMLElementPtr element =
        std::make_shared<JTXMLElement>(name, namespaceURI, prefix, list, elements_.top());
    elements_.push(element);

    if (accumulateLiteralContents_) {
        ++accumulationDepth_;
        // The enclosing element's markup so far is set aside, so this child's contents start from
        // an empty string.
        contentStack_.push(std::move(accumulatedContent_));
        accumulatedContent_ = QString();
    } else if (delegate_) {
        delegate_->xmlParserDidStartElement(this, element);
    }
}

// Undoes what startElement did for the same element and picks the callback: an element whose
// contents were collected gets xmlParserDidEndElementContents in place of xmlParserDidEndElement.
void JTXMLParser::endElement() {
    --nesting_;
    if (accumulateLiteralContents_ && accumulationDepth_ > 0) {
        --accumulationDepth_;
        // For a<b>c</b>, child is "c" and the stack gives back "a"; the tag is then written around
        // the child, giving "a<b>c</b>". A child without contents is written as "<b />", however
        // the source spelled it.
        const QString child = std::move(accumulatedContent_);
        accumulatedContent_ = contentStack_.pop();
        const JTXMLElementPtr element = elements_.top();
        const QString name = element->qualifiedName();
        accumulatedContent_ += QLatin1Char('<') + name;
        for (const JTXMLAttribute &a : element->attributes()) {
            accumulatedContent_ += QLatin1Char(' ') + a.qualifiedName() + QLatin1String("=\"") +
                                   JTXMLUtils::stringByEscapingEntitiesForXML(a.value()) +
                                   QLatin1Char('"');
        }
        if (!child.isEmpty())
            accumulatedContent_ +=
                QLatin1Char('>') + child + QLatin1String("</") + name + QLatin1Char('>');
        else
            accumulatedContent_ += QLatin1String(" />");
    } else if (accumulateLiteralContents_ || accumulateContents_) {
        // A depth above zero means that a nested element is ending. It was never pushed, so the
        // pops below must not run for it.
        if (accumulateContents_ && accumulationDepth_ > 0) {
            --accumulationDepth_;
            return;
        }
        // Text and flags are cleared before the callback, so the delegate may begin a new
        // collection from there without the exception.
        const QString contents = std::move(accumulatedContent_);
        accumulatedContent_ = QString();
        accumulateContents_ = false;
        accumulateLiteralContents_ = false;
        if (delegate_) delegate_->xmlParserDidEndElementContents(this, elements_.top(), contents);
    } else if (delegate_) {
        delegate_->xmlParserDidEndElement(this, elements_.top());
    }
    // Popped after the callbacks, which still need the element and its namespace bindings.
    elements_.pop();
    namespaces_.popScope();
}

// The reader has already resolved references, so markup needs the text escaped again, while plain
// text is kept as it stands.
void JTXMLParser::characters(const QString &text) {
    if (accumulateContents_)
        accumulatedContent_ += text;
    else if (accumulateLiteralContents_)
        accumulatedContent_ += JTXMLUtils::stringByEscapingEntitiesForXML(text);
    else if (delegate_)
        delegate_->xmlParserFoundCharacters(this, text);
}

// In markup the section keeps its wrapper and needs no escaping. The delegate otherwise gets UTF-8
// bytes, not a string.
void JTXMLParser::cdata(const QString &text) {
    if (accumulateContents_)
        accumulatedContent_ += text;
    else if (accumulateLiteralContents_)
        accumulatedContent_ += QLatin1String("<![CDATA[") + text + QLatin1String("]]>");
    else if (delegate_)
        delegate_->xmlParserFoundCDATA(this, text.toUtf8());
}

// In collected text a comment becomes one space, so the words on either side of it do not run
// together.
void JTXMLParser::comment(const QString &text) {
    if (accumulateContents_)
        accumulatedContent_ += QLatin1Char(' ');
    else if (accumulateLiteralContents_)
        accumulatedContent_ += QLatin1String("<!--") +
                               JTXMLUtils::stringByEscapingEntitiesForXML(text) +
                               QLatin1String("-->");
    else if (delegate_)
        delegate_->xmlParserFoundComment(this, text);
}
