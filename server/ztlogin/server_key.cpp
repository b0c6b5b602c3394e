#include "ztlogin/server_key.h"

#include <INIReader.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "common/no_destructor.h"

namespace {
// Never destroyed: the kernel link and push requests from database threads read it while the
// process exits.
zt::NoDestructor<std::string> g_server_key;
}  // namespace

std::string readServerKey(const std::string& ini_path, std::string& problem) {
    struct stat st {};
    if (::stat(ini_path.c_str(), &st) != 0) {
        problem = ini_path + " not found";
        return {};
    }
    INIReader reader(ini_path);
    if (reader.ParseError() < 0) {
        problem = ini_path + " cannot be read";
        return {};
    }
    const std::string key = reader.Get("security", "server_key", "");
    if (key.empty()) {
        problem = "no server_key in section [security] of " + ini_path;
        return {};
    }
    const bool hex =
        std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
    if (key.size() != 32 || !hex) {
        problem = "server_key in " + ini_path + " is not 32 hexadecimal digits";
        return {};
    }
    return key;
}

const std::string& serverKey() {
    return *g_server_key;
}

void setServerKey(std::string key) {
    *g_server_key = std::move(key);
}
