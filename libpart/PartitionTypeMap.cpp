/*
 * Translates between partition type names and what stands for them on disk or on screen: PC type
 * codes, GUIDs, display names, numeric tags and support classes. The constructor fills the tables
 * from a property list, gives tags to the types with display names and then records which names
 * the GPT and PC schemes know. Support classes registered later replace a type's entry, while the
 * name from the property list is kept aside as a fallback. Lookups only read these tables, and an
 * unknown input comes back as a null string, an empty optional, -1 or 0xFFFFFFFF.
 */
#include "libpart/PartitionTypeMap.h"

#include "JTApp/JTBundle.h"
#include "JTApp/JTLog.h"
#include "JTApp/utils/utils.h"
#include "libpart/PartitionMap.h"
#include "libpart/PartitionMapDetector.h"
#include "libpart/SupportClass.h"

#include <QFile>
#include <QVariantMap>

#include <plist/plist.h>

namespace {

// The keys of a dictionary node in the table's order, with their values.
QList<std::pair<QString, plist_t>> entriesOf(plist_t dict) {
    QList<std::pair<QString, plist_t>> out;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(dict, &it);
    for (;;) {
        char *key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(dict, it, &key, &value);
        // A null key marks the end. The key is a copy to free here; the value still belongs to the
        // dictionary and is valid only until the root is freed.
        if (!key) break;
        out.append({QString::fromUtf8(key), value});
        free(key);
    }
    free(it);
    return out;
}

QString stringOf(plist_t node) {
    // A null result means no string at all, which load() tests with isNull() to reject the entry.
    if (!node || plist_get_node_type(node) != PLIST_STRING) return {};
    uint64_t length = 0;
    const char *text = plist_get_string_ptr(node, &length);
    return text ? QString::fromUtf8(text, qsizetype(length)) : QString();
}

// A section of the table: null (with a log line) when it is not a dictionary.
plist_t sectionOf(plist_t root, const char *name) {
    plist_t section = plist_dict_get_item(root, name);
    if (!section) return nullptr;
    if (plist_get_node_type(section) != PLIST_DICT) {
        JTLog("partitionTypeInfo: section %s is not a dictionary", name);
        return nullptr;
    }
    return section;
}

// Up to two hexadecimal digits and nothing else, below 256.
bool parseHex(const QString &text, uint32_t *out, int maxDigits = 8) {
    // The digit limit is maxDigits, 8 unless the caller says otherwise, and *out is written only
    // on success. The sign test below is needed because Qt's conversion takes a leading plus.
    if (text.isEmpty() || text.size() > maxDigits) return false;
    bool ok = false;
    const uint64_t v = text.toULongLong(&ok, 16);
    if (!ok || text.startsWith(QLatin1Char('+')) || text.startsWith(QLatin1Char('-'))) return false;
    if (v > 0xFFFFFFFFull) return false;
    *out = uint32_t(v);
    return true;
}

// A PC type code key: hexadecimal, optionally with "0x".
bool parseHexKey(QString text, uint32_t *out) {
    text = text.trimmed();
    // Both "0x1F" and "1f" come out as 31.
    if (text.startsWith(QStringLiteral("0x"), Qt::CaseInsensitive)) text = text.mid(2);
    return parseHex(text, out);
}

} // namespace

PartitionTypeMap &PartitionTypeMap::sharedTableWithoutDetector() {
    static PartitionTypeMap *shared =
        new PartitionTypeMap(JTBundle::mainBundle().pathForResourceOfType(
            QStringLiteral("partitionTypeInfo"), QStringLiteral("plist")));
    return *shared;
}

PartitionTypeMap &PartitionTypeMap::sharedPartitionTypeMap() {
    PartitionTypeMap &table = sharedTableWithoutDetector();
    // The detector registers the support classes: it exists once the table does.
    PartitionMapDetector::sharedPartitionMapDetector();
    return table;
}

PartitionTypeMap::PartitionTypeMap(const QString &plistPath) {
    // Each code gets a name even without a property list: 7 becomes PC_07 and 175 becomes PC_af.
    // load() then overwrites those the list names.
    for (uint32_t code = 0; code < 256; code++)
        pcPartitionTypes_[code] = QStringLiteral("PC_%1").arg(code, 2, 16, QLatin1Char('0'));
    load(plistPath);
    for (auto it = partitionTypes_.constBegin(); it != partitionTypes_.constEnd(); ++it)
        giveTag(it.key());
    QSet<QString> gpt;
    for (const QString &name : guidPartitionTypes_) gpt.insert(name);
    schemeTypes_.insert(&GPTPartitionMapClass(), gpt);
    // Taken after load(), so a generated name that the list replaced is no longer known to the PC
    // scheme, though pcTypeCodeFromPartitionType() still reads it.
    QSet<QString> pc(pcPartitionTypes_.begin(), pcPartitionTypes_.end());
    pc.insert(QStringLiteral("PC_master_boot_record"));
    schemeTypes_.insert(&PCPartitionMapClass(), pc);
}

