#include "JTUpdateRSSScanner.h"

#include "JTUpdateNamespaces.h"

using namespace JTUpdateNamespaces;

// The parser calls back into this object during parse(), so the old error, item and result are
// cleared and the bundle identifier is set before it runs.
bool JTUpdateRSSScanner::scanForUpdatesForBundleWithIdentifier(const QString &bundleID) {
    JTXMLParser parser(xmlData_);
    parser.setDelegate(this);
    error_.reset();
    currentItem_.reset();
    mostRecentUpdate_.reset();
    updateBundleID_ = bundleID;
    parser.parse();
    currentItem_.reset();
    return !error_;
}

void JTUpdateRSSScanner::xmlParserParseErrorOccurred(JTXMLParser *, const JTError &error) {
    error_ = error;
    qWarning("%s", qUtf8Printable(error.description()));
}

void JTUpdateRSSScanner::xmlParserDidStartElement(JTXMLParser *parser,
                                                  const JTXMLElementPtr &element) {
    const QString &ns = element->namespaceURI();
    const QString &name = element->name();
    if (ns.isNull()) {
        // Without this, the children of a plain "rss" root would have a null namespace and be
        // skipped by the tests here and in endElement.
        if (name == QLatin1String("rss")) parser->setCurrentNamespaceURI(JTRSS2Namespace);
    } else if (ns == JTRSS2Namespace) {
        if (name == QLatin1String("item"))
            currentItem_.emplace();
        else if (name == QLatin1String("description") || name == QLatin1String("pubDate") ||
                 name == QLatin1String("title"))
            parser->accumulateContents();
    } else if (ns == RSS1Namespace) {
        if (name == QLatin1String("item"))
            currentItem_.emplace();
        else if (name == QLatin1String("description") || name == QLatin1String("title"))
            parser->accumulateContents();
    } else if (ns == DublinCoreNamespace) {
        if (name == QLatin1String("description") || name == QLatin1String("date") ||
            name == QLatin1String("title"))
            parser->accumulateContents();
    }
}

void JTUpdateRSSScanner::xmlParserDidEndElementContents(JTXMLParser *,
                                                        const JTXMLElementPtr &element,
                                                        const QString &contents) {
    endElement(*element, element, &contents);
}

void JTUpdateRSSScanner::xmlParserDidEndElement(JTXMLParser *, const JTXMLElementPtr &element) {
    endElement(*element, element, nullptr);
}

void JTUpdateRSSScanner::endElement(const JTXMLElement &element, const JTXMLElementPtr &pointer,
                                    const QString *contents) {
    const QString &ns = element.namespaceURI();
    const QString &name = element.name();
    const bool rss = ns == JTRSS2Namespace || ns == RSS1Namespace;
    // Outside an item nothing is stored, so the channel's own title and description do not reach
    // an update.
    if (ns.isNull() || !currentItem_) return;

    // Text is requested only for descriptions, titles and dates; enclosure and item elements
    // arrive with a null pointer and go on to the branches below. RSS and Dublin Core texts share
    // the same fields, so the later one in an item wins.
    if ((rss || ns == DublinCoreNamespace) && contents) {
        if (name == QLatin1String("description"))
            currentItem_->description = *contents;
        else if (name == QLatin1String("title"))
            currentItem_->title = *contents;
    } else if (ns == JTUpdateNamespace && name == QLatin1String("link")) {
        if (element.attributeValueForName(QStringLiteral("rel")) == QLatin1String("enclosure") &&
            JTUpdateEntries::isUpdateLinkFor(element, updateBundleID_, QStringLiteral("href"))) {
            // The last suitable link wins, whichever kind it is. The flag must change together
            // with the link, because it later picks the attribute that holds the address.
            currentItem_->link = pointer;
            currentItem_->linkInUpdateNamespace = true;
        }
    } else if (rss && name == QLatin1String("enclosure")) {
        if (JTUpdateEntries::isUpdateLinkFor(element, updateBundleID_, QStringLiteral("url"))) {
            currentItem_->link = pointer;
            currentItem_->linkInUpdateNamespace = false;
        }
    } else if (rss && name == QLatin1String("item")) {
        std::optional<JTUpdateEntry> item = std::move(currentItem_);
        // A moved-from optional still counts as engaged, so without the reset later elements would
        // be written into the finished item.
        currentItem_.reset();
        if (item->link) {
            // An update-namespace link has its address in "href", an enclosure in "url". With the
            // wrong name acceptEntry would find no address and store an empty one.
            const QString urlAttribute =
                item->linkInUpdateNamespace ? QStringLiteral("href") : QStringLiteral("url");
            JTUpdateEntries::acceptEntry(std::move(*item), urlAttribute, ignoresPreReleaseSoftware_,
                                         mostRecentUpdate_);
        }
    }
}
