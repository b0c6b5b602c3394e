// Test entry that moves the run into a private pid namespace when it can (as root), so that a stop by
// name sees only this run's processes and everything left behind dies with the run.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr const char* marker = "ZT_PROCESS_TEST_PIDNS";

bool runs(const std::vector<const char*>& argv) {
    pid_t child = 0;
    std::vector<char*> args;
    for (const char* a : argv) args.push_back(const_cast<char*>(a));
    args.push_back(nullptr);
    if (posix_spawnp(&child, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
    int status = 0;
    if (waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool listingOnly(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return true;
    }
    return false;
}

void enterPidNamespace(int argc, char** argv) {
    if (std::getenv(marker) != nullptr || geteuid() != 0 || listingOnly(argc, argv)) return;
    const std::vector<const char*> probe = {"unshare", "--pid", "--fork", "--mount-proc", "true"};
    if (!runs(probe)) return;
    char self[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return;
    setenv(marker, "1", 1);
    std::vector<char*> args = {const_cast<char*>("unshare"),      const_cast<char*>("--pid"),
                               const_cast<char*>("--fork"),       const_cast<char*>("--mount-proc"),
                               const_cast<char*>("--kill-child"), self};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("unshare", args.data());
    unsetenv(marker);  // could not enter it; run here instead
}

}  // namespace

int main(int argc, char** argv) {
    enterPidNamespace(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
