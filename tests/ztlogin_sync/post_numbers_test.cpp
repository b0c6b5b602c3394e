// A user's post numbers never go back: not after a cleared conversation, not after ztlogin starts
// again with an empty cache, and not when the user's other conversations keep their rows.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kernel_user.h"
#include "sync_env.h"

namespace zt::test::sync {
namespace {

class PostNumbers : public SyncSuite {
  protected:
    // Numbers handed out per user, so that none is seen twice.
    std::map<std::uint32_t, std::multiset<std::uint32_t>> given_;

    struct Post {
        std::uint64_t mid = 0;
        std::uint32_t send_post = 0, recv_post = 0;
    };

    Post send(std::uint32_t from, std::uint32_t to) {
        Json::Value m;
        m["send_uid"] = from;
        m["recv_uid"] = to;
        m["content"] = "from " + std::to_string(from) + " to " + std::to_string(to);
        const auto answer = in().postMessage(m);
        EXPECT_TRUE(answer && answer->json["server_mid"].asUInt64() != 0) << (answer ? answer->body : "none");
        if (!answer) return {};
        const Post p{answer->json["server_mid"].asUInt64(), answer->json["send_post"].asUInt(),
                     answer->json["recv_post"].asUInt()};
        given_[from].insert(p.send_post);
        given_[to].insert(p.recv_post);
        return p;
    }

    static HttpAnswer tryClear(std::uint32_t uid, std::uint32_t partner) {
        Json::Value body;
        body["uid"] = uid;
        body["flag_type"] = 0;
        body["flag_id"] = partner;
        return post("/api/v12/sync/clear", body);
    }
    static void clear(std::uint32_t uid, std::uint32_t partner) {
        ASSERT_EQ(tryClear(uid, partner).status, 200);
    }
    // A clear while a trigger (name, then what follows the name in CREATE TRIGGER) refuses one of
    // its statements: answered in the route's failure form.
    static void expectClearRefusedBy(std::uint32_t uid, std::uint32_t partner, const std::string& trigger,
                                     const std::string& definition) {
        in().db()->execSqlSync("CREATE TRIGGER " + trigger + " " + definition +
                               " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF");
        const HttpAnswer refused = tryClear(uid, partner);
        in().db()->execSqlSync("DROP TRIGGER " + trigger);
        EXPECT_EQ(refused.status, 500) << refused.body;
        const Json::Value body = parseJson(refused.body);
        EXPECT_EQ(body["code"].asInt(), 500) << refused.body;
        EXPECT_EQ(body["message"].asString(), "Database error");
        EXPECT_EQ(body["flag_id"].asUInt(), partner);
        EXPECT_EQ(refused.header("x-o-size"), std::to_string(refused.body.size()));
    }

    // The mids of the user's messages after the post number, as a device that holds up to it asks.
    static std::vector<std::uint64_t> syncedAfter(std::uint32_t uid, std::uint32_t local_postmid) {
        Json::Value body;
        body["flag_id"] = uid;
        body["local_postmid"] = local_postmid;
        body["server_postmid"] = 1000;
        const Packed r = postPacked("/api/v12/sync/user", body);
        EXPECT_TRUE(r.decoded) << r.answer.body;
        std::vector<std::uint64_t> mids;
        for (const auto& m : r.json["message_list"]) mids.push_back(m["server_mid"].asUInt64());
        return mids;
    }

    void expectNoNumberTwice() const {
        for (const auto& [uid, numbers] : given_) {
            const std::set<std::uint32_t> distinct(numbers.begin(), numbers.end());
            EXPECT_EQ(distinct.size(), numbers.size()) << "a number of user " << uid << " was given twice";
        }
    }
};

TEST_F(PostNumbers, AClearedConversationKeepsItsNumbersUsedAcrossARestart) {
    const std::uint32_t a = fresh(), b = fresh();
    KernelUser device(in().kernelPort(), b);
    ASSERT_NE(device.socketId(), 0u);
    send(a, b);
    send(a, b);
    clear(a, b);
    ASSERT_TRUE(in().restartLogin()) << in().logs();

    const Post next = send(a, b);
    EXPECT_EQ(next.send_post, 3u);
    EXPECT_EQ(next.recv_post, 3u);
    EXPECT_EQ(syncedAfter(a, 2), std::vector<std::uint64_t>{next.mid});
    EXPECT_EQ(syncedAfter(b, 2), std::vector<std::uint64_t>{next.mid});
    // The online device sees three different posts.
    std::vector<std::uint32_t> seen;
    for (int i = 0; i < 3; ++i) {
        const auto f = device.readCommand(cmd::data);
        ASSERT_TRUE(f) << in().logs();
        seen.push_back(readDelivered(*f).recv_post);
    }
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 2, 3}));
    expectNoNumberTwice();
}

