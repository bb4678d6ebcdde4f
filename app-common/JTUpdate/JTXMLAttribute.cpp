/*
 * Builds an attribute's prefixed name and its printed form, where the value stays unescaped.
 */
#include "JTXMLAttribute.h"

QString JTXMLAttribute::qualifiedName() const {
    return prefix_.isEmpty() ? name_ : prefix_ + QLatin1Char(':') + name_;
}

QString JTXMLAttribute::description() const {
    return qualifiedName() + QLatin1String("=\"") + value_ + QLatin1Char('"');
}
