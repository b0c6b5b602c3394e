// Test entry that moves the run into a private pid namespace when it can (as root), so that a stop by
// name sees only this run's processes and everything left behind dies with the run.
#include <gtest/gtest.h>

#include "namespaces.h"

int main(int argc, char** argv) {
    zt::test::reenterInNamespaces(argc, argv, "ZT_PROCESS_TEST_PIDNS", false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
