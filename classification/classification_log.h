// The one road of this module's messages to the application's log.
#pragma once

#include <QString>

void classificationLog(const QString &message);
