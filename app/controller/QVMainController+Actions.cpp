// Window actions: block hover, jump to a file, class colours and panels.
#include "app/controller/QVMainController.h"
