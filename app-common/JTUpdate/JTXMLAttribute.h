// One attribute of an element as the XML event parser reports it.
#pragma once

#include <QString>

class JTXMLAttribute {
  public:
    // A null namespace is "no namespace"; a null prefix means unprefixed.
    JTXMLAttribute(const QString &name, const QString &namespaceURI, const QString &prefix,
                   const QString &value)
        : name_(name), namespaceURI_(namespaceURI), prefix_(prefix), value_(value) {}
    static JTXMLAttribute attributeWithNameNamespaceURIPrefixValue(const QString &name,
                                                                   const QString &namespaceURI,
                                                                   const QString &prefix,
                                                                   const QString &value) {
        return JTXMLAttribute(name, namespaceURI, prefix, value);
    }

    const QString &name() const { return name_; }
    const QString &namespaceURI() const { return namespaceURI_; }
    const QString &prefix() const { return prefix_; }
    const QString &value() const { return value_; }
    const QString &stringValue() const { return value_; }
    bool isEqualToString(const QString &string) const { return value_ == string; }
    // "prefix:name", or the name when unprefixed.
    QString qualifiedName() const;
    // qualifiedName="value".
    QString description() const;

  private:
    QString name_;
    QString namespaceURI_;
    QString prefix_;
    QString value_;
};
