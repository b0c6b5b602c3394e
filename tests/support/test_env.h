// Settings of the private test database and paths of the built programs, from the environment
// that scripts/test sets up.
#pragma once

#include <optional>
#include <string>

namespace zt::test {

struct DbSettings {
    std::string host;
    unsigned port = 0;
    std::string user;
    std::string password;
    std::string socket;
};

// The private MariaDB, or nothing when the suite runs without one.
std::optional<DbSettings> dbSettings();

// Skips the current test when no database is set up, fails it when ZT_REQUIRE_DB is set.
// Returns the settings when the test may go on.
std::optional<DbSettings> requireDb();

// Absolute path of a built program (ztlogin, ztkernel, ...).
std::string binaryPath(const std::string& program);

// Root of the source tree.
std::string sourceDir();

}  // namespace zt::test

// Use at the top of a TEST body: stops it (skipped or failed) when there is no database.
#define ZT_REQUIRE_DB_OR_RETURN(var)                                        \
    auto var##_opt = ::zt::test::requireDb();                               \
    if (!var##_opt) {                                                       \
        if (::getenv("ZT_REQUIRE_DB")) FAIL() << "private database missing"; \
        GTEST_SKIP() << "no private database (run scripts/test)";           \
    }                                                                       \
    const ::zt::test::DbSettings& var = *var##_opt
