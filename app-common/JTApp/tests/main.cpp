// Test entry point: the tests need the application object and its event loop
// on the main thread.
#include "JTApp/JTApplication.h"

#include <gtest/gtest.h>

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    JTCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
