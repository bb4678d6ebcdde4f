/*
 * Parses a property list with libplist and copies the string entries of its top-level dictionary
 * into a map, leaving out values of other types.
 */
#include "JTUPlist.h"

#include <QFile>
#include <cstdlib>
#include <plist/plist.h>

QVariantMap jtuPlistStrings(const QString &path) {
    QVariantMap info;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return info;
    // No more than 1 MiB is read, whatever the file's size.
    const QByteArray bytes = file.read(1 << 20);
    plist_t root = nullptr;
    plist_from_memory(bytes.constData(), uint32_t(bytes.size()), &root);
    if (!root) return info;
    if (plist_get_node_type(root) == PLIST_DICT) {
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(root, &it);
        for (;;) {
            char *key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(root, it, &key, &value);
            if (!key) break;
            if (value && plist_get_node_type(value) == PLIST_STRING) {
                uint64_t length = 0;
                const char *text = plist_get_string_ptr(value, &length);
                if (text)
                    info.insert(QString::fromUtf8(key), QString::fromUtf8(text, qsizetype(length)));
            }
            // The key is a copy to be freed here, while value and text belong to root and last
            // until plist_free().
            free(key);
        }
        free(it);
    }
    plist_free(root);
    return info;
}
