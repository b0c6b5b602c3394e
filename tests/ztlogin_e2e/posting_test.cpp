// Posting when the post numbers cannot be read: the message is answered as not stored and goes
// neither to the store nor to the cache.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "db_config.h"
#include "scoped_global.h"
#include "temp_dir.h"
#include "test_env.h"
#include "web/app.h"
#include "ztlogin/src/api_message.h"
#include "ztlogin/src/mysql_login.h"
#include "ztlogin/src/mysql_message_group.h"
#include "ztlogin/src/mysql_message_user.h"
#include "ztlogin/src/run_mid_cache.h"

namespace {

// Parses the reply body as JSON, ignoring parse errors: a body that is not JSON gives a null
// value, whose fields read as 0 below and so fail the checks rather than throw.
Json::Value bodyOf(const web::HttpResponsePtr& response) {
    Json::Value v;
    std::istringstream in(response->body());
    std::string errors;
    Json::parseFromStream(Json::CharReaderBuilder(), in, &v, &errors);
    return v;
}

TEST(Posting, UnreadablePostNumbersGiveServerMidZeroAndNoCacheEntry) {
    ZT_REQUIRE_DB_OR_RETURN(db);
    const std::string tag = std::to_string(::getpid());
    web::orm::DbConfig c = zt::test::dbConfig(db, "road_posting_" + tag, "");
    auto admin = web::orm::DbClient::newMysqlClient(c);
    // A database named after this process, so parallel runs do not share it; the client below
    // reads from it, where no post numbers can be found.
    const std::string empty = "zt_road_empty_" + tag;
    admin->execSqlSync("CREATE DATABASE IF NOT EXISTS " + empty);
    c.dbname = empty;
    // Registered under c.name, the name the config file written below refers to.
    web::app().addDbClient(c.name, web::orm::DbClient::newMysqlClient(c));

    const zt::test::TempDir dir("zt-road-posting");
    dir.write("db.json", R"({"db_clients": [{"name": ")" + c.name + R"(", "rdbms": "mysql"}]})");
    const std::string config = dir / "db.json";

    Tmysql_message_user messages;
    messages.initFromJson(config);
    Trun_mid_cache cache;
    // postMessage runs with these two objects installed as the globals, so the cache checked below
    // is the one a stored message would reach.
    const zt::test::ScopedGlobal<Tmysql_message_user*> useMessages(g_mysql_message_user, &messages);
    const zt::test::ScopedGlobal<Trun_mid_cache*> useCache(g_run_mid_cache, &cache);

    api_message::PostedMessage m;
    m.action = 3;
    m.client_mid = 12;
    m.send_uid = 4001;
    m.recv_uid = 4002;
    m.content = "never stored";
    web::HttpResponsePtr reply;
    // The reply is asserted right after the call, so the callback must have run before postMessage
    // returns.
    api_message::postMessage(m, [&reply](const web::HttpResponsePtr& r) { reply = r; });
    ASSERT_TRUE(reply);
    const Json::Value body = bodyOf(reply);
    EXPECT_EQ(body["code"].asInt(), 200);
    // The code stays 200 while server_mid 0 marks the message as not stored; client_mid and action
    // are echoed so the client can match the answer.
    EXPECT_EQ(body["server_mid"].asUInt64(), 0u);
    EXPECT_EQ(body["client_mid"].asUInt(), 12u);
    EXPECT_EQ(body["action"].asInt(), 3);
    EXPECT_FALSE(cache.exist(4001));
    EXPECT_FALSE(cache.exist(4002));

    admin->execSqlSync("DROP DATABASE IF EXISTS " + empty);
}

}  // namespace
