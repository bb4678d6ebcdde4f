/*
 * Parses property lists with libplist and copies the resulting tree into Qt values. The entry
 * points for files, bytes and single XML elements each obtain a root node, convert it with the
 * recursive toVariant and free the tree at once, which works because the Qt values keep no
 * pointers into it. A failed parse leaves the root null, and toVariant turns that into no value.
 */
#include "JTApp/JTPropertyList.h"

#include "JTApp/utils/utils.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QVariantList>
#include <cstdlib>
#include <limits>

namespace {

// Seconds between 1970 and 2001, the epoch of property-list dates.
constexpr qint64 kAppleEpoch = 978307200;

// Containers leave out children that convert to nothing, so in an array the elements after such a
// child move down one index. The nodes still belong to the caller's tree; nothing here frees them.
std::optional<QVariant> toVariant(plist_t node) {
    if (!node) return std::nullopt;
    switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
        QVariantMap map;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            // Reset on every pass, because a key that is still null after the call marks the end
            // of the dictionary.
            char *key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            if (!key) break;
            if (std::optional<QVariant> v = toVariant(value))
                map.insert(QString::fromUtf8(key), *v);
            // The key is a copy that libplist allocates for the caller, whereas the value stays
            // part of the tree and must not be freed here.
            free(key);
        }
        free(it);
        return QVariant(map);
    }
    case PLIST_ARRAY: {
        QVariantList list;
        for (uint32_t i = 0; i < plist_array_get_size(node); ++i)
            if (std::optional<QVariant> v = toVariant(plist_array_get_item(node, i)))
                list.append(*v);
        return QVariant(list);
    }
    case PLIST_STRING: {
        uint64_t length = 0;
        const char *text = plist_get_string_ptr(node, &length);
        return QVariant(QString::fromUtf8(text ? text : "", qsizetype(length)));
    }
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return QVariant(b != 0);
    }
    case PLIST_UINT: {
        uint64_t u = 0;
        plist_get_uint_val(node, &u);
        // Numbers up to 9223372036854775807 fit qint64; a larger one would turn negative there, so
        // it stays unsigned.
        if (u > uint64_t(std::numeric_limits<qint64>::max())) return QVariant(quint64(u));
        return QVariant(qint64(u));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return QVariant(d);
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        // The 64-bit epoch constant keeps the sum and the product from overflowing int32_t. For
        // sec 1 and usec 500000 the result is 978307201 * 1000 + 500 = 978307201500 milliseconds
        // since 1970.
        return QVariant(
            QDateTime::fromMSecsSinceEpoch((kAppleEpoch + sec) * 1000 + usec / 1000, Qt::UTC));
    }
    case PLIST_DATA: {
        uint64_t length = 0;
        const char *bytes = plist_get_data_ptr(node, &length);
        return QVariant(QByteArray(bytes ? bytes : "", qsizetype(length)));
    }
    default:
        return std::nullopt;
    }
}

} // namespace

namespace JTPropertyList {

std::optional<QVariant> fromFile(const QString &path) {
    // Missing files are the caller's ordinary case: not worth a report.
    if (!QFileInfo(path).isFile()) return std::nullopt;
    plist_t root = plist_from_file(QFile::encodeName(path).constData());
    std::optional<QVariant> value = toVariant(root);
    if (root) plist_free(root);
    return value;
}

std::optional<QVariant> fromData(const QByteArray &data) {
    if (data.isEmpty()) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(data.constData(), uint32_t(data.size()), &root);
    std::optional<QVariant> value = toVariant(root);
    if (root) plist_free(root);
    return value;
}

QVariantMap dictionaryFromFile(const QString &path) {
    const std::optional<QVariant> value = fromFile(path);
    // A root of another type, such as an array, counts as no dictionary, so callers cannot tell it
    // from a missing file.
    return value && value->typeId() == QMetaType::QVariantMap ? value->toMap() : QVariantMap();
}

QVariantMap stringsFromFile(const QString &path) {
    QVariantMap strings;
    const QVariantMap all = dictionaryFromFile(path);
    for (auto it = all.cbegin(); it != all.cend(); ++it)
        if (it->typeId() == QMetaType::QString) strings.insert(it.key(), *it);
    return strings;
}

std::optional<QVariant> fromXMLElement(const QString &text) {
    const QByteArray element = text.trimmed().toUtf8();
    if (!element.startsWith('<')) return std::nullopt;
    // The parser expects a whole document, so the element is wrapped in the plist root it lacks.
    const QByteArray document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                "<plist version=\"1.0\">" +
                                element + "</plist>\n";
    plist_t root = nullptr;
    plist_from_xml(document.constData(), uint32_t(document.size()), &root);
    std::optional<QVariant> value = toVariant(root);
    if (root) plist_free(root);
    return value;
}

} // namespace JTPropertyList
