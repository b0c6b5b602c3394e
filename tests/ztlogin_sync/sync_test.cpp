// History sync with the real ztlogin and the private database: direct and group history windows,
// action history, file mode, clearing and the group bookmark.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <future>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "held_locks.h"
#include "sync_env.h"

namespace zt::test::sync {
namespace {

class Sync : public SyncSuite {
  protected:
    static Json::Value userSync(std::uint32_t uid, std::uint32_t local, std::uint32_t server,
                                std::uint64_t local_hid = 0) {
        Json::Value b;
        b["action"] = 9;
        b["flag_id"] = uid;
        b["local_postmid"] = local;
        b["server_postmid"] = server;
        b["local_hid"] = static_cast<Json::UInt64>(local_hid);
        return b;
    }
    static Json::Value groupSync(std::uint32_t gid, std::uint32_t member, std::uint64_t local,
                                 std::uint64_t local_hid = 0) {
        Json::Value b;
        b["action"] = 4;
        b["flag_id"] = gid;
        b["recv_uid"] = member;
        b["local_postmid"] = static_cast<Json::UInt64>(local);
        b["local_hid"] = static_cast<Json::UInt64>(local_hid);
        return b;
    }
    static std::vector<std::uint64_t> field(const Json::Value& list, const char* name) {
        std::vector<std::uint64_t> out;
        for (const auto& row : list) out.push_back(row[name].asUInt64());
        return out;
    }
    static std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t downTo) {
        std::vector<std::uint64_t> out;
        for (std::uint64_t v = from; v >= downTo && v != 0; --v) out.push_back(v);
        return out;
    }
    static void setFirstmid(std::uint32_t gid, std::uint32_t uid, std::uint64_t firstmid) {
        in().db()->execSqlSync("UPDATE zelt_groupuser SET firstmid = ? WHERE gid = ? AND uid = ?", firstmid,
                               gid, uid);
    }
};

TEST_F(Sync, UserSyncReturnsTheUsersOwnPostWindowNewestFirst) {
    const std::uint32_t u = fresh(), p = fresh(), q = fresh();
    // u's sequence: odd posts sent to p, even ones received from q, then 21 sent to himself (22).
    for (std::uint32_t post = 1; post <= 20; ++post) {
        if (post % 2 == 1)
            insertDirect(u, p, post, 100 + post, "to p " + std::to_string(post), post);
        else
            insertDirect(q, u, 200 + post, post, "from q " + std::to_string(post));
    }
    insertDirect(u, u, 21, 22, "self");
    insertDirect(p, q, 12, 13, "not u's");

    const struct {
        std::uint32_t local, server;
        std::vector<std::uint64_t> posts;
    } cases[] = {
        {10, 15, range(15, 11)}, {0, 3, range(3, 1)}, {10, 0, {}}, {15, 15, {}}, {15, 10, {}},
        {20, 30, {21}},  // the self message counts as sent
    };
    for (const auto& c : cases) {
        const Packed r = postPacked("/api/v12/sync/user", userSync(u, c.local, c.server));
        ASSERT_TRUE(r.decoded) << r.answer.status << " " << r.answer.body;
        EXPECT_EQ(field(r.json["message_list"], "post_mid"), c.posts) << c.local << ".." << c.server;
    }

    const Packed r = postPacked("/api/v12/sync/user", userSync(u, 10, 11));
    ASSERT_TRUE(r.decoded);
    EXPECT_EQ(r.answer.header("content-type"), "application/octet-stream");
    EXPECT_EQ(r.answer.header("content-encoding"), "");  // the device decompresses the body itself
    EXPECT_EQ(r.plain, compactJson(r.json) + "\n");
    EXPECT_EQ(r.json["code"].asInt(), 200);
    EXPECT_EQ(r.json["action"].asInt(), 9);
    EXPECT_EQ(r.json["flag_type"].asInt(), 0);
    EXPECT_EQ(r.json["flag_id"].asUInt(), u);
    EXPECT_FALSE(r.json.isMember("file_mode"));
    ASSERT_EQ(r.json["message_list"].size(), 1u);
    const Json::Value& m = r.json["message_list"][0];
    EXPECT_NE(m["server_mid"].asUInt64(), 0u);
    EXPECT_EQ(m["send_uid"].asUInt(), u);
    EXPECT_EQ(m["recv_uid"].asUInt(), p);
    EXPECT_EQ(m["content"].asString(), "to p 11");
    EXPECT_EQ(m["send_time"].asUInt(), 1700000000u);
    EXPECT_EQ(m["ref_mid"].asUInt64(), 11u);
}

TEST_F(Sync, UserSyncActionHistoryIsTheUsersRowsAfterLocalHid) {
    const std::uint32_t u = fresh(), other = fresh();
    const std::uint64_t h1 = insertAction(0, u, 0, 3, 0x40, "");
    insertAction(0, other, 0, 4, 0x40, "");
    insertAction(1, u, 0, 5, 0x40, "");  // a group whose id happens to equal u
    const std::uint64_t h2 = insertAction(0, u, 0, 7, 0x80, "edited 😀");
    const std::uint64_t h3 = insertAction(0, u, 0, 8, 0x100, "");

    const Packed all = postPacked("/api/v12/sync/user", userSync(u, 0, 0));
    ASSERT_TRUE(all.decoded);
    EXPECT_EQ(all.json["message_list"].size(), 0u);
    EXPECT_EQ(field(all.json["action_list"], "hid"), (std::vector<std::uint64_t>{h3, h2, h1}));
    const Json::Value& edit = all.json["action_list"][1];
    EXPECT_EQ(edit["post_mid"].asUInt64(), 7u);
    EXPECT_EQ(edit["status"].asUInt(), 0x80u);
    EXPECT_EQ(edit["content"].asString(), "edited 😀");

    const Packed after = postPacked("/api/v12/sync/user", userSync(u, 0, 0, h1));
    EXPECT_EQ(field(after.json["action_list"], "hid"), (std::vector<std::uint64_t>{h3, h2}));
}

TEST_F(Sync, LargeHistoryIsFetchedOnceFromADownloadFile) {
    const std::uint32_t u = fresh(), p = fresh();
    // Random text compresses little: 400 messages make well over 8192 compressed bytes.
    std::mt19937 random(u);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    constexpr std::uint32_t kMessages = 400;
    for (std::uint32_t post = 1; post <= kMessages; ++post) {
        std::string text(48, ' ');
        for (char& c : text) c = alphabet[random() % alphabet.size()];
        insertDirect(u, p, post, post, text);
    }
    const std::uint64_t hid = insertAction(0, u, 0, 1, 0x40, "");

    const Packed r = postPacked("/api/v12/sync/user", userSync(u, 0, kMessages));
    ASSERT_TRUE(r.decoded) << r.answer.body;
    EXPECT_TRUE(r.json["file_mode"].asBool());
    EXPECT_FALSE(r.json.isMember("message_list"));
    EXPECT_FALSE(r.json.isMember("action_list"));
    EXPECT_EQ(r.json["flag_id"].asUInt(), u);
    const std::string name = r.json["data_filename"].asString();
    ASSERT_EQ(name.size(), 36u) << name;  // 32 hexadecimal digits and ".dat"
    EXPECT_EQ(name.substr(32), ".dat");
    // A user's history: readable by the service user alone.
    struct stat st {};
    ASSERT_EQ(::stat((in().dir() + "/temp/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const HttpAnswer file = get("/temp/" + name);
    ASSERT_EQ(file.status, 200);
    EXPECT_EQ(file.body.size(), r.json["data_size"].asUInt64());
    EXPECT_GT(file.body.size(), 8192u);
    // The file is the full reply, compressed.
    const std::optional<std::string> plain = unbrotli(file.body);
    ASSERT_TRUE(plain);
    const Json::Value full = parseJson(*plain);
    EXPECT_EQ(full["message_list"].size(), kMessages);
    EXPECT_EQ(full["message_list"][0]["post_mid"].asUInt(), kMessages);
    EXPECT_EQ(field(full["action_list"], "hid"), (std::vector<std::uint64_t>{hid}));
    EXPECT_FALSE(full.isMember("file_mode"));
}

TEST_F(Sync, GroupSyncStartsAfterTheLaterOfTheMarkAndTheMembersFirstmid) {
    const std::uint32_t member = fresh(), sender = fresh(), outsider = fresh();
    const std::uint32_t gid = in().makeGroup({member, sender}, {});
    for (int i = 1; i <= 60; ++i) insertGroupMessage(gid, sender, "g" + std::to_string(i));
    setFirstmid(gid, member, 40);

    const struct {
        std::uint64_t local;
        std::vector<std::uint64_t> mids;
    } cases[] = {{5, range(60, 41)}, {0, range(60, 41)}, {50, range(60, 51)}, {60, {}}};
    for (const auto& c : cases) {
        const Packed r = postPacked("/api/v12/sync/group", groupSync(gid, member, c.local));
        ASSERT_TRUE(r.decoded) << r.answer.status;
        EXPECT_EQ(field(r.json["message_list"], "server_mid"), c.mids) << c.local;
    }

    const Packed r = postPacked("/api/v12/sync/group", groupSync(gid, sender, 59));
    ASSERT_TRUE(r.decoded);
    EXPECT_EQ(r.json["code"].asInt(), 200);
    EXPECT_EQ(r.json["action"].asInt(), 4);
    EXPECT_EQ(r.json["flag_type"].asInt(), 1);
    EXPECT_EQ(r.json["flag_id"].asUInt(), gid);
    ASSERT_EQ(r.json["message_list"].size(), 1u);
    const Json::Value& m = r.json["message_list"][0];
    EXPECT_EQ(m["server_mid"].asUInt64(), 60u);
    EXPECT_EQ(m["send_uid"].asUInt(), sender);
    EXPECT_EQ(m["content"].asString(), "g60");
    EXPECT_EQ(m["send_time"].asUInt(), 1700000000u);
    EXPECT_EQ(m["ref_mid"].asUInt64(), 0u);

    // Somebody who is not a member has no bookmark: nothing, rather than the whole history.
    insertAction(1, gid, 0, 60, 0x40, "");
    const Packed none = postPacked("/api/v12/sync/group", groupSync(gid, outsider, 0));
    ASSERT_TRUE(none.decoded);
    EXPECT_EQ(none.json["code"].asInt(), 200);
    EXPECT_EQ(none.json["message_list"].size(), 0u);
    EXPECT_EQ(none.json["action_list"].size(), 0u);
}

TEST_F(Sync, GroupActionHistoryHoldsTheMembersRowsAndTheRowsForEveryMember) {
    const std::uint32_t member = fresh(), other = fresh();
    const std::uint32_t gid = in().makeGroup({member, other}, {});
    const std::uint64_t own = insertAction(1, gid, member, 3, 0x100, "");  // a delete for the member only
    const std::uint64_t revoke = insertAction(1, gid, 0, 4, 0x40, "");     // for every member
    insertAction(1, gid, other, 5, 0x100, "");
    insertAction(0, gid, 0, 6, 0x40, "");  // a user whose id equals the group's
    const std::uint64_t edit = insertAction(1, gid, 0, 7, 0x80, "new text");

    const Packed r = postPacked("/api/v12/sync/group", groupSync(gid, member, 0));
    ASSERT_TRUE(r.decoded);
    EXPECT_EQ(field(r.json["action_list"], "hid"), (std::vector<std::uint64_t>{edit, revoke, own}));
    EXPECT_EQ(r.json["action_list"][0]["content"].asString(), "new text");
    EXPECT_EQ(r.json["action_list"][1]["post_mid"].asUInt64(), 4u);

    const Packed after = postPacked("/api/v12/sync/group", groupSync(gid, member, 0, revoke));
    EXPECT_EQ(field(after.json["action_list"], "hid"), (std::vector<std::uint64_t>{edit}));
}

TEST_F(Sync, AGroupRevokeReachesAMemberWhoWasAway) {
    const std::uint32_t sender = fresh(), away = fresh();
    const std::uint32_t gid = in().makeGroup({sender, away}, {});
    Json::Value message;
    message["group_gid"] = gid;
    message["send_uid"] = sender;
    message["content"] = "soon revoked";
    const auto posted = in().postMessage(message);
    ASSERT_TRUE(posted);
    const std::uint64_t mid = posted->json["server_mid"].asUInt64();
    ASSERT_NE(mid, 0u) << posted->body;

    Json::Value revoke;
    revoke["user_uid"] = sender;
    revoke["group_gid"] = gid;
    revoke["server_mid"] = static_cast<Json::UInt64>(mid);
    revoke["send_uid"] = sender;
    revoke["send_post"] = static_cast<Json::UInt64>(mid);
    revoke["sync_status"] = 0x40;
    ASSERT_EQ(post("/api/v12/kernel/message/action", revoke).status, 200);
    ASSERT_TRUE(in().waitFor([&] {
        return count("SELECT COUNT(*) FROM zelt_msg_action_history WHERE flag_type = 1 AND flag_id = ?",
                     gid) == 1;
    }));

    const Packed r = postPacked("/api/v12/sync/group", groupSync(gid, away, 0));
    ASSERT_TRUE(r.decoded);
    EXPECT_EQ(field(r.json["message_list"], "server_mid"), (std::vector<std::uint64_t>{mid}));
    ASSERT_EQ(r.json["action_list"].size(), 1u);
    EXPECT_EQ(r.json["action_list"][0]["post_mid"].asUInt64(), mid);
    EXPECT_EQ(r.json["action_list"][0]["status"].asUInt(), 0x40u);
}

TEST_F(Sync, ClearOfADirectConversationRemovesBothDirectionsAndTheirStatus) {
    const std::uint32_t a = fresh(), b = fresh(), c = fresh();
    std::vector<std::uint64_t> between, kept;
    between.push_back(insertDirect(a, b, 1, 1, "a to b"));
    between.push_back(insertDirect(b, a, 2, 2, "b to a"));
    kept.push_back(insertDirect(a, c, 3, 1, "a to c"));
    for (const std::uint64_t mid : between)
        in().db()->execSqlSync(
            "INSERT INTO zelt_msg_status_user (mid, send_uid, recv_uid, status) VALUES (?, ?, "
            "?, 2)",
            mid, a, b);
    // sdk/send stores its messages without a status row: the clear takes them too.
    between.push_back(insertDirect(a, b, 4, 3, "without a status row"));

    Json::Value body;
    body["action"] = 3;
    body["uid"] = a;
    body["flag_type"] = 2;  // anything but 1 is a direct conversation
    body["flag_id"] = b;
    const HttpAnswer r = post("/api/v12/sync/clear", body);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/octet-stream");
    EXPECT_EQ(r.header("content-encoding"), "");
    EXPECT_EQ(r.body, "{\"action\":3,\"code\":200,\"flag_id\":" + std::to_string(b) + ",\"flag_type\":2}\n");
    EXPECT_EQ(r.header("x-o-size"), std::to_string(r.body.size()));

    for (const std::uint64_t mid : between) {
        EXPECT_EQ(count("SELECT COUNT(*) FROM zelt_msg_data_user WHERE mid = ?", mid), 0u);
        EXPECT_EQ(count("SELECT COUNT(*) FROM zelt_msg_status_user WHERE mid = ?", mid), 0u);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM zelt_msg_data_user WHERE mid = ?", kept[0]), 1u);
}

// On a database of its own: the lock it holds would keep other suites' trigger changes (and all that
// queues behind them) waiting, and theirs would hold its clear elsewhere than on its lock.
class SyncKilled : public Sync {
  protected:
    static void SetUpTestSuite() {
        Installation::Options options;
        options.private_database = true;
        // ztlogin stops a delete that runs past half its database time-out: with the default it could
        // stop the held one itself before the kill on a slow machine. Only the test's lock ends it here.
        options.login_db_timeout = 600;
        startInstallation(options);
    }
};

// ztlogin killed while its delete runs: the conversation is there whole or gone whole, and no status row
// is left without its message. A shared lock on one message row holds the delete where it waits, so the
// kill lands inside it whatever the machine's speed; the server then ends the delete with its client
// or runs it on once the lock is let go.
TEST_F(SyncKilled, AClearKilledInItsDeleteLeavesTheConversationWholeOrGone) {
    const auto settings = dbSettings();
    ASSERT_TRUE(settings);
    const std::uint32_t a = fresh(), b = fresh();
    constexpr std::uint32_t kMessages = 20'000;
    in().db()->execSqlSync(
        "INSERT INTO zelt_msg_data_user (send_uid, recv_uid, send_post, recv_post, content) "
        "SELECT IF(seq % 2, ?, ?), IF(seq % 2, ?, ?), seq, seq, 'm' FROM seq_1_to_" +
            std::to_string(kMessages),
        a, b, b, a);
    const std::string pair = " WHERE (send_uid = ? AND recv_uid = ?) OR (send_uid = ? AND recv_uid = ?)";
    in().db()->execSqlSync(
        "INSERT INTO zelt_msg_status_user (mid, send_uid, recv_uid, status) "
        "SELECT mid, send_uid, recv_uid, 2 FROM zelt_msg_data_user" +
            pair,
        a, b, b, a);
    const auto rows = [&](const std::string& table) {
        return count("SELECT COUNT(*) FROM " + table + pair, a, b, b, a);
    };
    ASSERT_EQ(rows("zelt_msg_data_user"), kMessages);
    ASSERT_EQ(rows("zelt_msg_status_user"), kMessages);

    HeldLocks locks(*settings, in().databaseName());
    const std::uint64_t middle = count(
        "SELECT mid FROM zelt_msg_data_user WHERE send_uid = ? AND send_post = ?", a, kMessages / 2 + 1);
    locks.share("SELECT mid FROM zelt_msg_data_user WHERE mid = ?", middle);
    Json::Value body;
    body["uid"] = a;
    body["flag_type"] = 0;
    body["flag_id"] = b;
    auto cleared = std::async(std::launch::async, [body] {
        return httpRequest(in().httpPort(), "POST", "/api/v12/sync/clear", compactJson(body),
                           "application/json");
    });
    // The delete of the messages, whichever statement carries it, cannot pass the locked row.
    std::optional<HeldLocks::Running> deleting;
    // Another of ztlogin's deletes (presence rows, say) is not the one the test holds.
    ASSERT_TRUE(in().waitFor(
        [&] { return (deleting = locks.running("DELETE", "zelt_msg_data_user")).has_value(); }, 20))
        << locks.describe() << in().logs();
    in().loginProcess().kill(SIGKILL);
    ASSERT_TRUE(in().loginProcess().wait(10));
    // The server may end a statement whose client is gone, or let it run on to the lock: the
    // conversation must be whole or gone either way.
    if (!locks.running(deleting->connection)) std::cerr << "the delete ended with its client\n";
    locks.release();
    ASSERT_TRUE(in().waitFor([&] { return !locks.running(deleting->connection); }, 60));
    EXPECT_FALSE(cleared.get()) << "answered by a killed ztlogin";

    const std::uint64_t messages = rows("zelt_msg_data_user"), status = rows("zelt_msg_status_user");
    EXPECT_TRUE((messages == kMessages && status == kMessages) || (messages == 0 && status == 0))
        << messages << " messages and " << status << " status rows left";
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM zelt_msg_status_user s LEFT JOIN zelt_msg_data_user d ON d.mid = s.mid "
              "WHERE d.mid IS NULL AND s.send_uid IN (?, ?)",
              a, b),
        0u);

    // A clear after the restart ends what the killed one left.
    ASSERT_TRUE(in().restartLogin()) << in().logs();
    ASSERT_EQ(post("/api/v12/sync/clear", body).status, 200);
    EXPECT_EQ(rows("zelt_msg_data_user"), 0u);
    EXPECT_EQ(rows("zelt_msg_status_user"), 0u);
}

// ztlogin's database time-out is 2 s, so that a delete held on a lock runs past it at once. On a
// database of its own, for the lock (see SyncKilled).
class SyncHeld : public Sync {
  protected:
    static void SetUpTestSuite() {
        Installation::Options options;
        options.private_database = true;
        options.login_db_timeout = 2;
        startInstallation(options);
    }
};

// A clear whose delete cannot end within ztlogin's time-out is answered as failed only once the delete
// has ended in the database, rolled back: let go afterwards, nothing of the conversation goes.
TEST_F(SyncHeld, AClearHeldPastTheTimeOutIsAnsweredAsFailedAndDeletesNothing) {
    const auto settings = dbSettings();
    ASSERT_TRUE(settings);
    const std::uint32_t a = fresh(), b = fresh();
    std::vector<std::uint64_t> mids;
    for (std::uint32_t post = 1; post <= 6; ++post)
        mids.push_back(insertDirect(post % 2 ? a : b, post % 2 ? b : a, post, post, "held"));
    for (std::size_t i = 0; i + 1 < mids.size(); ++i)
        in().db()->execSqlSync(
            "INSERT INTO zelt_msg_status_user (mid, send_uid, recv_uid, status) VALUES (?, ?, ?, 2)", mids[i],
            a, b);
    const std::string pair = " WHERE (send_uid = ? AND recv_uid = ?) OR (send_uid = ? AND recv_uid = ?)";
    const auto rows = [&](const std::string& table) {
        return count("SELECT COUNT(*) FROM " + table + pair, a, b, b, a);
    };

    Json::Value body;
    body["action"] = 5;
    body["uid"] = a;
    body["flag_type"] = 0;
    body["flag_id"] = b;
    {
        HeldLocks locks(*settings, in().databaseName());
        locks.share("SELECT mid FROM zelt_msg_data_user WHERE mid = ?", mids[3]);
        auto cleared = std::async(std::launch::async, [body] {
            return httpRequest(in().httpPort(), "POST", "/api/v12/sync/clear", compactJson(body),
                               "application/json");
        });
        ASSERT_EQ(cleared.wait_for(std::chrono::seconds(30)), std::future_status::ready) << in().logs();
        const auto answer = cleared.get();
        ASSERT_TRUE(answer) << in().logs();
        EXPECT_EQ(answer->status, 500) << answer->body;
        EXPECT_EQ(parseJson(answer->body)["code"].asInt(), 500) << answer->body;
        EXPECT_EQ(parseJson(answer->body)["message"].asString(), "Database error") << answer->body;
        // Answered with the lock still held: nothing of ztlogin's may still wait to delete.
        EXPECT_FALSE(locks.running("DELETE")) << locks.describe();
    }
    EXPECT_EQ(rows("zelt_msg_data_user"), mids.size());
    EXPECT_EQ(rows("zelt_msg_status_user"), mids.size() - 1);

    // Nothing in the way, the same clear goes through.
    const HttpAnswer again = post("/api/v12/sync/clear", body);
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(rows("zelt_msg_data_user"), 0u);
    EXPECT_EQ(rows("zelt_msg_status_user"), 0u);
}

TEST_F(Sync, ClearOfAGroupHidesItsEarlierHistoryFromEveryMember) {
    const std::uint32_t m1 = fresh(), m2 = fresh();
    const std::uint32_t gid = in().makeGroup({m1, m2}, {});
    for (int i = 1; i <= 5; ++i) insertGroupMessage(gid, m1, "before");

    Json::Value body;
    body["action"] = 1;
    body["uid"] = 0;  // plays no part for a group
    body["flag_type"] = 1;
    body["flag_id"] = gid;
    const HttpAnswer r = post("/api/v12/sync/clear", body);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(parseJson(r.body)["flag_type"].asInt(), 1);

    for (const std::uint32_t m : {m1, m2}) {
        const auto row = in().db()->execSqlSync(
            "SELECT firstmid, syncmid FROM zelt_groupuser WHERE gid = ? AND uid = ?", gid, m);
        ASSERT_EQ(row.size(), 1u);
        EXPECT_EQ(row[0]["firstmid"].as<std::uint64_t>(), 5u);
        EXPECT_EQ(row[0]["syncmid"].as<std::uint64_t>(), 5u);
    }
    const std::uint64_t later = insertGroupMessage(gid, m2, "after");
    for (const std::uint32_t m : {m1, m2}) {
        const Packed s = postPacked("/api/v12/sync/group", groupSync(gid, m, 0));
        EXPECT_EQ(field(s.json["message_list"], "server_mid"), (std::vector<std::uint64_t>{later}));
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM zelt_msg_group_" + std::to_string(gid) + " WHERE mid > ?", 0), 6u);
}

TEST_F(Sync, ReportedSyncMidNeverGoesBelowTheFirstmid) {
    const std::uint32_t member = fresh(), outsider = fresh();
    const std::uint32_t gid = in().makeGroup({member}, {});
    setFirstmid(gid, member, 40);
    const auto syncmid = [&] {
        return count("SELECT syncmid FROM zelt_groupuser WHERE gid = ? AND uid = ?", gid, member);
    };

    const struct {
        std::uint32_t uid;
        std::uint64_t syncmid;
        bool success;
        std::uint64_t stored;
    } cases[] = {
        {member, 39, false, 0},
        {member, 40, true, 40},
        {member, 6'000'000'000ull, true, 6'000'000'000ull},  // a group mid beyond 32 bits
        {outsider, 50, false, 6'000'000'000ull},
    };
    for (const auto& c : cases) {
        Json::Value body;
        body["action"] = 2;
        body["gid"] = gid;
        body["uid"] = c.uid;
        body["syncmid"] = static_cast<Json::UInt64>(c.syncmid);
        const HttpAnswer r = post("/api/v12/group/syncmid", body);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type").rfind("application/json", 0), 0u) << r.header("content-type");
        EXPECT_EQ(r.body, std::string("{\"action\":2,\"code\":200,\"success\":") +
                              (c.success ? "true" : "false") + "}\n");
        EXPECT_EQ(r.header("x-o-size"), std::to_string(r.body.size()));
        EXPECT_EQ(syncmid(), c.stored) << c.syncmid;
    }
}

TEST_F(Sync, BodiesThatAreNotJsonAreRefused) {
    for (const char* path :
         {"/api/v12/sync/user", "/api/v12/sync/group", "/api/v12/sync/clear", "/api/v12/group/syncmid"}) {
        const auto r = httpPost(in().httpPort(), path, "{\"flag_id\": 1", "application/json");
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 400) << path;
        EXPECT_EQ(r->header("content-type").rfind("text/plain", 0), 0u) << path;
        EXPECT_EQ(r->body, "Invalid JSON") << path;
    }
}

}  // namespace
}  // namespace zt::test::sync
