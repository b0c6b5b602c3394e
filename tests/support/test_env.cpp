/*
 * Reads the test database's settings and built programs' paths from the environment; requireDb
 * joins dbSettings with skipOrFail, so a missing database skips the test or, when ZT_REQUIRE_DB is
 * set, fails it.
 */
#include "test_env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zt::test {

namespace {
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}
}  // namespace

std::optional<DbSettings> dbSettings() {
    // Only the port decides whether a database exists; host and user then fall back to loopback
    // and root.
    if (env("ZT_DB_PORT").empty()) return std::nullopt;
    DbSettings s;
    s.host = env("ZT_DB_HOST").empty() ? "127.0.0.1" : env("ZT_DB_HOST");
    s.port = static_cast<unsigned>(std::strtoul(env("ZT_DB_PORT").c_str(), nullptr, 10));
    s.user = env("ZT_DB_USER").empty() ? "root" : env("ZT_DB_USER");
    s.password = env("ZT_DB_PASSWORD");
    s.socket = env("ZT_DB_SOCKET");
    return s;
}

void skipOrFail(const std::string& why) {
    if (std::getenv("ZT_REQUIRE_DB") != nullptr) FAIL() << why;
    GTEST_SKIP() << why;
}

std::optional<DbSettings> requireDb() {
    auto settings = dbSettings();
    if (!settings) skipOrFail("no private database (run scripts/test)");
    return settings;
}

std::string binaryPath(const std::string& program) {
    return std::string(ZT_BIN_DIR) + "/" + program;
}

std::string sourceDir() {
    return ZT_SOURCE_DIR;
}

}  // namespace zt::test
