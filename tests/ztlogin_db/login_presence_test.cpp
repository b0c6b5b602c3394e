// Presence rows, user lists, group member and mute lists, remarks and data versions.
#include <algorithm>
#include <thread>

#include "db_env.h"
#include "web/app.h"
#include "ztlogin/src/mysql_login.h"

namespace zt::dbtest {
namespace {

using Ids = std::vector<std::uint32_t>;

bool contains(const Ids& ids, std::uint32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Every test here runs against a store set up with initGood.
class LoginPresence : public DbTest {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        initGood(login_);
    }
    // Blocks on the Waiter until getUserState answers; a user without a state row gives 7, the
    // same number the conventions test expects as the failure value.
    int stateOf(std::uint32_t uid) {
        Waiter<int> w;
        login_.getUserState(static_cast<std::int32_t>(uid), w.sink());
        return w.get();
    }
    Tmysql_login login_;
};

// addUserState is true both for a new row and for a replacement; removeUserState is true only when
// a row was removed, so the second removal is false.
TEST_F(LoginPresence, StateRowsAreWrittenReplacedAndRemoved) {
    const auto uid = static_cast<std::int32_t>(freshId());
    EXPECT_EQ(stateOf(uid), 7);
    EXPECT_TRUE(login_.addUserState(uid, 1));
    EXPECT_EQ(stateOf(uid), 1);
    EXPECT_TRUE(login_.addUserState(uid, 3));  // replaced: two affected rows
    EXPECT_EQ(stateOf(uid), 3);
    EXPECT_TRUE(login_.removeUserState(uid));
    EXPECT_EQ(stateOf(uid), 7);
    EXPECT_FALSE(login_.removeUserState(uid));
}

TEST_F(LoginPresence, RowsOfSeveralUsersAreRemovedInOneStatement) {
    const std::uint32_t a = freshId(), b = freshId(), none = freshId(), kept = freshId();
    for (const std::uint32_t uid : {a, b, kept})
        ASSERT_TRUE(login_.addUserState(static_cast<std::int32_t>(uid), 1));
    // Users without a row and users named twice count as removed too.
    EXPECT_TRUE(login_.removeUserStates({a, none, b, a, 0}));
    EXPECT_EQ(stateOf(a), 7);
    EXPECT_EQ(stateOf(b), 7);
    EXPECT_EQ(stateOf(kept), 1);
    // The mixed list above removes just a and b and succeeds; an empty list or one of zeros gives
    // false, whereas incrementUserDataVersionEx answers true for both.
    EXPECT_FALSE(login_.removeUserStates({}));
    EXPECT_FALSE(login_.removeUserStates({0, 0}));
}

// Four threads share login_ and each writes its own user five times with states 0 to 4, so all 20
// calls must succeed and every user ends with 4, the last state its thread wrote.
TEST_F(LoginPresence, BlockingCallsWorkFromSeveralPlainThreads) {
    std::vector<std::uint32_t> uids;
    for (int i = 0; i < 4; ++i) uids.push_back(freshId());
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (const std::uint32_t uid : uids) {
        threads.emplace_back([&, uid] {
            for (int s = 0; s < 5; ++s) ok += login_.addUserState(static_cast<std::int32_t>(uid), s) ? 1 : 0;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 20);
    for (const std::uint32_t uid : uids) EXPECT_EQ(stateOf(uid), 4);
}

TEST_F(LoginPresence, BatchStatesListOnlyUsersWithARow) {
    const auto a = static_cast<std::int32_t>(freshId());
    const auto b = static_cast<std::int32_t>(freshId());
    const auto c = static_cast<std::int32_t>(freshId());
    ASSERT_TRUE(login_.addUserState(a, 2));
    ASSERT_TRUE(login_.addUserState(b, 258));
    Waiter<std::map<int, int>> w;
    // a is named twice and c has no row: the map holds one entry per user with a row, and 258
    // comes back unchanged here, unlike in the fast-info list.
    login_.getUserStatesBatch({a, b, c, a}, w.sink());
    const auto states = w.get();
    EXPECT_EQ(states, (std::map<int, int>{{a, 2}, {b, 258}}));
}

TEST_F(LoginPresence, FastInfoCarriesLowBitsAndOfflineState) {
    const std::uint32_t online = insertUser(freshText("fi_on"));
    const std::uint32_t offline = insertUser(freshText("fi_off"));
    // 65537 and 65536 differ only in the lowest bit and come back as aver 1 and 0; state 258 is
    // 256 plus 2 and comes back as 2, while the user with no state row gets 7.
    sqlArgs("UPDATE zelt_user SET aver = 65537 WHERE uid = ?", online);
    sqlArgs("UPDATE zelt_user SET aver = 65536 WHERE uid = ?", offline);
    ASSERT_TRUE(login_.addUserState(static_cast<std::int32_t>(online), 258));
    Waiter<std::vector<tag_user_fast_info>> w;
    login_.getAllUserStates_ex_async(w.sink());
    const auto list = w.get();
    const auto find = [&](std::uint32_t uid) {
        return std::find_if(list.begin(), list.end(),
                            [uid](const tag_user_fast_info& i) { return i.uid == uid; });
    };
    ASSERT_NE(find(online), list.end());
    ASSERT_NE(find(offline), list.end());
    EXPECT_EQ(find(online)->aver, 1);
    EXPECT_EQ(find(online)->state, 2);
    EXPECT_EQ(find(offline)->aver, 0);
    EXPECT_EQ(find(offline)->state, 7);
    // A default-constructed tag_user_fast_info has all three fields zero.
    const tag_user_fast_info blank;
    EXPECT_EQ(blank.uid, 0u);
    EXPECT_EQ(blank.aver, 0);
    EXPECT_EQ(blank.state, 0);
}

TEST_F(LoginPresence, OnlineDepartmentAndFriendLists) {
    const std::uint32_t u = freshId();
    const std::uint32_t f1 = freshId();
    const std::uint32_t f2 = freshId();
    ASSERT_TRUE(login_.addUserState(static_cast<std::int32_t>(u), 1));
    Waiter<Ids> online;
    login_.getAllOnlineUsers(online.sink());
    EXPECT_TRUE(contains(online.get(), u));

    const std::uint32_t did = freshId();
    sqlArgs("INSERT INTO zelt_deptuser (uid, did, `order`) VALUES (?, ?, 1), (?, ?, 2)", f1, did, f2, did);
    Waiter<Ids> dept;
    login_.getAllDeptUsers(did, dept.sink());
    auto members = dept.get();
    // The member and friend lists are sorted before comparing, so the test does not rely on the
    // order the rows come back in.
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, (Ids{f1, f2}));

    sqlArgs("INSERT INTO zelt_friend (ouid, uid) VALUES (?, ?), (?, ?)", u, f1, u, f2);
    Waiter<Ids> friends;
    login_.get_friend_pure_list(static_cast<std::int32_t>(u), friends.sink(),
                                [](const std::string& e) { ADD_FAILURE() << e; });
    auto list = friends.get();
    std::sort(list.begin(), list.end());
    EXPECT_EQ(list, (Ids{f1, f2}));
}

TEST_F(LoginPresence, GroupMembersAndMuteList) {
    const std::uint32_t gid = insertGroup(freshText("g"));
    const std::uint32_t a = freshId();
    const std::uint32_t b = freshId();
    sqlArgs("INSERT INTO zelt_groupuser (gid, uid) VALUES (?, ?), (?, ?)", gid, a, gid, b);
    // Only rule 2 on a group target forms the mute list.
    sqlArgs(
        "INSERT INTO zelt_mute (uid, flag_type, flag_id, mute_rule) VALUES (?, 1, ?, 2), (?, 1, ?, 1), "
        "(?, 0, ?, 2)",
        b, gid, a, gid, a, gid);
    using Lists = std::pair<Ids, Ids>;
    // Of the three mute rows only b's qualifies: a's first row has rule 1 and a's second has
    // flag_type 0, so muted must be exactly {b}.
    Waiter<Lists> w;
    login_.getGroupUserList(static_cast<std::int32_t>(gid), w.sink(),
                            [](const std::string& e) { ADD_FAILURE() << e; });
    auto [members, muted] = w.get();
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, (Ids{a, b}));
    EXPECT_EQ(muted, Ids{b});

    // A group with no member rows gives two empty lists through the result callback, not an error.
    const std::uint32_t empty = insertGroup(freshText("g_empty"));
    Waiter<Lists> none;
    login_.getGroupUserList(static_cast<std::int32_t>(empty), none.sink(),
                            [](const std::string& e) { ADD_FAILURE() << e; });
    const auto lists = none.get();
    EXPECT_TRUE(lists.first.empty());
    EXPECT_TRUE(lists.second.empty());
}

TEST_F(LoginPresence, GroupUserListReportsAFailedSecondStatementOnce) {
    // The members exist, the mute list cannot be read: one error report and no result.
    const OwnDatabase db("zt_dbtest_nomute", "zelt_groupuser");
    // This store is initialised from a config for the OwnDatabase database instead of with
    // initGood.
    Tmysql_login store;
    store.initFromJson(configFor(db.name()));
    std::atomic<int> results{0};
    Waiter<std::string> error;
    store.getGroupUserList(
        1, [&](const Ids&, const Ids&) { ++results; }, error.sink());
    EXPECT_EQ(error.get().rfind("Database error: ", 0), 0u);
    // Another statement goes through that database's client before the counts are read, so they
    // are checked after a further round trip; the result callback must never run and the error
    // callback exactly once.
    db.client()->execSqlSync("SELECT 1");
    EXPECT_EQ(results.load(), 0);
    EXPECT_EQ(error.calls(), 1);
}

TEST_F(LoginPresence, RemarksAreUpsertedAndBlankRemarksDelete) {
    const std::uint32_t uid = freshId();
    const std::uint32_t target = freshId();
    // The remark mixes a quote, a percent sign, a backslash, a four-byte emoji and leading and
    // trailing spaces, so it checks that the text is stored and read back byte for byte.
    const std::string remark = "  It's 100% \\ 😀  ";
    auto update = [&](const std::string& text) {
        Waiter<bool> w;
        login_.updateRemark(uid, 0, target, text, w.sink());
        return w.get();
    };
    auto read = [&] {
        Waiter<std::string> w;
        login_.getRemark(uid, 0, target, w.sink());
        return w.get();
    };
    EXPECT_EQ(read(), "");
    EXPECT_TRUE(update(remark));
    EXPECT_EQ(read(), remark);  // blanks around it are kept
    // Writing the same remark again reports false; a remark of only whitespace deletes the row and
    // reports true.
    EXPECT_FALSE(update(remark));
    EXPECT_TRUE(update("other"));
    EXPECT_EQ(read(), "other");
    EXPECT_TRUE(update(" \t\r\n "));
    EXPECT_EQ(read(), "");
    EXPECT_TRUE(sqlArgs("SELECT 1 FROM zelt_remark WHERE uid = ?", uid).empty());
    EXPECT_TRUE(update(""));  // nothing stored: still true

    // A remark on a group is a separate key.
    EXPECT_TRUE(update("user remark"));
    Waiter<bool> g;
    // flag_type 1 keys a separate remark for the same uid and target, so writing it leaves the
    // flag_type 0 remark as it was.
    login_.updateRemark(uid, 1, target, "group remark", g.sink());
    EXPECT_TRUE(g.get());
    EXPECT_EQ(read(), "user remark");
    Waiter<bool> del;
    login_.deleteRemark(uid, 0, target, del.sink());
    EXPECT_TRUE(del.get());
    EXPECT_EQ(read(), "");
    // Deleting a remark that is already gone still reports true, and the group remark survives
    // both deletes.
    Waiter<bool> delAgain;
    login_.deleteRemark(uid, 0, target, delAgain.sink());
    EXPECT_TRUE(delAgain.get());
    EXPECT_EQ(sqlArgs("SELECT remark FROM zelt_remark WHERE uid = ? AND flag_type = 1", uid)[0]["remark"]
                  .as<std::string>(),
              "group remark");
}

TEST_F(LoginPresence, DataVersions) {
    const std::uint32_t uid = freshId();
    auto version = [&](std::uint32_t u) {
        Waiter<std::uint32_t> w;
        login_.getUserDataVersion(u, w.sink());
        return w.get();
    };
    auto raise = [&](std::uint32_t u) {
        Waiter<bool> w;
        login_.incrementUserDataVersion(u, w.sink());
        return w.get();
    };
    EXPECT_EQ(version(uid), 0u);
    EXPECT_TRUE(raise(uid));
    EXPECT_EQ(version(uid), 1u);
    EXPECT_TRUE(raise(uid));
    EXPECT_EQ(version(uid), 2u);

    const std::uint32_t a = freshId();
    const std::uint32_t b = freshId();
    Waiter<bool> batch;
    // A user with no row starts at version 0 and the first raise gives 1; in the batch the zero is
    // skipped, so no row for uid 0 appears.
    login_.incrementUserDataVersionEx({a, 0, b, a}, batch.sink());
    EXPECT_TRUE(batch.get());
    EXPECT_EQ(version(a), 2u);  // listed twice, raised twice
    EXPECT_EQ(version(b), 1u);
    EXPECT_TRUE(sqlArgs("SELECT 1 FROM zelt_version WHERE uid = 0").empty());
}

}  // namespace
}  // namespace zt::dbtest
