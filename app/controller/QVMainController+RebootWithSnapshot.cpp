// Restart into a snapshot: preparing the startup volume and restarting.
#include "app/controller/QVMainController.h"
