// Ostrand: started at boot in place of the login window.
#include "Ostrand.h"

int main(int argc, char **argv) {
    return ostrand_main(argc, argv);
}
