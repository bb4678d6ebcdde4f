// "Korvane Helper": the privileged helper program of the application folder.
#include "JTApp/helper/helper.h"
#include "hooks.h"

int main(int argc, char **argv) {
    helper_install_hooks();
    return helper_main(argc, argv);
}
