// The road of a message in office mode: posted over HTTP, stored, relayed by the kernel, reported
// back as undelivered, delivered or read, with the real programs and the private database.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "installation.h"
#include "kernel_user.h"
#include "protocol/ptl_message_status.h"

namespace zt::test {
namespace {

// One office-mode installation is shared by every test in the suite, so rows in the database, the
// kernel's state and the recorded pushes carry over between tests. Each test keeps apart by using
// fresh uids.
class Road : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { install_ = std::make_unique<Installation>(0); }
    static void TearDownTestSuite() { install_.reset(); }
    void SetUp() override { install_->requireReady(); }

    static Installation& in() { return *install_; }
    // Logs the uid in on a new kernel connection. A socket id of 0 means the log-in got no answer;
    // that is recorded as a failure, but the user is still returned.
    static std::unique_ptr<KernelUser> user(std::uint32_t uid) {
        auto u = std::make_unique<KernelUser>(in().kernelPort(), uid);
        EXPECT_NE(u->socketId(), 0u) << "log-in of " << uid << " not answered";
        return u;
    }
    // Builds a direct-message body for the HTTP route. socket_id names the sender's posting
    // connection, which the tests expect to be left out of the relay; 0 names none.
    static Json::Value direct(std::uint32_t from, std::uint32_t to, std::uint32_t socket_id,
                              const std::string& content) {
        Json::Value m;
        m["action"] = 7;
        m["client_mid"] = 77;
        m["socket_id"] = socket_id;
        m["send_uid"] = from;
        m["recv_uid"] = to;
        m["ref_mid"] = "5";
        m["data_action"] = 262;  // the frame keeps the low byte: 6
        m["content"] = content;
        return m;
    }
    // A missing answer fails the test and yields a default HttpAnswer, so the later checks see an
    // empty answer instead of throwing.
    static HttpAnswer post(const Json::Value& body) {
        auto answer = in().postMessage(body);
        EXPECT_TRUE(answer.has_value());
        return answer.value_or(HttpAnswer{});
    }
    // Returns the first column of the first row as a count, or 0 when the query returns no rows.
    static std::uint64_t countRows(const std::string& sql, std::uint64_t key) {
        const auto r = in().db()->execSqlSync(sql, key);
        return r.empty() ? 0 : r[0][0].as<std::uint64_t>();
    }

    static std::unique_ptr<Installation> install_;
};

std::unique_ptr<Installation> Road::install_;

// a has two connections and b one. The message must reach b and a's other device but not the
// posting connection. It must be stored with sent status 0x02, and it gets no offline row because
// b is online.
TEST_F(Road, DirectMessageReachesRecipientAndSendersOtherConnectionsOnly) {
    const std::uint32_t a = Installation::freshUid(), b = Installation::freshUid();
    auto posting = user(a);
    auto otherDevice = user(a);
    auto recipient = user(b);

    const HttpAnswer answer = post(direct(a, b, posting->socketId(), "hello road"));
    ASSERT_EQ(answer.status, 200) << answer.body;
    const Json::Value& j = answer.json;
    EXPECT_EQ(j["code"].asInt(), 200);
    EXPECT_EQ(j["action"].asInt(), 7);
    EXPECT_EQ(j["client_mid"].asUInt(), 77u);
    EXPECT_EQ(j["send_uid"].asUInt(), a);
    EXPECT_EQ(j["recv_uid"].asUInt(), b);
    EXPECT_EQ(j["group_gid"].asUInt(), 0u);
    EXPECT_EQ(j["send_post"].asUInt(), 1u);
    EXPECT_EQ(j["recv_post"].asUInt(), 1u);
    const std::uint64_t mid = j["server_mid"].asUInt64();
    ASSERT_NE(mid, 0u);

    for (KernelUser* target : {recipient.get(), otherDevice.get()}) {
        const auto f = target->readCommand(cmd::data);
        ASSERT_TRUE(f) << in().logs();
        const Delivered d = readDelivered(*f);
        EXPECT_EQ(d.server_mid, mid);
        EXPECT_EQ(d.client_mid, 77u);
        EXPECT_EQ(d.send_uid, a);
        EXPECT_EQ(d.recv_uid, b);
        EXPECT_EQ(d.ref_mid, 5u);
        EXPECT_EQ(d.send_post, 1u);
        EXPECT_EQ(d.recv_post, 1u);
        EXPECT_EQ(d.content, "hello road");
    }
    EXPECT_TRUE(posting->neverGets(cmd::data, 500ms));

    const auto row = in().db()->execSqlSync(
        "SELECT send_uid, recv_uid, send_post, recv_post, content, ref_mid FROM zelt_msg_data_user WHERE mid "
        "= ?",
        mid);
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0]["send_post"].as<std::uint32_t>(), 1u);
    EXPECT_EQ(row[0]["content"].as<std::string>(), "hello road");
    EXPECT_EQ(row[0]["ref_mid"].as<std::uint64_t>(), 5u);
    // The sent-status row is there by the time the frame is delivered.
    const auto status = in().db()->execSqlSync(
        "SELECT status, send_uid, recv_uid FROM zelt_msg_status_user WHERE mid = ?", mid);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0]["status"].as<std::uint32_t>(), 0x02u);
    EXPECT_EQ(status[0]["recv_uid"].as<std::uint32_t>(), b);
    EXPECT_EQ(countRows("SELECT COUNT(*) FROM zelt_msg_offline_user WHERE mid = ?", mid), 0u);
}

