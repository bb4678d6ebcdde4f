// The interface of a mail-client plug-in: a Qt plug-in, installed as a file
// named "*.bundle", whose root object implements this.
#pragma once

#include "JTMail/JTMailClient.h"

#include <QtPlugin>
#include <memory>

class JTMailPlugin {
  public:
    virtual ~JTMailPlugin() = default;
    // The plug-in's client; null when it cannot work.
    virtual std::shared_ptr<JTMailClient> mailClient() = 0;
};

#define JTMailPlugin_iid "com.veltrane.JTMail.Plugin/1"
Q_DECLARE_INTERFACE(JTMailPlugin, JTMailPlugin_iid)