void PartitionTypeMap::load(const QString &plistPath) {
    // Without a readable list the object stays usable with the generated PC names alone.
    if (plistPath.isEmpty()) return;
    plist_t root = plist_from_file(QFile::encodeName(plistPath).constData());
    if (!root) return;
    if (plist_get_node_type(root) != PLIST_DICT) {
        JTLog("partitionTypeInfo: not a dictionary");
        plist_free(root);
        return;
    }
    if (plist_t names = sectionOf(root, "displayNames")) {
        for (const auto &[type, value] : entriesOf(names)) {
            const QString shown = stringOf(value);
            if (shown.isNull()) {
                JTLog("partitionTypeInfo: display name of %s is not a string", qPrintable(type));
                continue;
            }
            // The text serves as its own key and default, so a missing translation shows it
            // unchanged.
            const QString localised = JTBundle::mainBundle().localizedStringForKeyValueTable(
                shown, shown, QStringLiteral("PartitionType"));
            partitionTypes_[type] = Entry{localised, nullptr};
            // This copy outlives the entry above, which registering a support class overwrites.
            displayNames_.insert(type, localised);
        }
    }
    if (plist_t pc = sectionOf(root, "pcTypes")) {
        for (const auto &[key, value] : entriesOf(pc)) {
            uint32_t code = 0;
            const QString name = stringOf(value);
            // A code beyond the 256 names is as bad as one that is no number.
            if (!parseHexKey(key, &code) || code > 255 || name.isNull()) {
                JTLog("Bad hex in pcTypes: %s", qPrintable(key));
                continue;
            }
            pcPartitionTypes_[code] = name;
            // When two codes carry one name, the one read last is what the name turns back into.
            inversePCPartitionTypeMap_.insert(name, code);
        }
    }
    if (plist_t gpt = sectionOf(root, "gptTypes")) {
        for (const auto &[key, value] : entriesOf(gpt)) {
            auto guid = JTUUID::uuidFromString(key);
            const QString name = stringOf(value);
            if (!guid || name.isNull()) {
                JTLog("Bad GUID in gptTypes: %s", qPrintable(key));
                continue;
            }
            guidPartitionTypes_.insert(*guid, name);
            inverseGUIDPartitionTypeMap_.insert(name, *guid);
        }
    }
    if (plist_t apple = sectionOf(root, "appleTypes"))
        for (const auto &entry : entriesOf(apple)) applePartitionTypes_.insert(entry.first);
    if (plist_t chs = sectionOf(root, "pcCHSTypes")) {
        for (const auto &entry : entriesOf(chs)) {
            uint32_t code = 0;
            if (!parseHexKey(entry.first, &code) || code > 255) {
                JTLog("Bad hex in pcCHSTypes: %s", qPrintable(entry.first));
                continue;
            }
            pcCHSPartitionTypes_.insert(code);
        }
    }
    // Everything kept was copied into Qt types, so the tree can go.
    plist_free(root);
}

void PartitionTypeMap::giveTag(const QString &type) {
    // A type keeps its first tag however often it is registered again.
    if (inverseTagMap_.contains(type)) return;
    tagMap_.insert(nextTag_, type);
    inverseTagMap_.insert(type, nextTag_);
    nextTag_++;
}

void PartitionTypeMap::registerPartitionTypeDisplayName(const QString &type,
                                                        const QString &displayName) {
    partitionTypes_[type] = Entry{displayName, nullptr};
    giveTag(type);
}

void PartitionTypeMap::registerPartitionTypeSupportClass(const QString &type,
                                                         const SupportClass *supportClass) {
    // The entry's own name is left null: from now on names come from the class, or from
    // displayNames_ when the class has none.
    partitionTypes_[type] = Entry{QString(), supportClass};
    giveTag(type);
}

QString PartitionTypeMap::genericDisplayNameForPartitionType(const QString &type) const {
    auto it = partitionTypes_.constFind(type);
    if (it != partitionTypes_.constEnd()) {
        if (!it->supportClass) return it->displayName;
        if (auto name = it->supportClass->displayName()) return *name;
    }
    // Reached for a type without an entry or with a class that offers no name; null if the list
    // had none either.
    return displayNames_.value(type);
}

const SupportClass *
PartitionTypeMap::supportClassForPartitionTypeWithScheme(const QString &type,
                                                         const PartitionMapClass *scheme) const {
    if (!scheme || !scheme->isKnownType(type)) return nullptr;
    auto it = partitionTypes_.constFind(type);
    // Null also for a type that has only a display name.
    return it == partitionTypes_.constEnd() ? nullptr : it->supportClass;
}

QStringList PartitionTypeMap::knownPartitionTypes() const {
    return partitionTypes_.keys();
}

