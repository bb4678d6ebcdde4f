// "Korvane Helper": the privileged helper program of the application folder.
#include "JTApp/helper/helper.h"
#include "environment.h"
#include "hooks.h"

#include <unistd.h>

int main(int argc, char **argv) {
    helper_sanitise_environment(getuid());
    helper_install_hooks();
    return helper_main(argc, argv);
}
