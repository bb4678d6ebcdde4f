// Finds the newest update for a bundle in an Atom 1.0 feed.
#pragma once

#include "JTApp/JTError.h"
#include "JTUpdateEntry.h"
#include "JTXMLParser.h"

#include <QByteArray>
#include <memory>
#include <optional>

// Serves as its own parser delegate: the scan method hands this object to the parser, whose
// callbacks build up currentEntry_ and, at each entry's end, may replace mostRecentUpdate_. Set
// the pre-release choice before scanning, as it is read while entries close. The results stay in
// the scanner until the next scan clears them.
class JTUpdateAtomScanner : public JTXMLParserDelegate {
  public:
    explicit JTUpdateAtomScanner(const QByteArray &data) : xmlData_(data) {}
    static std::unique_ptr<JTUpdateAtomScanner> scannerForData(const QByteArray &data) {
        return std::make_unique<JTUpdateAtomScanner>(data);
    }

    void setIgnoresPreReleaseSoftware(bool ignores) { ignoresPreReleaseSoftware_ = ignores; }
    bool ignoresPreReleaseSoftware() const { return ignoresPreReleaseSoftware_; }
    // True when the document parsed without error; the error is kept and
    // logged otherwise.
    bool scanForUpdatesForBundleWithIdentifier(const QString &bundleID);
    // Read this after a scan that returned true; a failed one can still hold an entry accepted
    // before the error.
    const std::optional<JTUpdateEntry> &mostRecentUpdate() const { return mostRecentUpdate_; }
    const std::optional<JTError> &error() const { return error_; }

    void xmlParserDidStartElement(JTXMLParser *parser, const JTXMLElementPtr &element) override;
    void xmlParserDidEndElementContents(JTXMLParser *parser, const JTXMLElementPtr &element,
                                        const QString &contents) override;
    void xmlParserDidEndElement(JTXMLParser *parser, const JTXMLElementPtr &element) override;
    void xmlParserParseErrorOccurred(JTXMLParser *parser, const JTError &error) override;

  private:
    void endElement(const JTXMLElementPtr &element, const QString *contents);

    std::optional<JTUpdateEntry> mostRecentUpdate_;
    // Engaged only between an entry's start and end, so titles and links of the feed itself are
    // passed over.
    std::optional<JTUpdateEntry> currentEntry_;
    QByteArray xmlData_;
    QString updateBundleID_;
    std::optional<JTError> error_;
    bool ignoresPreReleaseSoftware_ = false;
    std::optional<QString> xhtmlContents_; // markup of the last XHTML div
};
