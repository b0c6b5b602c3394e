/*
 * Re-runs the test binary under unshare in fresh pid and, optionally, network namespaces, once a
 * trial run of unshare shows that it works.
 */
#include "namespaces.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace zt::test {
namespace {

bool runs(const std::vector<const char*>& argv) {
    pid_t child = 0;
    std::vector<char*> args;
    for (const char* a : argv) args.push_back(const_cast<char*>(a));
    args.push_back(nullptr);
    // Looks the program up on PATH and counts only a normal exit with status 0 as success.
    if (posix_spawnp(&child, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
    int status = 0;
    if (waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool listingOnly(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        // A prefix match, so any argument beginning with --gtest_list_tests counts.
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return true;
    }
    return false;
}

}  // namespace

void reenterInNamespaces(int argc, char** argv, const char* marker, bool network) {
    if (std::getenv(marker) != nullptr || geteuid() != 0 || listingOnly(argc, argv)) return;
    std::vector<const char*> unshare = {"unshare", "--pid"};
    if (network) unshare.push_back("--net");
    unshare.insert(unshare.end(), {"--fork", "--mount-proc"});
    std::vector<const char*> probe = unshare;
    probe.push_back("true");
    // The trial runs first because once execvp succeeds, a failing unshare would end the run with
    // no tests.
    if (!runs(probe)) return;
    char self[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return;
    // Set before exec so that the child inherits it and returns at once instead of re-entering
    // again.
    setenv(marker, "1", 1);
    std::vector<char*> args;
    for (const char* a : unshare) args.push_back(const_cast<char*>(a));
    args.push_back(const_cast<char*>("--kill-child"));
    args.push_back(self);
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("unshare", args.data());
    unsetenv(marker);  // could not enter them; run here instead
}

}  // namespace zt::test
