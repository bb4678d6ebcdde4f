// A mail-client plug-in whose client cannot be made.
#include "JTMail/JTMailPlugin.h"

#include <QObject>

class NullPlugin : public QObject, public JTMailPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID JTMailPlugin_iid)
    Q_INTERFACES(JTMailPlugin)
  public:
    std::shared_ptr<JTMailClient> mailClient() override { return nullptr; }
};

#include "NullPlugin.moc"
