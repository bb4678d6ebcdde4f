/*
 * Turns fetched feed data into the newest version and a record of how to get it. Each reader
 * clears both, then fills them if the feed offers something suitable. The XML formats go through a
 * scanner and recordFromEntry, while property lists are read key by key with the plist helpers.
 * False means an unreadable document; true with an empty record means a readable one that offers
 * nothing.
 */
#include "JTUpdater.h"

#include "JTMachineModelChecker.h"
#include "JTUpdateAtomScanner.h"
#include "JTUpdateRSSScanner.h"
#include "JTUpdaterPanels.h"

#include <limits>
#include <plist/plist.h>

using namespace JTUpdaterKeys;

JTUpdater::JTUpdater(const QString &bundleIdentifier, std::optional<JTVersion> currentVersion)
    : bundleIdentifier_(bundleIdentifier), currentVersion_(std::move(currentVersion)) {}

// The setting counts only for a final build or one of unknown version. Someone running a beta is
// offered further pre-releases even with the setting on.
bool JTUpdater::scannersIgnorePreRelease() const {
    const bool finalBuild =
        !currentVersion_ || currentVersion_->versionStatus() == JTVersion::Final;
    return finalBuild && ignoresPreReleaseSoftware_;
}

// The version and its record describe the same update, so they are cleared together.
void JTUpdater::clearLatest() {
    latestVersion_.reset();
    latestVersionInfo_.clear();
}

namespace {

// The record shared by both XML feed formats.
QVariantMap recordFromEntry(const JTUpdateEntry &entry, const std::optional<QString> &notes) {
    // Optional parts are inserted only when present, so a missing key means the feed did not say.
    // The two flags need exactly "yes"; "YES" or "true" leaves them out.
    QVariantMap record;
    record.insert(kJTUpdaterDownloadURL, entry.url);
    if (notes) record.insert(kJTUpdaterReleaseNotes, *notes);
    if (entry.title && !entry.title->isEmpty())
        record.insert(kJTUpdaterReleaseNotesTitle, *entry.title);
    if (entry.sendAuthData == QLatin1String("yes")) record.insert(kJTUpdaterSendAuthData, true);
    if (entry.critical == QLatin1String("yes")) record.insert(kJTUpdaterCriticalUpdate, true);
    if (!entry.sha256.isNull()) record.insert(kJTUpdaterDownloadSHA256, entry.sha256);
    return record;
}

} // namespace

bool JTUpdater::JTU_processRSS(const QByteArray &data) {
    clearLatest();
    JTUpdateRSSScanner scanner(data);
    scanner.setIgnoresPreReleaseSoftware(scannersIgnorePreRelease());
    // After a parse error the scanner may still hold an item from before it; returning here keeps
    // that item out of the record.
    if (!scanner.scanForUpdatesForBundleWithIdentifier(bundleIdentifier_)) return false;
    if (const auto &newest = scanner.mostRecentUpdate()) {
        latestVersionInfo_ = recordFromEntry(*newest, newest->description);
        latestVersion_ = newest->version;
    }
    return true;
}

bool JTUpdater::JTU_processAtom(const QByteArray &data) {
    clearLatest();
    JTUpdateAtomScanner scanner(data);
    scanner.setIgnoresPreReleaseSoftware(scannersIgnorePreRelease());
    if (!scanner.scanForUpdatesForBundleWithIdentifier(bundleIdentifier_)) return false;
    if (const auto &newest = scanner.mostRecentUpdate()) {
        // The content wins over the summary whenever the entry has one, even an empty one.
        latestVersionInfo_ =
            recordFromEntry(*newest, newest->content ? newest->content : newest->summary);
        latestVersion_ = newest->version;
    }
    return true;
}

