// An element as the XML event parser reports it: its namespace, attributes
// and the element that was open when it started.
#pragma once

#include "JTXMLAttribute.h"

#include <QList>
#include <QString>
#include <memory>

class JTXMLElement;
using JTXMLElementPtr = std::shared_ptr<JTXMLElement>;

class JTXMLElement {
  public:
    JTXMLElement(const QString &name, const QString &namespaceURI, const QString &prefix,
                 const QList<JTXMLAttribute> &attributes, JTXMLElementPtr parent)
        : name_(name), namespaceURI_(namespaceURI), prefix_(prefix), attributes_(attributes),
          parent_(std::move(parent)) {}
    // Frees a long chain of parents without recursing.
    ~JTXMLElement();
    JTXMLElement(const JTXMLElement &) = delete;
    JTXMLElement &operator=(const JTXMLElement &) = delete;

    static JTXMLElementPtr elementWithNameNamespaceURIPrefixAttributesParent(
        const QString &name, const QString &namespaceURI, const QString &prefix,
        const QList<JTXMLAttribute> &attributes, JTXMLElementPtr parent) {
        return std::make_shared<JTXMLElement>(name, namespaceURI, prefix, attributes,
                                              std::move(parent));
    }

    const QString &name() const { return name_; }
    const QString &namespaceURI() const { return namespaceURI_; }
    const QString &prefix() const { return prefix_; }
    const QList<JTXMLAttribute> &attributes() const { return attributes_; }
    const JTXMLElementPtr &parent() const { return parent_; }
    QString qualifiedName() const;

    // The first attribute of that local name in that namespace. No namespace
    // matches nothing, not even another attribute without one.
    const JTXMLAttribute *attributeForNameNamespace(const QString &name,
                                                    const QString &namespaceURI) const;
    // Its value, or a null string.
    QString attributeValueForNameNamespace(const QString &name, const QString &namespaceURI) const;
    // The same in the element's own namespace.
    const JTXMLAttribute *attributeForName(const QString &name) const {
        return attributeForNameNamespace(name, namespaceURI_);
    }
    QString attributeValueForName(const QString &name) const {
        return attributeValueForNameNamespace(name, namespaceURI_);
    }
    QString description() const;

  private:
    QString name_;
    QString namespaceURI_;
    QString prefix_;
    QList<JTXMLAttribute> attributes_;
    JTXMLElementPtr parent_;
};
