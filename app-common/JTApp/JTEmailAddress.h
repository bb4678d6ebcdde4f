// A likely e-mail address of the logged-in user, for a default sender.
#pragma once

#include <QString>

// The first address found: the mail program's account list under the home
// folder (an account marked inactive is passed over), then the EMAIL
// variable when it holds an "@". A null string when neither has one.
QString JTEmailAddressForCurrentUser();

// The maker's secure web server, whose stored password would name the user.
extern const QString JTSecureWebServerHost;