namespace {

// Frees the whole tree through its root. Nodes taken from it by key or index belong to it and must
// not be freed separately.
struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// A string value; false for a value of another type.
bool stringOf(plist_t node, std::optional<QString> &out) {
    // A missing key is no error: the result is true and out stays unset, so callers tell absent
    // from wrongly typed.
    if (!node) return true;
    if (plist_get_node_type(node) != PLIST_STRING) return false;
    // plist_get_string_val aborts on a string holding a NUL byte; the
    // pointer form answers the whole length.
    uint64_t length = 0;
    const char *value = plist_get_string_ptr(node, &length);
    if (!value || length > uint64_t(std::numeric_limits<qsizetype>::max())) return false;
    // Copies the text, as the pointer belongs to the node and dies with the tree.
    out = QString::fromUtf8(value, qsizetype(length));
    return true;
}

// An array of strings; false for a value of another type.
bool stringsOf(plist_t node, std::optional<QStringList> &out) {
    if (!node) return true;
    if (plist_get_node_type(node) != PLIST_ARRAY) return false;
    QStringList list;
    const uint32_t count = plist_array_get_size(node);
    for (uint32_t i = 0; i < count; ++i) {
        std::optional<QString> item;
        // One element of another type fails the whole array, and out is left untouched.
        if (!stringOf(plist_array_get_item(node, i), item) || !item) return false;
        list << *item;
    }
    out = list;
    return true;
}

} // namespace

bool JTUpdater::JTU_processMacPADData(const QByteArray &data) {
    clearLatest();
    // The plist call takes a 32-bit length; a larger size would be cut by the cast below, so it is
    // refused first.
    if (data.isEmpty() || data.size() > std::numeric_limits<uint32_t>::max()) return false;
    plist_t parsed = nullptr;
    plist_from_memory(data.constData(), uint32_t(data.size()), &parsed);
    const PlistPtr root(parsed);
    // A failed parse leaves the pointer null, which ends here like a root that is no dictionary.
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return false;

    // A value of another type than the layout lists makes the document
    // malformed, like any other unreadable feed.
    std::optional<QString> productVersion, notesURL, notes, minimumSystem;
    std::optional<QStringList> downloadURLs, modelsExcluded;
    auto item = [&](const char *key) { return plist_dict_get_item(root.get(), key); };
    if (!stringOf(item("productVersion"), productVersion) ||
        !stringsOf(item("productDownloadURL"), downloadURLs) ||
        !stringOf(item("productReleaseNotesURL"), notesURL) ||
        !stringOf(item("productReleaseNotes"), notes) ||
        !stringsOf(item("modelsExcluded"), modelsExcluded) ||
        !stringOf(item("minimumSystemVersion"), minimumSystem))
        return false;

    // From here on the document is well formed, so a missing download address or missing notes
    // means "no update" and answers true with nothing recorded.
    if (!downloadURLs || downloadURLs->isEmpty()) return true;
    if (!notesURL && !notes) return true;
    if (modelsExcluded &&
        JTMachineModelChecker::isThisMachineInModelsDefaultingTo(*modelsExcluded, false))
        return true;
    if (minimumSystem) {
        const auto minimum = JTVersion::versionFromString(*minimumSystem);
        const auto system = JTVersion::OSXVersion();
        // A minimum or system version that cannot be read does not block the update; only a known
        // older system does.
        if (minimum && system && system->compare(*minimum) < 0) return true;
    }

    if (productVersion) latestVersion_ = JTVersion::versionFromString(*productVersion);
    // Only the first address of the list is used. Of the two kinds of notes the address is
    // preferred, and the inline text is stored only without it; the check above made sure one of
    // them exists.
    latestVersionInfo_.insert(kJTUpdaterDownloadURL, QUrl(downloadURLs->first()));
    if (notesURL)
        latestVersionInfo_.insert(kJTUpdaterReleaseNotesURL, QUrl(*notesURL));
    else
        latestVersionInfo_.insert(kJTUpdaterReleaseNotes, *notes);

    // Checked last, once the version is parsed: an unwanted pre-release takes back the record just
    // filled, and the result is still true.
    if (latestVersion_ && scannersIgnorePreRelease() &&
        latestVersion_->versionStatus() != JTVersion::Final)
        clearLatest();
    return true;
}
