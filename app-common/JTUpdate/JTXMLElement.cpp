/*
 * Looks up attributes by namespace and local name, prints an element for messages, and takes apart
 * the chain of parents that each element keeps alive through a shared pointer.
 */
#include "JTXMLElement.h"

#include <QStringList>

JTXMLElement::~JTXMLElement() {
    // Unlink parents we hold the last reference to one by one, so a deep
    // document never frees its chain by recursion.
    JTXMLElementPtr next = std::move(parent_);
    while (next && next.use_count() == 1) next = std::move(next->parent_);
}

QString JTXMLElement::qualifiedName() const {
    return prefix_.isEmpty() ? name_ : prefix_ + QLatin1Char(':') + name_;
}

const JTXMLAttribute *JTXMLElement::attributeForNameNamespace(const QString &name,
                                                              const QString &namespaceURI) const {
    if (namespaceURI.isNull()) return nullptr;
    for (const JTXMLAttribute &a : attributes_) {
        if (!a.namespaceURI().isNull() && a.namespaceURI() == namespaceURI && a.name() == name)
            return &a;
    }
    return nullptr;
}

QString JTXMLElement::attributeValueForNameNamespace(const QString &name,
                                                     const QString &namespaceURI) const {
    const JTXMLAttribute *a = attributeForNameNamespace(name, namespaceURI);
    // A missing attribute gives a null string, which isNull tells apart from an attribute with an
    // empty value.
    return a ? a->value() : QString();
}

QString JTXMLElement::description() const {
    QStringList attrs;
    for (const JTXMLAttribute &a : attributes_) attrs << a.description();
    const QString list = QLatin1Char('(') + attrs.join(QLatin1String(", ")) + QLatin1Char(')');
    // Passing the strings to one arg call fills them in a single pass, so "%1" inside a value is
    // left alone.
    if (!prefix_.isEmpty())
        return QStringLiteral("<JTXMLElement %1:%2 %3>").arg(prefix_, name_, list);
    return QStringLiteral("<JTXMLElement %1 %2>").arg(name_, list);
}
