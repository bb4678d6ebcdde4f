// Entry point of the test programs that need no widgets.
#include "JTTestMain.h"

#include "JTApp/JTApplication.h"

int main(int argc, char **argv) {
    return runAllTests<JTCoreApplication>(argc, argv);
}
