// A Qt plug-in of another kind, named like a mail-client plug-in.
#include <QObject>
#include <QtPlugin>

class OtherInterface {
  public:
    virtual ~OtherInterface() = default;
    virtual int answer() = 0;
};
Q_DECLARE_INTERFACE(OtherInterface, "com.veltrane.Other/1")

class OtherPlugin : public QObject, public OtherInterface {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "com.veltrane.Other/1")
    Q_INTERFACES(OtherInterface)
  public:
    int answer() override { return 42; }
};

#include "OtherPlugin.moc"