TEST_F(Road, PostNumbersFollowTheStoreThenTheCache) {
    const std::uint32_t a = Installation::freshUid(), b = Installation::freshUid();
    // a's highest stored post number is 41, b has none.
    in().db()->execSqlSync(
        "INSERT INTO zelt_msg_data_user (send_uid, recv_uid, send_post, recv_post, content) VALUES (?, ?, "
        "41, 0, '')",
        a, Installation::freshUid());

    // Each row is from, to, and the expected send and receive post numbers. a continues from its
    // stored 41 with 42 and 43. b counts 1, 2, 3 across both directions. A self-message from a
    // takes one number for each side, 45 then 46.
    const struct {
        std::uint32_t from, to, send_post, recv_post;
    } cases[] = {{a, b, 42, 1}, {a, b, 43, 2}, {b, a, 3, 44}, {a, a, 45, 46}};
    // socket_id 0 means no kernel connection is needed; only the numbers in the HTTP answer are
    // checked.
    for (const auto& c : cases) {
        const HttpAnswer answer = post(direct(c.from, c.to, 0, "n"));
        EXPECT_NE(answer.json["server_mid"].asUInt64(), 0u);
        EXPECT_EQ(answer.json["send_post"].asUInt(), c.send_post) << c.from << " -> " << c.to;
        EXPECT_EQ(answer.json["recv_post"].asUInt(), c.recv_post) << c.from << " -> " << c.to;
    }
}

// A sender that posts its next message only after the last one was answered sees its messages reach
// the recipient in that order, however long each sent-status row takes.
TEST_F(Road, MessagesPostedOneAfterAnotherReachTheRecipientInThatOrder) {
    const std::uint32_t a = Installation::freshUid(), b = Installation::freshUid();
    auto recipient = user(b);
    // Every other sent-status row of this sender takes 100 ms: longer than the next post's whole road.
    const std::string trigger = "zt_slow_status_" + std::to_string(a);
    // The trigger is named after the sender so that runs sharing a database do not clash. The uid
    // is a number, so plain concatenation into the SQL is enough.
    in().db()->execSqlSync("CREATE TRIGGER " + trigger +
                           " BEFORE INSERT ON zelt_msg_status_user FOR EACH ROW BEGIN IF NEW.send_uid = " +
                           std::to_string(a) + " AND NEW.mid % 2 = 0 THEN DO SLEEP(0.1); END IF; END");
    // Drops the trigger when the test body leaves, including through a failed ASSERT, so later
    // inserts run at full speed.
    struct Drop {
        std::string name;
        ~Drop() { in().db()->execSqlSync("DROP TRIGGER IF EXISTS " + name); }
    } drop{trigger};
    std::vector<std::uint64_t> posted;
    // Each of the 30 posts starts only after the previous answer arrived, which is the ordering
    // the recipient must preserve.
    for (int i = 0; i < 30; ++i) {
        const HttpAnswer answer = post(direct(a, b, 0, "in order " + std::to_string(i)));
        ASSERT_EQ(answer.status, 200) << answer.body;
        posted.push_back(answer.json["server_mid"].asUInt64());
    }
    std::vector<std::uint64_t> got;
    // Stops at the first read that yields nothing, so a lost message shows up as a shorter list in
    // the comparison.
    while (got.size() < posted.size()) {
        const auto f = recipient->readCommand(cmd::data);
        if (!f) break;
        got.push_back(readDelivered(*f).server_mid);
    }
    EXPECT_EQ(got, posted) << in().logs();
}

