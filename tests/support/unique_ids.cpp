#include "unique_ids.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>

#include "db_config.h"
#include "test_env.h"

namespace zt::test {

namespace {

constexpr std::uint32_t kFirstId = 100'000'000u;
// Far more than any one test process takes (a few hundred).
constexpr std::uint32_t kBlockSize = 10'000u;
// Blocks up to 2 * 10^9; after that many claims the count starts again at the first block.
constexpr std::uint64_t kBlocks = 190'000u;

// A claim in the database every test process of every run shares; without one (the suite then skips
// what needs ids), a block from the time and the process id.
std::uint64_t claimBlock() {
    if (const auto settings = dbSettings()) {
        try {
            const auto admin = web::orm::DbClient::newMysqlClient(dbConfig(*settings, "ids", ""));
            admin->execSqlSync("CREATE DATABASE IF NOT EXISTS zt_test_ids");
            admin->execSqlSync(
                "CREATE TABLE IF NOT EXISTS zt_test_ids.id_block (n BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, "
                "pid INT NOT NULL, taken TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, PRIMARY KEY (n))");
            const auto r = admin->execSqlSync("INSERT INTO zt_test_ids.id_block (pid) VALUES (?)",
                                              static_cast<int>(::getpid()));
            return (static_cast<std::uint64_t>(r.insertId()) - 1) % kBlocks;
        } catch (const std::exception&) {
            // The tests that need the database fail on their own, with its message.
        }
    }
    return (static_cast<std::uint64_t>(std::time(nullptr)) * 32768u +
            static_cast<std::uint64_t>(::getpid())) %
           kBlocks;
}

}  // namespace

std::uint32_t uniqueId() {
    static std::once_flag once;
    static std::uint32_t first = 0;
    static std::atomic<std::uint32_t> taken{0};
    std::call_once(once, [] { first = kFirstId + static_cast<std::uint32_t>(claimBlock()) * kBlockSize; });
    const std::uint32_t n = taken++;
    // Past its block a process would take the next process's ids.
    if (n >= kBlockSize) throw std::length_error("a test process took more than its block of ids");
    return first + n;
}

}  // namespace zt::test