// A talks to B and to C; the conversation with B is cleared, the one with C keeps its rows below
// A's highest number.
TEST_F(PostNumbers, AThirdConversationNeverHandsOutANumberTwice) {
    const std::uint32_t a = fresh(), b = fresh(), c = fresh();
    send(a, b);                    // a 1, b 1
    send(a, c);                    // a 2, c 1
    const Post last = send(b, a);  // b 2, a 3
    ASSERT_EQ(last.recv_post, 3u);
    clear(b, a);
    ASSERT_TRUE(in().restartLogin()) << in().logs();

    const Post toC = send(a, c);
    EXPECT_EQ(toC.send_post, 4u);
    EXPECT_EQ(toC.recv_post, 2u);
    const Post toB = send(a, b);
    EXPECT_EQ(toB.send_post, 5u);
    EXPECT_EQ(toB.recv_post, 3u);
    EXPECT_EQ(syncedAfter(a, 3), (std::vector<std::uint64_t>{toB.mid, toC.mid}));
    EXPECT_EQ(syncedAfter(b, 2), std::vector<std::uint64_t>{toB.mid});
    EXPECT_EQ(syncedAfter(c, 1), std::vector<std::uint64_t>{toC.mid});
    expectNoNumberTwice();
}

// A number handed out whose row is gone before the clear reads the rows (as a message stored
// and deleted while the clear ran): the cache still knows it, and the clear keeps it used.
TEST_F(PostNumbers, ANumberOnlyTheCacheKnowsStaysUsedAfterAClear) {
    const std::uint32_t a = fresh(), b = fresh();
    const Post first = send(a, b);
    in().db()->execSqlSync("DELETE FROM zelt_msg_data_user WHERE mid = ?", first.mid);
    clear(a, b);
    ASSERT_TRUE(in().restartLogin()) << in().logs();

    const Post next = send(a, b);
    EXPECT_EQ(next.send_post, 2u);
    EXPECT_EQ(next.recv_post, 2u);
    expectNoNumberTwice();
}

// The cache's numbers go into the marks before anything is deleted; when the database refuses
// them the clear deletes nothing and says so, and a later clear goes through.
TEST_F(PostNumbers, AClearWhoseMarksCannotBeRaisedDeletesNothing) {
    const std::uint32_t a = fresh(), b = fresh();
    const Post kept = send(a, b);
    const Post gone = send(a, b);
    const auto statusRows = [&] {
        return count("SELECT COUNT(*) FROM zelt_msg_status_user WHERE mid = ?", kept.mid);
    };
    ASSERT_TRUE(in().waitFor([&] { return statusRows() == 1; }));
    // Number 2 is left to the cache alone; the rows hold 1.
    in().db()->execSqlSync("DELETE FROM zelt_msg_data_user WHERE mid = ?", gone.mid);
    expectClearRefusedBy(a, b, "zt_refuse_mark_" + std::to_string(a),
                         "BEFORE INSERT ON zelt_msg_post_mark FOR EACH ROW IF NEW.uid IN (" +
                             std::to_string(a) + ", " + std::to_string(b) + ") AND NEW.max_post = 2");
    EXPECT_EQ(syncedAfter(a, 0), std::vector<std::uint64_t>{kept.mid});
    EXPECT_EQ(syncedAfter(b, 0), std::vector<std::uint64_t>{kept.mid});
    EXPECT_EQ(statusRows(), 1u);

    clear(a, b);
    EXPECT_TRUE(syncedAfter(a, 0).empty());
    ASSERT_TRUE(in().restartLogin()) << in().logs();
    const Post next = send(a, b);
    EXPECT_EQ(next.send_post, 3u);
    EXPECT_EQ(next.recv_post, 3u);
    expectNoNumberTwice();
}

// A delete the database refuses is answered as the failure it is, not as a cleared history; the
// client's next clear finishes it.
TEST_F(PostNumbers, AClearWhoseDeleteFailsSaysSo) {
    const std::uint32_t a = fresh(), b = fresh();
    const Post p = send(a, b);
    const auto rows = [&](const char* table) {
        return count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE mid = ?", p.mid);
    };
    ASSERT_TRUE(in().waitFor([&] { return rows("zelt_msg_status_user") == 1; }));
    expectClearRefusedBy(
        a, b, "zt_refuse_delete_" + std::to_string(a),
        "BEFORE DELETE ON zelt_msg_status_user FOR EACH ROW IF OLD.send_uid = " + std::to_string(a));
    // Refused in part, the clear took nothing: the message stays with its status row.
    EXPECT_EQ(rows("zelt_msg_data_user"), 1u);
    EXPECT_EQ(rows("zelt_msg_status_user"), 1u);

    clear(a, b);
    EXPECT_EQ(rows("zelt_msg_data_user"), 0u);
    EXPECT_EQ(rows("zelt_msg_status_user"), 0u);
    EXPECT_EQ(send(a, b).send_post, 2u);
    expectNoNumberTwice();
}

}  // namespace
}  // namespace zt::test::sync
