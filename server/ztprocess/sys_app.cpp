/*
 * Prints the program's name and version when the first argument is one of nine version switches,
 * so the caller can end there.
 */
#include "ztprocess/sys_app.h"

#include <cstdio>
#include <cstring>

bool Tsys_app::CheckVersionArg(int argc, const char* const* argv) {
    if (argc < 2 || argv[1] == nullptr) return false;
    static const char* const switches[] = {"v",     "-v",      "--v",      "ver",      "-ver",
                                           "--ver", "version", "-version", "--version"};
    for (const char* candidate : switches) {
        // Exact, case-sensitive match: "-V" is not a switch.
        if (std::strcmp(argv[1], candidate) == 0) {
            std::printf("\n%s\nVersion: %s\n", name, version);
            std::printf("\n");
            return true;
        }
    }
    return false;
}
