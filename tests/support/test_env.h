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

// A test that cannot run here: skipped, or failed when ZT_REQUIRE_DB says that everything the
// suite needs must be present (scripts/test sets it). Call from SetUp or a test body and return.
void skipOrFail(const std::string& why);

// The private MariaDB; without one the current test is skipped or failed (as skipOrFail) and
// nothing is returned, and the caller returns:
//     const auto db = zt::test::requireDb();
//     if (!db) return;
std::optional<DbSettings> requireDb();

// Absolute path of a built program (ztlogin, ztkernel, ...).
std::string binaryPath(const std::string& program);

// Root of the source tree.
std::string sourceDir();

}  // namespace zt::test

// At the top of a test body: the private database as `var`, or the test is skipped or failed and
// returns.
#define ZT_REQUIRE_DB_OR_RETURN(var)                \
    const auto var##_opt = ::zt::test::requireDb(); \
    if (!var##_opt) return;                         \
    const ::zt::test::DbSettings& var = *var##_opt
