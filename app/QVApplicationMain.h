// The application's entry: the log redirect, the helper, the controller and
// the main loop.
#pragma once

#include <QString>
#include <QVariantMap>

#include <functional>

class JTUserDefaults;

// Whether JTDisableLogRedirect is true in the information dictionary or in
// the defaults.
bool QVLogRedirectDisabled(const QVariantMap &info, const JTUserDefaults &defaults);

// Sends standard output and error to "Korvane.log" through `redirect`
// unless the redirect is disabled.
void QVRedirectLogsUnlessDisabled(const QVariantMap &info, const JTUserDefaults &defaults,
                                  const std::function<bool(const QString &)> &redirect);

int QVApplicationMain(int argc, char **argv);
