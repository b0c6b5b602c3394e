// Database clients named by the application's configuration.
#include <gtest/gtest.h>
#include <json/json.h>

#include "db_fixture.h"
#include "web/app.h"

namespace zt::test {
namespace {

// Loads one client entry through the application's JSON configuration, then checks that lookup
// needs the exact name and that the entry's settings reach the live connection.
TEST_F(OrmTest, ConfiguredClientsAreFoundByNameOnly) {
    Json::Value client;
    client["name"] = "mysql_client";
    client["rdbms"] = "mysql";
    client["host"] = settings_.host;
    client["port"] = settings_.port;
    client["dbname"] = dbname_;
    client["user"] = settings_.user;
    client["passwd"] = settings_.password;
    client["is_fast"] = false;
    client["connection_number"] = 2;
    client["client_encoding"] = "utf8";
    client["charset"] = "utf8mb4";
    client["timeout"] = 10;
    Json::Value config;
    config["db_clients"].append(client);
    web::app().loadConfigJson(config);

    // A name that differs from the configured one, even only by letter case or by being empty,
    // finds no client.
    EXPECT_EQ(web::app().getDbClient("no_such_client"), nullptr);
    EXPECT_EQ(web::app().getDbClient(""), nullptr);
    EXPECT_EQ(web::app().getDbClient("MYSQL_CLIENT"), nullptr);

    const auto db = web::app().getDbClient("mysql_client");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->connectionNumber(), 2u);
    // The bound bytes must come back unchanged, and the connection's character set must be the
    // configured charset.
    const auto r = db->execSqlSync("SELECT DATABASE() AS d, @@character_set_connection AS c, ? AS e",
                                   "\xF0\x9F\x98\x80");
    EXPECT_EQ(r[0]["d"].as<std::string>(), dbname_);
    EXPECT_EQ(r[0]["c"].as<std::string>(), "utf8mb4");
    EXPECT_EQ(r[0]["e"].as<std::string>(), "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace zt::test
