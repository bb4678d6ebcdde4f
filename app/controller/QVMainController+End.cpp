// The end of a run: sound, mail, log lines, failure reports and the sleep or
// power-off the user chose.
#include "app/controller/QVMainController.h"