// Only a is logged in. The first message carries pushtext, so it must produce an offline row and
// exactly one push request. The second message has no pushtext, so it gets an offline row but no
// push.
TEST_F(Road, OfflineRecipientGetsOfflineRowAndOnePushOnlyWhenThereIsPushText) {
    const std::uint32_t a = Installation::freshUid(), b = Installation::freshUid();
    auto sender = user(a);
    // Counts from the pushes already recorded, because the push double is shared with earlier
    // tests.
    const std::size_t pushesBefore = in().push().requests().size();

    Json::Value withText = direct(a, b, sender->socketId(), "are you there");
    withText["pushtext"] = "A: are you there";
    const std::uint64_t first = post(withText).json["server_mid"].asUInt64();
    ASSERT_NE(first, 0u);
    ASSERT_TRUE(in().waitFor([&] {
        return countRows("SELECT COUNT(*) FROM zelt_msg_offline_user WHERE mid = ?", first) == 1;
    })) << in().logs();
    const auto offline =
        in().db()->execSqlSync("SELECT send_uid, recv_uid FROM zelt_msg_offline_user WHERE mid = ?", first);
    EXPECT_EQ(offline[0]["send_uid"].as<std::uint32_t>(), a);
    EXPECT_EQ(offline[0]["recv_uid"].as<std::uint32_t>(), b);

    ASSERT_TRUE(in().push().waitForRequests(pushesBefore + 1, 10));
    const auto request = in().push().requests().at(pushesBefore);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/v12/push");
    Json::Value push;
    std::istringstream in_body(request.body);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in_body, &push, nullptr)) << request.body;
    EXPECT_EQ(push["sender_uid"].asUInt(), a);
    EXPECT_EQ(push["recv_uid"].asUInt(), b);
    EXPECT_EQ(push["push_text"].asString(), "A: are you there");
    EXPECT_TRUE(push["mute"].asBool());  // data_action 262 reaches the kernel as 6
    EXPECT_NEAR(push["timestamp"].asDouble(), static_cast<double>(std::time(nullptr)), 60);
    // The same literal that road_env.cpp writes as server_key into config/server.ini.
    EXPECT_EQ(push["version"].asString(), "0123456789abcdef0123456789abcdef");

    const std::uint64_t second =
        post(direct(a, b, sender->socketId(), "no text")).json["server_mid"].asUInt64();
    ASSERT_TRUE(in().waitFor(
        [&] { return countRows("SELECT COUNT(*) FROM zelt_msg_offline_user WHERE mid = ?", second) == 1; }));
    // A second with no further request shows that the message without pushtext triggered no push.
    EXPECT_FALSE(in().push().waitForRequests(pushesBefore + 2, 1.0));
}

