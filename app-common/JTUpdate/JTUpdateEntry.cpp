/*
 * Decides which feed links count as updates and which entry stays as the newest. The scanners call
 * isUpdateLinkFor while an entry is being read and acceptEntry once it closes. When a test fails,
 * acceptEntry returns without touching mostRecent, so the earlier choice stands.
 */
#include "JTUpdateEntry.h"

#include "JTMachineModelChecker.h"
#include "JTUpdateNamespaces.h"

using JTUpdateNamespaces::JTUpdateNamespace;

namespace JTUpdateEntries {

std::optional<QUrl> parsableURL(const QString &text) {
    if (text.isEmpty()) return std::nullopt;
    // Strict mode refuses malformed text, where Qt's tolerant mode would try to repair it.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.isEmpty()) return std::nullopt;
    return url;
}

bool isUpdateLinkFor(const JTXMLElement &link, const QString &bundleID,
                     const QString &urlAttribute) {
    const QString bundle =
        link.attributeValueForNameNamespace(QStringLiteral("bundle"), JTUpdateNamespace);
    if (bundle.isNull() || bundle != bundleID) return false;
    if (!JTVersion::versionFromString(
            link.attributeValueForNameNamespace(QStringLiteral("version"), JTUpdateNamespace)))
        return false;
    return parsableURL(link.attributeValueForName(urlAttribute)).has_value();
}

void acceptEntry(JTUpdateEntry entry, const QString &urlAttribute, bool ignoresPreRelease,
                 std::optional<JTUpdateEntry> &mostRecent) {
    // The link is dereferenced at once, so it must be set; both scanners check that before
    // calling.
    const JTXMLElement &link = *entry.link;
    auto attribute = [&](const char *name) {
        return link.attributeValueForNameNamespace(QString::fromLatin1(name), JTUpdateNamespace);
    };

    const QString models = attribute("modelsExcluded");
    // The attribute separates models with bars: "A|B" gives A and B.
    if (!models.isNull() && JTMachineModelChecker::isThisMachineInModelsDefaultingTo(
                                models.split(QLatin1Char('|')), false))
        return;
    const QString minimumSystem = attribute("minimumSystemVersion");
    if (!minimumSystem.isNull()) {
        const auto minimum = JTVersion::versionFromString(minimumSystem);
        const auto system = JTVersion::OSXVersion();
        // Both versions must be known to drop the entry: a minimum of 10.5 refuses system 10.4,
        // but an unreadable minimum lets it through.
        if (minimum && system && system->compare(*minimum) < 0) return;
    }

    entry.critical = attribute("critical");
    entry.sendAuthData = attribute("sendAuthData");
    entry.sha256 = attribute("sha256");
    entry.url = parsableURL(link.attributeValueForName(urlAttribute)).value_or(QUrl());
    entry.version = JTVersion::versionFromString(attribute("version"));
    if (!entry.version) return;

    // Tested before the entry is stored, so an ignored 2.1 beta cannot displace a final 2.0.
    if (ignoresPreRelease && entry.version->versionStatus() != JTVersion::Final) return;
    // Ties keep the earlier entry.
    if (mostRecent && mostRecent->version && entry.version->compare(*mostRecent->version) <= 0)
        return;
    mostRecent = std::move(entry);
}

} // namespace JTUpdateEntries