QStringList PartitionTypeMap::knownDisplayTypes() const {
    QStringList out;
    // A class with several display types adds them all, so the result doesn't line up with
    // knownPartitionTypes().
    for (auto it = partitionTypes_.constBegin(); it != partitionTypes_.constEnd(); ++it) {
        if (!it->supportClass) {
            out << it->displayName;
        } else if (auto several = it->supportClass->supportedDisplayTypes()) {
            out << *several;
        } else if (auto name = it->supportClass->displayName()) {
            out << *name;
        } else {
            out << displayNames_.value(it.key());
        }
    }
    return out;
}

QVariantList PartitionTypeMap::knownDisplayTypesWithExtraInfo() const {
    QVariantList out;
    for (auto it = partitionTypes_.constBegin(); it != partitionTypes_.constEnd(); ++it) {
        // Rows of one type share its tag and differ in the shown name only.
        auto row = [&](const QString &shown) {
            out << QVariantMap{{QStringLiteral("tag"), inverseTagMap_.value(it.key())},
                               {QStringLiteral("partType"), it.key()},
                               {QStringLiteral("displayName"), shown}};
        };
        if (!it->supportClass) {
            row(it->displayName);
        } else if (auto several = it->supportClass->supportedDisplayTypes()) {
            for (const QString &s : *several) row(s);
        } else {
            row(it->supportClass->displayName().value_or(displayNames_.value(it.key())));
        }
    }
    return out;
}

int64_t PartitionTypeMap::tagForPartitionTypeWithScheme(const QString &type,
                                                        const PartitionMapClass *scheme) const {
    if (!scheme || !scheme->isKnownType(type)) return -1;
    auto it = inverseTagMap_.constFind(type);
    // A type can be known to the scheme and still have no tag, such as a generated PC name without
    // a display name.
    return it == inverseTagMap_.constEnd() ? -1 : int64_t(*it);
}

QString PartitionTypeMap::partitionTypeForTag(uint32_t tag) const {
    return tagMap_.value(tag);
}

QString PartitionTypeMap::partitionTypeFromPCTypeCode(uint32_t code) const {
    return code < 256 ? pcPartitionTypes_[code] : QString();
}

QString PartitionTypeMap::partitionTypeFromGUID(const JTUUID &guid) const {
    return guidPartitionTypes_.value(guid);
}

std::optional<JTUUID> PartitionTypeMap::guidFromPartitionType(const QString &type) const {
    auto it = inverseGUIDPartitionTypeMap_.constFind(type);
    if (it != inverseGUIDPartitionTypeMap_.constEnd()) return *it;
    // An unnamed type may be given as GUID text; an empty result means it is neither.
    return JTUUID::uuidFromString(type);
}

// The forms are tried in turn: a listed name, PC_ with hex digits, decimal, bare hex, and 0x with
// hex. Decimal goes before hex, so "12" gives 12, "1F" gives 31 and "0x12" gives 18. "300" is too
// large as a decimal and too long as hex, so it ends in 0xFFFFFFFF.
uint32_t PartitionTypeMap::pcTypeCodeFromPartitionType(const QString &type) const {
    auto it = inversePCPartitionTypeMap_.constFind(type);
    if (it != inversePCPartitionTypeMap_.constEnd()) return *it;
    const QString t = type.trimmed();
    uint32_t code = 0;
    // The argument is evaluated before the body runs, so code already holds what parseHex()
    // stored.
    auto below256 = [&](bool ok) { return ok && code < 256; };
    if (t.startsWith(QStringLiteral("PC_")) && below256(parseHex(t.mid(3), &code, 2))) return code;
    bool ok = !t.isEmpty();
    for (QChar c : t) ok = ok && c.isDigit() && c.unicode() < 128;
    if (ok) {
        const qulonglong v = t.toULongLong(&ok);
        if (ok && v < 256) return uint32_t(v);
    }
    if (below256(parseHex(t, &code, 2))) return code;
    if (t.startsWith(QStringLiteral("0x")) && below256(parseHex(t.mid(2), &code, 2))) return code;
    return 0xFFFFFFFF;
}

bool PartitionTypeMap::pcTypeCodeIsCHS(uint32_t code) const {
    return pcCHSPartitionTypes_.contains(code);
}

bool PartitionTypeMap::partitionTypeUsesCHS(const QString &type) const {
    // An unreadable type yields 0xFFFFFFFF, which load() never puts in the set, so the answer is
    // false.
    return pcTypeCodeIsCHS(pcTypeCodeFromPartitionType(type));
}

bool PartitionTypeMap::isKnownTypeForScheme(const QString &type,
                                            const PartitionMapClass *scheme) const {
    // The nearest class with a set of its own decides; sets further up aren't merged in. A
    // subclass without a set takes its ancestor's.
    for (const JTClass *c = scheme; c; c = c->superclass()) {
        auto it = schemeTypes_.constFind(static_cast<const PartitionMapClass *>(c));
        if (it != schemeTypes_.constEnd()) return it->contains(type);
    }
    return false;
}