TEST_F(Road, DeliveryAndReadReportsSetBothBitsAndReadReachesTheSender) {
    const std::uint32_t a = Installation::freshUid(), b = Installation::freshUid();
    auto sender = user(a);
    auto senderOther = user(a);
    auto recipient = user(b);
    const std::uint64_t mid = post(direct(a, b, sender->socketId(), "read me")).json["server_mid"].asUInt64();
    ASSERT_NE(mid, 0u);
    ASSERT_TRUE(recipient->readCommand(cmd::data));
    // Reads the status and whether delivered_time and read_time are set; a missing row gives (0,
    // false, false).
    const auto statusOf = [&] {
        const auto r = in().db()->execSqlSync(
            "SELECT status, delivered_time IS NOT NULL AS d, read_time IS NOT NULL AS r FROM "
            "zelt_msg_status_user "
            "WHERE mid = ?",
            mid);
        return r.empty() ? std::make_tuple(0u, false, false)
                         : std::make_tuple(r[0]["status"].as<std::uint32_t>(), r[0]["d"].as<bool>(),
                                           r[0]["r"].as<bool>());
    };

    // The delivered report adds 0x04 to the sent bit 0x02, giving 0x06 with only delivered_time
    // set.
    recipient->send(statusReport(CHAT_TYPE_USER, 0, b, MESSAGE_STATUS_DELIVERED, {{mid, a}}));
    ASSERT_TRUE(in().waitFor([&] { return std::get<0>(statusOf()) == 0x06u; })) << in().logs();
    EXPECT_EQ(statusOf(), std::make_tuple(0x06u, true, false));

    // A client may not revoke or delete through a report: those bits are ignored.
    recipient->send(
        statusReport(CHAT_TYPE_USER, 0, b, MESSAGE_STATUS_REVOKED | MESSAGE_STATUS_DELETED, {{mid, a}}));
    // A report claiming more pairs than it holds acts on those it holds.
    const Bytes read = statusReport(CHAT_TYPE_USER, 0, b, MESSAGE_STATUS_READ, {{mid, a}}, 3);
    // The read report adds 0x20, so the expected status becomes 0x06 | 0x20 = 0x26 with read_time
    // set. The revoke-and-delete report sent before it must have left the row unchanged.
    recipient->send(read);
    // Waiting for any change from 0x06 also covers the revoke-and-delete report, which was sent
    // first and must not have altered the status.
    ASSERT_TRUE(in().waitFor([&] { return std::get<0>(statusOf()) != 0x06u; }));
    EXPECT_EQ(statusOf(), std::make_tuple(0x26u, true, true));

    // Both of a's connections must receive the read report exactly as b sent it, byte for byte.
    for (KernelUser* c : {sender.get(), senderOther.get()}) {
        const auto f = c->readCommand(cmd::status_report);
        ASSERT_TRUE(f);
        EXPECT_EQ(*f, read);
    }
}

// a sends, b and c are online receivers, muted is online but muted, and away never logs in. Two
// rounds run the same checks, the first while the group is not yet cached.
TEST_F(Road, GroupMessageToUncachedGroupReachesActiveUnmutedMembers) {
    const std::uint32_t a = Installation::freshUid(), b = Installation::freshUid(),
                        c = Installation::freshUid(), muted = Installation::freshUid(),
                        away = Installation::freshUid();
    const std::uint32_t gid = in().makeGroup({a, b, c, muted, away}, {muted});
    auto sender = user(a);
    auto memberB = user(b);
    auto memberC = user(c);
    auto mutedMember = user(muted);

    Json::Value m = direct(a, 0, sender->socketId(), "to the group");
    m["group_gid"] = gid;
    for (int round = 0; round < 2; ++round) {
        const HttpAnswer answer = post(m);
        const std::uint64_t mid = answer.json["server_mid"].asUInt64();
        ASSERT_NE(mid, 0u) << answer.body;
        EXPECT_EQ(answer.json["group_gid"].asUInt(), gid);
        // Group messages carry no post numbers, so both are 0.
        EXPECT_EQ(answer.json["send_post"].asUInt(), 0u);
        EXPECT_EQ(answer.json["recv_post"].asUInt(), 0u);
        for (KernelUser* member : {memberB.get(), memberC.get()}) {
            const auto f = member->readCommand(cmd::data);
            ASSERT_TRUE(f) << "round " << round << "\n" << in().logs();
            EXPECT_EQ(readDelivered(*f).server_mid, mid);
            EXPECT_EQ(readDelivered(*f).group_gid, gid);
        }
        const auto stored = in().db()->execSqlSync(
            "SELECT content FROM zelt_msg_group_" + std::to_string(gid) + " WHERE mid = ?", mid);
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0]["content"].as<std::string>(), "to the group");
    }
    EXPECT_TRUE(mutedMember->neverGets(cmd::data, 500ms));
    EXPECT_TRUE(sender->neverGets(cmd::data, 100ms));

    // A member's read report lands in the group's status table.
    const std::uint64_t last =
        in().db()
            ->execSqlSync("SELECT MAX(mid) AS m FROM zelt_msg_group_" + std::to_string(gid))[0]["m"]
            .as<std::uint64_t>();
    // b reports the last stored message as read. The group's _status table must then hold a row
    // for b with status 32, which is 0x20, the same read bit as for direct messages.
    memberB->send(statusReport(CHAT_TYPE_GROUP, gid, b, MESSAGE_STATUS_READ, {{last, a}}));
    EXPECT_TRUE(in().waitFor([&] {
        return !in().db()
                    ->execSqlSync("SELECT status FROM zelt_msg_group_" + std::to_string(gid) +
                                      "_status WHERE mid = ? AND recv_uid = ? AND status = 32",
                                  last, b)
                    .empty();
    }));
}

