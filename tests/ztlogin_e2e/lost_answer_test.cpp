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
#include "packed_reply.h"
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

Json::Value actionOn(std::uint64_t mid, std::uint32_t gid, std::uint32_t from, std::uint32_t to,
                     std::uint32_t send_post, std::uint32_t recv_post, std::uint32_t status,
                     const std::string& content) {
    Json::Value body;
    body["action"] = 31;
    body["user_uid"] = from;
    body["group_gid"] = gid;
    body["server_mid"] = static_cast<Json::UInt64>(mid);
    body["send_uid"] = from;
    body["recv_uid"] = to;
    body["send_post"] = send_post;
    body["recv_post"] = recv_post;
    body["sync_status"] = status;
    if (!content.empty()) body["content"] = content;
    return body;
}

// An action's status, text and history are one write: an answer lost inside it leaves nothing and
// is answered as a failure, which the client's retry then stores once; a COMMIT whose answer was lost
// is looked for and answered as done, so nobody retries what is stored.
TEST_F(LostAnswer, AnActionIsStoredWholeOrNotAtAllAndAnsweredAsItsRowsShow) {
    constexpr std::uint32_t kRevoked = 0x40, kEdited = 0x80;
    const struct {
        const char* name;
        bool group;
        std::uint32_t status;
        bool commitLost;  // else the first statement that carries the new text
    } cases[] = {{"direct edit, its text update lost", false, kEdited, false},
                 {"direct edit, its commit lost", false, kEdited, true},
                 {"direct revoke, its commit lost", false, kRevoked, true},
                 {"group edit, its history insert lost", true, kEdited, false},
                 {"group revoke, its commit lost", true, kRevoked, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint32_t a = fresh(), b = fresh();
        const std::uint32_t gid = c.group ? in().makeGroup({a, b}, {}) : 0;
        const HttpAnswer posted =
            post("/api/v12/kernel/data", c.group ? toGroup(gid, a, "original") : direct(a, b, "original"));
        const std::uint64_t mid = posted.json["server_mid"].asUInt64();
        ASSERT_NE(mid, 0u) << posted.body;
        const std::string statusTable = c.group ? "zelt_msg_group_" + std::to_string(gid) + "_status"
                                                : std::string("zelt_msg_status_user");
        // A direct action updates the status row that the posting writes; a group's is written anew.
        if (!c.group) {
            ASSERT_TRUE(in().waitFor(
                [&] { return count("SELECT COUNT(*) FROM " + statusTable + " WHERE mid = ?", mid) == 1; }));
        }
        const std::string text = c.status == kEdited ? std::string("edited ") + c.name : std::string();
        const Json::Value action =
            actionOn(mid, gid, a, c.group ? 0 : b, c.group ? 7 : posted.json["send_post"].asUInt(),
                     c.group ? 0 : posted.json["recv_post"].asUInt(), c.status, text);
        const auto historyRows = [&] {
            return c.group ? count(
                                 "SELECT COUNT(*) FROM zelt_msg_action_history WHERE flag_type = 1 AND "
                                 "flag_id = ?",
                                 gid)
                           : count(
                                 "SELECT COUNT(*) FROM zelt_msg_action_history WHERE flag_type = 0 AND "
                                 "flag_id IN "
                                 "(?, ?)",
                                 a, b);
        };
        const auto statusBits = [&] {
            return count("SELECT COALESCE(MAX(status), 0) FROM " + statusTable + " WHERE mid = ?", mid) &
                   c.status;
        };
        const std::uint64_t rowsWhenStored = c.group ? 1 : 2;

        relay_->cutAfterForwarding(c.commitLost ? std::string("COMMIT") : text, false);
        const HttpAnswer answer = post("/api/v12/kernel/message/action", action);
        relay_->restore();
        EXPECT_TRUE(relay_->fired()) << in().logs();
        if (c.commitLost) {
            EXPECT_EQ(answer.status, 200) << answer.body << in().loginLogs();
            EXPECT_EQ(answer.json["code"].asInt(), 200) << answer.body;
            EXPECT_EQ(historyRows(), rowsWhenStored);
            EXPECT_EQ(statusBits(), c.status);
        } else {
            EXPECT_EQ(answer.status, 500) << answer.body << in().loginLogs();
            EXPECT_EQ(answer.json["message"].asString(), "Database error") << answer.body;
            EXPECT_EQ(historyRows(), 0u);
            EXPECT_EQ(statusBits(), 0u);
            if (!c.group) {
                EXPECT_EQ(
                    count("SELECT COUNT(*) FROM zelt_msg_data_user WHERE mid = ? AND content = 'original'",
                          mid),
                    1u);
            }
            EXPECT_NE(in().loginLogs().find("mid " + std::to_string(mid)), std::string::npos)
                << in().loginLogs();
            // The client's retry stores it, once.
            const HttpAnswer retried = post("/api/v12/kernel/message/action", action);
            EXPECT_EQ(retried.status, 200) << retried.body;
            EXPECT_EQ(historyRows(), rowsWhenStored);
            EXPECT_EQ(statusBits(), c.status);
        }
        if (!c.group && !text.empty()) {
            EXPECT_EQ(
                count("SELECT COUNT(*) FROM zelt_msg_data_user WHERE mid = ? AND content = ?", mid, text),
                1u);
        }
    }
}

// The replacement of a text and its status bit are one write, answered once it is known.
TEST_F(LostAnswer, AnActionSyncIsAnsweredOnceBothUpdatesAreKnown) {
    for (const bool commitLost : {false, true}) {
        SCOPED_TRACE(commitLost ? "its commit lost" : "its text update lost");
        const std::uint32_t a = fresh(), b = fresh();
        const HttpAnswer posted = post("/api/v12/kernel/data", direct(a, b, "original"));
        const std::uint64_t mid = posted.json["server_mid"].asUInt64();
        ASSERT_NE(mid, 0u) << posted.body;
        ASSERT_TRUE(in().waitFor(
            [&] { return count("SELECT COUNT(*) FROM zelt_msg_status_user WHERE mid = ?", mid) == 1; }));
        const std::string text =
            std::string("replaced, ") + (commitLost ? "commit" : "update") + " " + std::to_string(a);
        Json::Value body;
        body["action"] = 5;
        body["group_gid"] = 0;
        body["send_uid"] = a;
        body["recv_uid"] = b;
        body["post_mid"] = posted.json["recv_post"].asUInt();
        body["status"] = 512;
        body["content"] = text;

        relay_->cutAfterForwarding(commitLost ? std::string("COMMIT") : text, false);
        const HttpAnswer answer = post("/api/v12/kernel/message/action/sync", body);
        // JSON, compressed: the route's own form, success or not.
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.header("content-encoding"), "br");
        const Json::Value reply = parseJson(unbrotli(answer.body).value_or(""));
        relay_->restore();
        EXPECT_TRUE(relay_->fired()) << in().logs();
        const std::uint64_t replaced = count(
            "SELECT COUNT(*) FROM zelt_msg_data_user d JOIN zelt_msg_status_user s ON s.mid = d.mid"
            " WHERE d.mid = ? AND d.content = ? AND (s.status & 512) != 0",
            mid, text);
        const std::uint64_t untouched = count(
            "SELECT COUNT(*) FROM zelt_msg_data_user d JOIN zelt_msg_status_user s ON s.mid = d.mid"
            " WHERE d.mid = ? AND d.content = 'original' AND (s.status & 512) = 0",
            mid);
        if (commitLost) {
            EXPECT_EQ(reply["code"].asInt(), 200) << in().loginLogs();
            EXPECT_EQ(replaced, 1u);
        } else {
            EXPECT_EQ(reply["code"].asInt(), 500) << in().loginLogs();
            EXPECT_EQ(reply["message"].asString(), "Database error");
            EXPECT_EQ(untouched, 1u);
        }
        EXPECT_EQ(reply["action"].asInt(), 5);
    }
}

