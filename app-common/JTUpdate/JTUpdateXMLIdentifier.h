// Tells the kind of a fetched update feed from its root element.
#pragma once

#include "JTScopedMap.h"

#include <QByteArray>

class JTUpdateXMLIdentifier {
  public:
    enum Kind { Unknown = 0, PropertyList = 1, RSS2 = 2, RSS1 = 3, Atom = 4 };

    static JTUpdateXMLIdentifier identifier() { return JTUpdateXMLIdentifier(); }
    int kindOfData(const QByteArray &data);

  private:
    JTScopedMap namespaces_;
    int kind_ = Unknown;
};
