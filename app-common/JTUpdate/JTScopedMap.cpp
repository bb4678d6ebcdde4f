/*
 * Looks keys up from the innermost scope outwards and prints the scopes in that same order.
 */
#include "JTScopedMap.h"

#include <QStringList>

QString JTScopedMap::objectForKey(const QString &key) const {
    for (qsizetype i = scopeList_.size() - 1; i >= 0; --i) {
        const auto it = scopeList_[i].constFind(key);
        // Tests for presence, not content, so a key bound to an empty string still hides an outer
        // binding.
        if (it != scopeList_[i].constEnd()) return *it;
    }
    return QString();
}

QString JTScopedMap::description() const {
    QString out;
    for (qsizetype i = scopeList_.size() - 1; i >= 0; --i) {
        QStringList pairs;
        for (auto it = scopeList_[i].constBegin(); it != scopeList_[i].constEnd(); ++it)
            pairs << it.key() + QLatin1String(" = ") + it.value();
        out += QStringLiteral("%1: {%2}\n").arg(i).arg(pairs.join(QLatin1String("; ")));
    }
    return out;
}
