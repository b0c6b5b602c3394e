// Answers to posted messages that must agree with the database: a message whose insert reached the
// database and whose answer was lost is looked for before the answer (or answered as neither stored
// nor not stored when the database cannot be asked), and a message the database refused is answered
// as not stored, with no post numbers, logged, and its numbers given back.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db_account.h"
#include "http_client.h"
#include "net.h"
#include "route_suite.h"
#include "tcp_relay.h"

namespace zt::test {
namespace {

Json::Value direct(std::uint32_t from, std::uint32_t to, const std::string& content) {
    Json::Value m;
    m["action"] = 6;
    m["client_mid"] = 77;
    m["send_uid"] = from;
    m["recv_uid"] = to;
    m["content"] = content;
    return m;
}

Json::Value toGroup(std::uint32_t gid, std::uint32_t from, const std::string& content) {
    Json::Value m = direct(from, 0, content);
    m["group_gid"] = gid;
    return m;
}

// ztlogin reaches the database through a relay that cuts a connection right after passing on the
// statement that carries a given text.
class LostAnswer : public RouteSuite {
  protected:
    static void SetUpTestSuite() {
        const auto settings = dbSettings();
        if (!settings) return;
        relay_ = std::make_unique<TcpRelay>(freePort(), static_cast<std::uint16_t>(settings->port));
        Installation::Options options;
        options.login_db_port = relay_->port();
        startInstallation(options);
    }
    static void TearDownTestSuite() {
        stopInstallation();
        relay_.reset();
    }
    void SetUp() override {
        RouteSuite::SetUp();
        ASSERT_TRUE(relay_ && relay_->listening());
    }
    static std::unique_ptr<TcpRelay> relay_;
};

std::unique_ptr<TcpRelay> LostAnswer::relay_;

TEST_F(LostAnswer, AMessageWhoseAnswerWasLostIsLookedForBeforeTheAnswer) {
    const struct {
        const char* name;
        bool group;
        bool databaseAway;  // the database cannot be reached when the row is looked for
        bool knowable;      // the answer can say whether it was stored
    } cases[] = {{"direct, database there", false, false, true},
                 {"direct, database away", false, true, false},
                 {"group, database there", true, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint32_t a = fresh(), b = fresh();
        const std::uint32_t gid = c.group ? in().makeGroup({a, b}, {}) : 0;
        // A sender with history: its post number is not the recipient's, so that the lookup of a
        // lost message by the two numbers tells them apart.
        if (!c.group) {
            const std::uint32_t other = fresh();
            for (int i = 0; i < 2; ++i)
                ASSERT_NE(
                    post("/api/v12/kernel/data", direct(a, other, "history")).json["server_mid"].asUInt64(),
                    0u);
        }
        const std::string content = std::string("lost answer ") + c.name + " " + std::to_string(a);
        const std::string table = c.group ? "zelt_msg_group_" + std::to_string(gid) : "zelt_msg_data_user";

        relay_->cutAfterForwarding(content, c.databaseAway);
        const HttpAnswer answer =
            post("/api/v12/kernel/data", c.group ? toGroup(gid, a, content) : direct(a, b, content));
        relay_->restore();
        EXPECT_TRUE(relay_->fired()) << in().logs();

        // The insert went through whatever the answer said: once, never twice. Where ztlogin did not
        // look, the database may run the statement of the cut connection only after the answer.
        const std::string select = "SELECT mid FROM " + table + " WHERE content = ?";
        EXPECT_TRUE(in().waitFor([&] { return !in().db()->execSqlSync(select, content).empty(); }, 30));
        const auto rows = in().db()->execSqlSync(select, content);
        ASSERT_EQ(rows.size(), 1u) << in().logs();
        const std::uint64_t mid = rows[0]["mid"].as<std::uint64_t>();
        if (c.knowable) {
            EXPECT_EQ(answer.status, 200) << answer.body;
            EXPECT_EQ(answer.json["code"].asInt(), 200) << answer.body;
            EXPECT_EQ(answer.json["server_mid"].asUInt64(), mid) << answer.body << in().logs();
            const auto posts = in().db()->execSqlSync(
                "SELECT send_post, recv_post FROM zelt_msg_data_user WHERE mid = ?", mid);
            EXPECT_EQ(answer.json["send_post"].asUInt(), posts[0]["send_post"].as<std::uint32_t>());
            EXPECT_EQ(answer.json["recv_post"].asUInt(), posts[0]["recv_post"].as<std::uint32_t>());
            EXPECT_EQ(posts[0]["send_post"].as<std::uint32_t>(), 3u);
            EXPECT_EQ(posts[0]["recv_post"].as<std::uint32_t>(), 1u);
            EXPECT_TRUE(in().waitFor(
                [&] { return count("SELECT COUNT(*) FROM zelt_msg_status_user WHERE mid = ?", mid) == 1; }));
        } else {
            // Neither "stored" nor the "not stored" of server_mid 0.
            EXPECT_EQ(answer.status, 500) << answer.body;
            EXPECT_EQ(answer.json["code"].asInt(), 500) << answer.body;
            EXPECT_EQ(answer.json["message"].asString(), "Database error") << answer.body;
            EXPECT_FALSE(answer.json.isMember("server_mid")) << answer.body;
            EXPECT_EQ(answer.json["client_mid"].asUInt(), 77u) << answer.body;
        }
    }
}

// A message sent by sdk/send takes the same road to the store.
TEST_F(LostAnswer, AnSdkMessageWhoseAnswerWasLostCountsAsSentOnceFound) {
    const std::uint32_t a = fresh(), b = fresh();
    const std::string content = "sdk-lost-answer-" + std::to_string(a);
    relay_->cutAfterForwarding(content, false);
    const HttpAnswer answer = request("GET", "/api/v12/sdk/send?recv=" + std::to_string(b) +
                                                 "&send=" + std::to_string(a) + "&msg=" + content);
    relay_->restore();
    EXPECT_TRUE(relay_->fired()) << in().logs();
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM zelt_msg_data_user WHERE content = ?", content), 1u);
}

// ztlogin logs in with an account whose right to insert messages the test takes away.
class RefusedStore : public RouteSuite {
  protected:
    static void SetUpTestSuite() {
        const auto settings = dbSettings();
        if (!settings) return;
        account_ = std::make_unique<DbAccount>(*settings, "zeltra_office");
        Installation::Options options;
        options.login_db_user = account_->user();
        options.login_db_password = account_->password();
        startInstallation(options);
    }
    static void TearDownTestSuite() {
        stopInstallation();
        account_.reset();
    }
    static std::unique_ptr<DbAccount> account_;
};

std::unique_ptr<DbAccount> RefusedStore::account_;

TEST_F(RefusedStore, ARefusedMessageIsAnsweredWithoutPostNumbersLoggedAndItsNumbersGoBack) {
    const std::uint32_t a = fresh(), b = fresh();
    const HttpAnswer first = post("/api/v12/kernel/data", direct(a, b, "first"));
    ASSERT_EQ(first.json["send_post"].asUInt(), 1u) << first.body;

    account_->take("INSERT", {"zelt_msg_data_user"});
    for (const std::uint32_t from : {a, b}) {
        const HttpAnswer refused = post("/api/v12/kernel/data", direct(from, from == a ? b : a, "refused"));
        EXPECT_EQ(refused.status, 200) << refused.body;
        EXPECT_EQ(refused.json["code"].asInt(), 200) << refused.body;
        EXPECT_EQ(refused.json["server_mid"].asUInt64(), 0u) << refused.body;
        EXPECT_EQ(refused.json["send_post"].asUInt(), 0u) << refused.body;
        EXPECT_EQ(refused.json["recv_post"].asUInt(), 0u) << refused.body;
    }
    account_->give("INSERT", {"zelt_msg_data_user"});
    EXPECT_EQ(countOf(in().loginLogs(), "message not stored"), 2u) << in().loginLogs();

    // The refused messages used up no number of either user.
    const HttpAnswer next = post("/api/v12/kernel/data", direct(a, b, "next"));
    EXPECT_NE(next.json["server_mid"].asUInt64(), 0u) << next.body;
    EXPECT_EQ(next.json["send_post"].asUInt(), 2u) << next.body;
    EXPECT_EQ(next.json["recv_post"].asUInt(), 2u) << next.body;
}

}  // namespace
}  // namespace zt::test