// The membership rows exist but zelt_msg_group_<gid> does not, so storing fails. The HTTP answer
// is still 200 with code 200 but server_mid 0, and b must receive nothing within 800 ms.
TEST_F(Road, FailedStoreAnswersServerMidZeroAndDeliversNothing) {
    const std::uint32_t a = Installation::freshUid(), b = Installation::freshUid();
    auto sender = user(a);
    auto member = user(b);
    // A group whose tables were never created: the store fails.
    const auto gid = static_cast<std::uint32_t>(
        in().db()->execSqlSync("INSERT INTO zelt_group (name) VALUES ('tableless')").insertId());
    in().db()->execSqlSync("INSERT INTO zelt_groupuser (gid, uid) VALUES (?, ?), (?, ?)", gid, a, gid, b);
    Json::Value m = direct(a, 0, sender->socketId(), "lost");
    m["group_gid"] = gid;
    const HttpAnswer answer = post(m);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.json["code"].asInt(), 200);
    EXPECT_EQ(answer.json["server_mid"].asUInt64(), 0u);
    EXPECT_TRUE(member->neverGets(cmd::data, 800ms));
}

TEST_F(Road, InvalidBodyIsRefused) {
    // Also a body nested deeper than the JSON reader goes: no JSON to us, not a failure of ours.
    for (const std::string& body : {std::string("{not json"), std::string(100000, '[')}) {
        const auto answer = httpPost(in().httpPort(), "/api/v12/kernel/data", body);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 400);
        EXPECT_EQ(answer->body, "Invalid JSON");
        EXPECT_NE(answer->contentType.find("text/plain"), std::string::npos);
    }
}

// Kills the shared kernel, starts a new one on the same port, and waits for ztlogin to log its
// link in again before posting. The users log in only after the restart, because the old kernel's
// connections are gone.
TEST_F(Road, KernelRestartedInTheMiddleIsReconnectedAndRelaysTheNextMessage) {
    const std::uint32_t a = Installation::freshUid(), b = Installation::freshUid();
    in().stopKernel();
    in().startKernel();
    ASSERT_TRUE(in().waitLinkUp(20)) << in().logs();
    auto sender = user(a);
    auto recipient = user(b);
    const std::uint64_t mid =
        post(direct(a, b, sender->socketId(), "after restart")).json["server_mid"].asUInt64();
    ASSERT_NE(mid, 0u);
    const auto f = recipient->readCommand(cmd::data);
    ASSERT_TRUE(f) << in().logs();
    EXPECT_EQ(readDelivered(*f).server_mid, mid);
}

}  // namespace
}  // namespace zt::test
