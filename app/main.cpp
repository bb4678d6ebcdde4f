#include "DiskServices/JTPowerManager.h"
#include "app/QVApplicationMain.h"

int main(int argc, char **argv) {
    // Only the program itself sleeps, restarts or shuts down the machine.
    JTPowerManager::setActionsReachMachine(true);
    return QVApplicationMain(argc, argv);
}
