/*
 * Fills the shared installation's database for the route tests. Users get fresh uids from the
 * installation, groups get the auto-increment gid of zelt_group, and each group's messages sit in
 * a table named after its gid that is created on demand. The readers return a user's data version
 * and the Brotli-decoded body of a compressed reply.
 */
#include "route_fixture.h"

#include <cstdlib>
#include <memory>

#include "packed_reply.h"
#include "ztlogin/src/fun_common.h"

namespace edit_test {

std::uint32_t RouteTest::addUser(const std::string& name) {
    const std::uint32_t uid = zt::test::Installation::freshUid();
    in().db()->execSqlSync("INSERT INTO zelt_user (uid, account, name) VALUES (?, ?, ?)", uid,
                           "edit-" + std::to_string(uid), name);
    return uid;
}

std::uint32_t RouteTest::addGroup(const std::string& name) {
    // The auto-increment id is narrowed to the 32-bit gid the routes take.
    return static_cast<std::uint32_t>(
        in().db()->execSqlSync("INSERT INTO zelt_group (name) VALUES (?)", name).insertId());
}

std::uint64_t RouteTest::addMessageTable(std::uint32_t gid, int messages) {
    const std::string table = "zelt_msg_group_" + std::to_string(gid);
    // IF NOT EXISTS lets a later call add more messages to the same table. Because mid
    // auto-increments, the last insert holds the highest mid.
    in().db()->execSqlSync("CREATE TABLE IF NOT EXISTS " + table +
                           " (mid BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, send_uid INT UNSIGNED NOT NULL, "
                           "content TEXT NOT NULL, send_time TIMESTAMP NOT NULL DEFAULT "
                           "CURRENT_TIMESTAMP, ref_mid BIGINT UNSIGNED DEFAULT NULL, PRIMARY KEY (mid))");
    // Stays 0 when messages is 0 or negative.
    std::uint64_t last = 0;
    for (int i = 0; i < messages; ++i)
        last = in().db()
                   ->execSqlSync("INSERT INTO " + table + " (send_uid, content) VALUES (1, ?)",
                                 "m" + std::to_string(i))
                   .insertId();
    return last;
}

void RouteTest::addMember(std::uint32_t gid, std::uint32_t uid, std::uint64_t firstmid,
                          const std::string& nickname) {
    in().db()->execSqlSync("INSERT INTO zelt_groupuser (gid, uid, firstmid, nickname) VALUES (?, ?, ?, ?)",
                           gid, uid, firstmid, nickname);
}

std::uint32_t RouteTest::version(std::uint32_t uid) {
    const auto r = in().db()->execSqlSync("SELECT ver FROM zelt_version WHERE uid = ?", uid);
    return r.empty() ? 0 : r[0]["ver"].as<std::uint32_t>();
}

std::string RouteTest::decodedBody(const zt::test::HttpAnswer& answer) {
    // Fails the test if the reply is not Brotli-encoded, before decoding is attempted.
    EXPECT_EQ(answer.header("content-encoding"), "br");
    return Tfun_common().decompressBrotli(answer.body);
}

}  // namespace edit_test
