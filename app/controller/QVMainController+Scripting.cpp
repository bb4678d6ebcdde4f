// The scripting interface: application keys, commands and their errors.
#include "app/controller/QVMainController.h"
