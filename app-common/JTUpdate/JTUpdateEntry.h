// One feed entry as the RSS and Atom scanners read it, and the steps that
// decide whether it is the newest update for this copy.
#pragma once

#include "JTApp/JTVersion.h"
#include "JTXMLElement.h"

#include <QString>
#include <QUrl>
#include <optional>

struct JTUpdateEntry {
    std::optional<QString> title;
    std::optional<QString> description; // RSS
    std::optional<QString> summary;     // Atom
    std::optional<QString> content;     // Atom
    // The accepted link: an RSS "enclosure", or a "link" of either namespace.
    JTXMLElementPtr link;
    bool linkInUpdateNamespace = false;
    std::optional<int> jtuVersion; // Atom: the stored link's format version
    // Filled in when the entry ends.
    std::optional<JTVersion> version;
    QUrl url;
    QString critical; // attribute texts; null when absent
    QString sendAuthData;
    QString sha256; // the archive's SHA-256 in hex, when the feed gives one
};

namespace JTUpdateEntries {

// A URL attribute that parses; no value otherwise.
std::optional<QUrl> parsableURL(const QString &text);

// An update link for that bundle: "bundle" equal to it, a parsable "version"
// (both in the update namespace) and a parsable URL in urlAttribute (in the
// link's own namespace).
bool isUpdateLinkFor(const JTXMLElement &link, const QString &bundleID,
                     const QString &urlAttribute);

// The acceptance steps at the end of an entry holding a link: drops it for an
// excluded model, a newer system, a pre-release (when ignored) or a version
// not above the newest so far; otherwise it becomes the newest.
void acceptEntry(JTUpdateEntry entry, const QString &urlAttribute, bool ignoresPreRelease,
                 std::optional<JTUpdateEntry> &mostRecent);

} // namespace JTUpdateEntries