Json::Value registration(const std::string& account) {
    Json::Value body;
    body["account"] = account;
    body["nickname"] = "nick " + account;
    body["password"] = "pw";
    body["deptid"] = 0;
    body["action"] = 7;
    return body;
}

// The account and its department row are one write (with its limits and the directory version);
// after a lost answer the account's row decides.
TEST_F(LostAnswer, ARegistrationIsStoredWholeOrNotAtAll) {
    in().db()->execSqlSync("REPLACE INTO zelt_config (ini_key, value_bool) VALUES ('regswitch', 1)");
    enum class Lost { insert, commit, commitAndDatabase };
    const struct {
        const char* name;
        Lost lost;
    } cases[] = {{"the account's insert lost", Lost::insert},
                 {"its commit lost", Lost::commit},
                 {"its commit lost, the database away since", Lost::commitAndDatabase}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string account =
            "lost-" + std::to_string(static_cast<int>(c.lost)) + "-" + std::to_string(fresh());
        const auto rows = [&] {
            return count(
                "SELECT COUNT(*) FROM zelt_user u JOIN zelt_deptuser d ON d.uid = u.uid WHERE u.account = ?",
                account);
        };
        // The nickname travels only in the account's insert.
        relay_->cutAfterForwarding(c.lost == Lost::insert ? "nick " + account : std::string("COMMIT"),
                                   c.lost == Lost::commitAndDatabase);
        const HttpAnswer answer = post("/api/v12/register/new", registration(account));
        relay_->restore();
        EXPECT_TRUE(relay_->fired()) << in().logs();
        PackedReply reply = expectPacked(answer, {.encoding = "", .sized = false});
        switch (c.lost) {
            case Lost::commit:
                EXPECT_EQ(reply.json["result"].asInt(), 1) << reply.plain << in().loginLogs();
                EXPECT_EQ(rows(), 1u);
                continue;
            case Lost::commitAndDatabase:
                // Neither "registered" nor "not stored" can be said; the account stays where it is.
                EXPECT_EQ(reply.json["code"].asInt(), 500) << reply.plain << in().loginLogs();
                EXPECT_EQ(reply.json["message"].asString(), "Database error") << reply.plain;
                EXPECT_FALSE(reply.json.isMember("result")) << reply.plain;
                EXPECT_EQ(reply.json["account"].asString(), account) << reply.plain;
                EXPECT_EQ(rows(), 1u);
                continue;
            case Lost::insert:
                break;
        }
        EXPECT_EQ(reply.json["result"].asInt(), 0) << reply.plain << in().loginLogs();
        EXPECT_EQ(count("SELECT COUNT(*) FROM zelt_user WHERE account = ?", account), 0u);
        EXPECT_NE(in().loginLogs().find("registration not stored (account " + account), std::string::npos)
            << in().loginLogs();
        // Nothing was stored, so the retry registers it.
        reply = expectPacked(post("/api/v12/register/new", registration(account)),
                             {.encoding = "", .sized = false});
        EXPECT_EQ(reply.json["result"].asInt(), 1) << reply.plain;
        EXPECT_EQ(rows(), 1u);
    }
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

// A write refused after the account's insert takes the account back with it.
TEST_F(RefusedStore, ARegistrationWhoseDepartmentRowIsRefusedStoresNothing) {
    in().db()->execSqlSync("REPLACE INTO zelt_config (ini_key, value_bool) VALUES ('regswitch', 1)");
    const std::string account = "refused-dept-" + std::to_string(fresh());
    account_->take("INSERT", {"zelt_deptuser"});
    PackedReply reply =
        expectPacked(post("/api/v12/register/new", registration(account)), {.encoding = "", .sized = false});
    account_->give("INSERT", {"zelt_deptuser"});
    EXPECT_EQ(reply.json["result"].asInt(), 0) << reply.plain << in().loginLogs();
    EXPECT_EQ(count("SELECT COUNT(*) FROM zelt_user WHERE account = ?", account), 0u);
    EXPECT_NE(in().loginLogs().find("registration not stored (account " + account), std::string::npos)
        << in().loginLogs();

    reply =
        expectPacked(post("/api/v12/register/new", registration(account)), {.encoding = "", .sized = false});
    EXPECT_EQ(reply.json["result"].asInt(), 1) << reply.plain;
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM zelt_user u JOIN zelt_deptuser d ON d.uid = u.uid WHERE u.account = ?",
              account),
        1u);
}

