// Finds the newest update for a bundle in an RSS 2.0 or RSS 1.0 feed.
#pragma once

#include "JTApp/JTError.h"
#include "JTUpdateEntry.h"
#include "JTXMLParser.h"

#include <QByteArray>
#include <memory>
#include <optional>

// Holds the feed bytes and the state of one scan at a time, acting as the delegate of the parser
// that the scan creates. The callbacks share currentItem_, the item being read, and
// mostRecentUpdate_, the best one finished so far. The bundle identifier and the pre-release
// choice steer which links and items are accepted, so the choice has to be made before the scan
// starts.
class JTUpdateRSSScanner : public JTXMLParserDelegate {
  public:
    explicit JTUpdateRSSScanner(const QByteArray &data) : xmlData_(data) {}
    static std::unique_ptr<JTUpdateRSSScanner> scannerForData(const QByteArray &data) {
        return std::make_unique<JTUpdateRSSScanner>(data);
    }

    void setIgnoresPreReleaseSoftware(bool ignores) { ignoresPreReleaseSoftware_ = ignores; }
    bool ignoresPreReleaseSoftware() const { return ignoresPreReleaseSoftware_; }
    // True when the document parsed without error; the error is kept and
    // logged otherwise.
    bool scanForUpdatesForBundleWithIdentifier(const QString &bundleID);
    // Empty when no item was accepted, which is no error: the scan still returns true.
    const std::optional<JTUpdateEntry> &mostRecentUpdate() const { return mostRecentUpdate_; }
    const std::optional<JTError> &error() const { return error_; }

    void xmlParserDidStartElement(JTXMLParser *parser, const JTXMLElementPtr &element) override;
    void xmlParserDidEndElementContents(JTXMLParser *parser, const JTXMLElementPtr &element,
                                        const QString &contents) override;
    void xmlParserDidEndElement(JTXMLParser *parser, const JTXMLElementPtr &element) override;
    void xmlParserParseErrorOccurred(JTXMLParser *parser, const JTError &error) override;

  private:
    void endElement(const JTXMLElement &element, const JTXMLElementPtr &pointer,
                    const QString *contents);

    std::optional<JTUpdateEntry> mostRecentUpdate_;
    // Engaged from an item's start to its end; its link stays null until a suitable one is seen.
    std::optional<JTUpdateEntry> currentItem_;
    QByteArray xmlData_;
    QString updateBundleID_;
    std::optional<JTError> error_;
    bool ignoresPreReleaseSoftware_ = false;
};
