// A map of nested scopes, innermost last: namespace prefixes of open elements.
#pragma once

#include <QHash>
#include <QList>
#include <QString>

class JTScopedMap {
  public:
    JTScopedMap() { scopeList_.append(QHash<QString, QString>()); }
    static JTScopedMap scopedMap() { return JTScopedMap(); }

    // Bind and unbind in the innermost scope.
    void setObjectForKey(const QString &object, const QString &key) {
        scopeList_.last().insert(key, object);
    }
    void removeObjectForKey(const QString &key) { scopeList_.last().remove(key); }
    // Innermost scope first, outwards; a null string when no scope has it.
    QString objectForKey(const QString &key) const;

    void pushScope() { scopeList_.append(QHash<QString, QString>()); }
    // The outermost scope stays.
    void popScope() {
        if (scopeList_.size() > 1)
            scopeList_.removeLast();
        else
            scopeList_.first().clear();
    }
    void popAllScopes() {
        scopeList_.clear();
        scopeList_.append(QHash<QString, QString>());
    }
    qsizetype depth() const { return scopeList_.size(); }
    QString description() const;

  private:
    QList<QHash<QString, QString>> scopeList_;
};