// Names longer than their columns are refused before anything is written.
TEST_F(RefusedStore, ARegistrationWithANameLongerThanItsColumnIsRefused) {
    in().db()->execSqlSync("REPLACE INTO zelt_config (ini_key, value_bool) VALUES ('regswitch', 1)");
    const std::string tag = std::to_string(fresh());
    // Characters, not bytes: 64 of three bytes each fit the account column.
    std::string wide;
    for (int i = 0; i < 64 - static_cast<int>(tag.size()); ++i) wide += "名";
    const struct {
        const char* name;
        std::string account, nickname;
        bool refused;
    } cases[] = {{"an account of 65 characters", std::string(65 - tag.size(), 'a') + tag, "n", true},
                 {"a nickname of 129 characters", "long-nick-" + tag, std::string(129, 'n'), true},
                 {"an account of 64 wide characters", wide + tag, "n", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value body = registration(c.account);
        body["nickname"] = c.nickname;
        const HttpAnswer answer = post("/api/v12/register/new", body);
        if (c.refused) {
            EXPECT_EQ(answer.status, 400) << answer.body;
            EXPECT_NE(answer.body.find("longer than"), std::string::npos) << answer.body;
        } else {
            EXPECT_EQ(expectPacked(answer, {.encoding = "", .sized = false}).json["result"].asInt(), 1);
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM zelt_user WHERE account = ?", c.account), c.refused ? 0u : 1u);
    }
}

}  // namespace
}  // namespace zt::test
