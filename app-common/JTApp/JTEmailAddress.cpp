/*
 * Looks for an address in two places: Mail's account property list under the home folder, then the
 * EMAIL environment variable. JTEmailAddressForCurrentUser calls fromMailAccounts, which parses
 * the list with libplist, walks the accounts in order and returns the leading address of the first
 * one that passes its checks. A missing or unparsable file, or one of another shape, yields a null
 * string, which lets the caller go on to the variable.
 */
#include "JTApp/JTEmailAddress.h"

#include <QDir>
#include <QFile>
#include <memory>
#include <plist/plist.h>

const QString JTSecureWebServerHost = QStringLiteral("secure.veltrane.com");

namespace {

// plist_t is a plain pointer type, so the owner is a unique_ptr<void> with this deleter. Freeing
// the root frees the whole tree; nodes fetched from it are borrowed and must not be freed.
struct PlistDeleter {
    void operator()(plist_t p) const { plist_free(p); }
};

// libplist hands out an allocated copy of the text, which the caller frees. The QString has its
// own copy, so the result outlives the tree.
QString stringOf(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_STRING) return {};
    char *value = nullptr;
    plist_get_string_val(node, &value);
    const QString s = QString::fromUtf8(value ? value : "");
    free(value);
    return s;
}

// An "IsActive" that is a number or boolean and false.
bool isInactive(plist_t account) {
    plist_t active = plist_dict_get_item(account, "IsActive");
    // An account without the key counts as active.
    if (!active) return false;
    switch (plist_get_node_type(active)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(active, &b);
        return b == 0;
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(active, &v);
        return v == 0;
    }
    case PLIST_REAL: {
        double v = 0;
        plist_get_real_val(active, &v);
        return v == 0;
    }
    default:
        return false;
    }
}

QString fromMailAccounts() {
    QFile file(QDir::homePath() + QStringLiteral("/Library/Mail/V2/MailData/Accounts.plist"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    // The cap bounds memory use and keeps the size well within the uint32_t that the parser takes.
    const QByteArray bytes = file.read(64 * 1024 * 1024);
    plist_t root = nullptr;
    plist_from_memory(bytes.constData(), uint32_t(bytes.size()), &root);
    // root stays null when parsing fails, and unique_ptr then skips the deleter. Taking ownership
    // before the checks frees the tree on every return below.
    std::unique_ptr<void, PlistDeleter> owner(root);
    if (!root || plist_get_node_type(root) != PLIST_DICT) return {};
    plist_t accounts = plist_dict_get_item(root, "MailAccounts");
    if (!accounts || plist_get_node_type(accounts) != PLIST_ARRAY) return {};
    const uint32_t count = plist_array_get_size(accounts);
    for (uint32_t i = 0; i < count; ++i) {
        plist_t account = plist_array_get_item(accounts, i);
        if (plist_get_node_type(account) != PLIST_DICT || isInactive(account)) continue;
        plist_t addresses = plist_dict_get_item(account, "EmailAddresses");
        if (!addresses || plist_get_node_type(addresses) != PLIST_ARRAY ||
            plist_array_get_size(addresses) == 0)
            continue;
        plist_t first = plist_array_get_item(addresses, 0);
        // Only the first entry of an account is looked at; if it is not a string, the search moves
        // on to the next account.
        if (plist_get_node_type(first) != PLIST_STRING) continue;
        return stringOf(first);
    }
    return {};
}

} // namespace

QString JTEmailAddressForCurrentUser() {
    // No keychain, address book or directory service here: the account list
    // is the first source.
    const QString fromAccounts = fromMailAccounts();
    if (!fromAccounts.isEmpty()) return fromAccounts;
    const QString fromEnvironment = qEnvironmentVariable("EMAIL").trimmed();
    if (fromEnvironment.contains(QLatin1Char('@'))) return fromEnvironment;
    return {};
}
