/*
 * Reads an Atom feed as a stream of parser callbacks and keeps a single best entry. A scan resets
 * the state and runs the parser; the start callback chooses which elements have their text
 * collected, and both end callbacks meet in endElement, which fills the open entry. When an entry
 * closes with an accepted link, JTUpdateEntries::acceptEntry weighs it against the newest so far.
 */
#include "JTUpdateAtomScanner.h"

#include "JTUpdateNamespaces.h"

using namespace JTUpdateNamespaces;

// Clears what an earlier scan left, so one scanner can run again for another bundle. Parse
// problems arrive through xmlParserParseErrorOccurred, so error_ must be empty before parse() and
// gives the result after it.
bool JTUpdateAtomScanner::scanForUpdatesForBundleWithIdentifier(const QString &bundleID) {
    JTXMLParser parser(xmlData_);
    parser.setDelegate(this);
    error_.reset();
    currentEntry_.reset();
    mostRecentUpdate_.reset();
    xhtmlContents_.reset();
    updateBundleID_ = bundleID;
    parser.parse();
    // A document that breaks off inside an entry leaves it open; it is dropped without being
    // weighed.
    currentEntry_.reset();
    return !error_;
}

void JTUpdateAtomScanner::xmlParserParseErrorOccurred(JTXMLParser *, const JTError &error) {
    error_ = error;
    qWarning("%s", qUtf8Printable(error.description()));
}

void JTUpdateAtomScanner::xmlParserDidStartElement(JTXMLParser *parser,
                                                   const JTXMLElementPtr &element) {
    const QString &ns = element->namespaceURI();
    const QString &name = element->name();
    if (ns.isNull()) return;
    // The div's markup is kept, since it becomes the text of the title, summary or content around
    // it.
    if (ns == XHTMLNamespace && name == QLatin1String("div")) {
        parser->accumulateLiteralContents();
    } else if (ns == AtomNamespace) {
        if (name == QLatin1String("entry")) {
            currentEntry_.emplace();
        } else if (currentEntry_) {
            if (name == QLatin1String("title") || name == QLatin1String("summary") ||
                name == QLatin1String("content")) {
                const QString type = element->attributeValueForName(QStringLiteral("type"));
                // With type "xhtml" nothing is collected here, because the div inside delivers the
                // text. A missing type counts as plain text.
                if (type.isNull() || type == QLatin1String("text") || type == QLatin1String("html"))
                    parser->accumulateContents();
            } else if (name == QLatin1String("updated") || name == QLatin1String("published")) {
                parser->accumulateContents();
            }
        }
    }
}

void JTUpdateAtomScanner::xmlParserDidEndElementContents(JTXMLParser *,
                                                         const JTXMLElementPtr &element,
                                                         const QString &contents) {
    endElement(element, &contents);
}

// The null pointer says that no text was collected, which endElement keeps apart from text that is
// empty.
void JTUpdateAtomScanner::xmlParserDidEndElement(JTXMLParser *, const JTXMLElementPtr &element) {
    endElement(element, nullptr);
}

void JTUpdateAtomScanner::endElement(const JTXMLElementPtr &element, const QString *contents) {
    const QString &ns = element->namespaceURI();
    const QString &name = element->name();
    if (ns.isNull()) return;

    if (ns == XHTMLNamespace && name == QLatin1String("div")) {
        if (contents) xhtmlContents_ = *contents;
    } else if (ns == JTUpdateNamespace && name == QLatin1String("link")) {
        if (!currentEntry_) return;
        // A missing or non-numeric jtu-version reads as 0, so 0 and 1 are accepted and 2 is
        // skipped. Within an entry a lower version does not replace a higher one: after a stored
        // 1, a 0 is passed over, while another 1 takes its place.
        const int version =
            element
                ->attributeValueForNameNamespace(QStringLiteral("jtu-version"), JTUpdateNamespace)
                .toInt();
        if (version > 1) return;
        if (currentEntry_->jtuVersion && version < *currentEntry_->jtuVersion) return;
        if (element->attributeValueForName(QStringLiteral("rel")) == QLatin1String("enclosure") &&
            JTUpdateEntries::isUpdateLinkFor(*element, updateBundleID_, QStringLiteral("href"))) {
            currentEntry_->link = element;
            currentEntry_->linkInUpdateNamespace = true;
            currentEntry_->jtuVersion = version;
        }
    } else if (ns == AtomNamespace && currentEntry_) {
        if (name == QLatin1String("title") || name == QLatin1String("content") ||
            name == QLatin1String("summary")) {
            std::optional<QString> text;
            // The div ended before the element around it, so its markup is waiting here. It is
            // used once and cleared, or the next text element would receive it too.
            if (xhtmlContents_) {
                text = std::move(xhtmlContents_);
                xhtmlContents_.reset();
            } else if (contents) {
                text = *contents;
            }
            if (!text) return;
            if (name == QLatin1String("title"))
                currentEntry_->title = text;
            else if (name == QLatin1String("content"))
                currentEntry_->content = text;
            else
                currentEntry_->summary = text;
        } else if (name == QLatin1String("link")) {
            // A plain Atom link does not displace one from the update namespace, whichever comes
            // first; among plain links the last suitable one stays.
            if (!currentEntry_->linkInUpdateNamespace &&
                element->attributeValueForName(QStringLiteral("rel")) ==
                    QLatin1String("enclosure") &&
                JTUpdateEntries::isUpdateLinkFor(*element, updateBundleID_, QStringLiteral("href")))
                currentEntry_->link = element;
        } else if (name == QLatin1String("entry")) {
            std::optional<JTUpdateEntry> entry = std::move(currentEntry_);
            // Moving from an optional leaves it engaged, so this reset is what marks the entry as
            // closed.
            currentEntry_.reset();
            if (entry->link)
                JTUpdateEntries::acceptEntry(std::move(*entry), QStringLiteral("href"),
                                             ignoresPreReleaseSoftware_, mostRecentUpdate_);
        }
    }
}
