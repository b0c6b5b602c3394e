// The group store: group fields, member nicknames and remarks, the short member list, counts and
// member batches.
#include <algorithm>
#include <thread>

#include "db_env.h"
#include "ztlogin/src/mysql_group.h"

namespace zt::dbtest {
namespace {

using Ids = std::vector<std::uint32_t>;

class GroupStore : public DbTest {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        // DbTest::SetUp may have skipped or failed the test; going on would bind stores to clients
        // that were never made.
        if (IsSkipped() || HasFatalFailure()) return;
        initGood(group_);
        initMissing(missing_);
        initBroken(broken_);
        // A fresh group row per test, so fields and members set by other tests do not show here.
        gid_ = insertGroup(freshText("grp"));
    }
    // Blocks until the boolean callback of one store call arrives, or fails the test after the
    // waiter's 20 seconds and yields false.
    bool flag(const std::function<void(Tmysql_group&, Tmysql_group::BoolCallback)>& call) {
        Waiter<bool> w;
        call(group_, w.sink());
        return w.get();
    }
    // Type 1 and nickname nick<uid>, which ShortMemberListAddsALateRequester reads back.
    void addMembers(std::uint32_t gid, const Ids& uids) {
        for (const std::uint32_t uid : uids)
            sqlArgs("INSERT INTO zelt_groupuser (gid, uid, type, nickname) VALUES (?, ?, 1, ?)", gid, uid,
                    "nick" + std::to_string(uid));
    }
    Tmysql_group group_, missing_, broken_;
    std::uint32_t gid_ = 0;
};

TEST_F(GroupStore, NameShowsAndFlags) {
    // Quote, backslash, percent sign and a four-byte character must come back byte for byte.
    const std::string hostile = "It's \\ 100% 😀";
    EXPECT_TRUE(flag([&](auto& g, auto cb) { g.updateGroupName(gid_, hostile, cb); }));
    EXPECT_TRUE(flag([&](auto& g, auto cb) { g.updateGroupShow(gid_, hostile + "!", cb); }));
    EXPECT_TRUE(flag([&](auto& g, auto cb) { g.updateGroupBoolField(gid_, "ban_friend", true, cb); }));
    EXPECT_TRUE(flag([&](auto& g, auto cb) { g.updateGroupBoolField(gid_, "hide_member", true, cb); }));
    // Setting hide_member to the value it already has changes no row and is expected to report
    // false.
    EXPECT_FALSE(flag([&](auto& g, auto cb) { g.updateGroupBoolField(gid_, "hide_member", true, cb); }));
    // Names other than the boolean flags are refused, including one that would splice an extra
    // assignment into the statement.
    EXPECT_FALSE(flag([&](auto& g, auto cb) { g.updateGroupBoolField(gid_, "name", true, cb); }));
    EXPECT_FALSE(
        flag([&](auto& g, auto cb) { g.updateGroupBoolField(gid_, "ban_speak = 1, name", true, cb); }));

    Waiter<Json::Value> w;
    group_.getGroupBasicInfo(gid_, w.sink());
    const Json::Value v = w.get();
    EXPECT_EQ(v["name"].asString(), hostile);
    EXPECT_EQ(v["shows"].asString(), hostile + "!");
    EXPECT_EQ(v["ban_speak"], Json::Value(0));
    EXPECT_EQ(v["hide_member"], Json::Value(1));
    EXPECT_EQ(v["ban_friend"], Json::Value(1));
}

TEST_F(GroupStore, BasicInfoDefaultsWithoutRowErrorOrClient) {
    Json::Value expected(Json::objectValue);
    expected["name"] = "";
    expected["shows"] = "";
    expected["ban_speak"] = 0;
    expected["hide_member"] = 0;
    expected["ban_friend"] = 0;
    // An unknown gid, the failing database and an unregistered client all give the same
    // all-default object.
    for (Tmysql_group* g : {&group_, &broken_, &missing_}) {
        Waiter<Json::Value> w;
        g->getGroupBasicInfo(freshId(), w.sink());
        EXPECT_EQ(w.get(), expected);
    }
    // NULL columns read as defaults too; hide_member and ban_friend are still 0 from insertGroup.
    sqlArgs("UPDATE zelt_group SET name = NULL, shows = NULL, ban_speak = NULL WHERE gid = ?", gid_);
    Waiter<Json::Value> w;
    group_.getGroupBasicInfo(gid_, w.sink());
    EXPECT_EQ(w.get(), expected);
}

TEST_F(GroupStore, NicknamesRemarksAndCounts) {
    const std::uint32_t a = freshId();
    addMembers(gid_, {a, freshId()});
    EXPECT_TRUE(flag([&](auto& g, auto cb) { g.updateGroupUserNickname(gid_, a, "Ann 😀", cb); }));
    Waiter<std::string> nick;
    group_.getGroupMyNickname(gid_, a, nick.sink());
    EXPECT_EQ(nick.get(), "Ann 😀");
    Waiter<std::string> none;
    // Someone who is not a member gets an empty nickname.
    group_.getGroupMyNickname(gid_, freshId(), none.sink());
    EXPECT_EQ(none.get(), "");
    Waiter<std::uint32_t> count;
    group_.getGroupMemberCount(gid_, count.sink());
    EXPECT_EQ(count.get(), 2u);

    EXPECT_TRUE(flag([&](auto& g, auto cb) { g.updateGroupRemark(a, gid_, "my group", cb); }));
    auto remark = [&] {
        return sqlArgs("SELECT remark FROM zelt_remark WHERE uid = ? AND flag_type = 1 AND flag_id = ?", a,
                       gid_);
    };
    EXPECT_EQ(remark()[0]["remark"].as<std::string>(), "my group");
    // The same remark again changes nothing and reports false; a remark of only whitespace reports
    // true and deletes the row.
    EXPECT_FALSE(flag([&](auto& g, auto cb) { g.updateGroupRemark(a, gid_, "my group", cb); }));
    EXPECT_TRUE(flag([&](auto& g, auto cb) { g.updateGroupRemark(a, gid_, " \t ", cb); }));
    EXPECT_TRUE(remark().empty());
}

TEST_F(GroupStore, ShortMemberListAddsALateRequester) {
    Ids members;
    for (int i = 0; i < 20; ++i) members.push_back(freshId());
    addMembers(gid_, members);
    auto view = [&](std::uint32_t requester) {
        Waiter<Json::Value> w;
        group_.get13GroupUserInfo(requester, gid_, w.sink());
        return w.get();
    };
    // Of 20 members, the 13 first inserted form the list; members[16] lies beyond them and is
    // appended as a 14th entry with its own type and nickname, while members[4] is already inside
    // and a stranger adds nothing, both leaving 13.
    const Json::Value late = view(members[16]);
    ASSERT_EQ(late.size(), 14u);
    for (Json::ArrayIndex i = 0; i < 13; ++i) EXPECT_EQ(late[i]["uid"].asUInt(), members[i]);
    EXPECT_EQ(late[13]["uid"].asUInt(), members[16]);
    EXPECT_EQ(late[13]["type"].asUInt(), 1u);
    EXPECT_EQ(late[13]["nickname"].asString(), "nick" + std::to_string(members[16]));
    EXPECT_EQ(view(members[4]).size(), 13u);
    EXPECT_EQ(view(freshId()).size(), 13u);

    Waiter<Ids> all;
    group_.getAllGroupMembers(gid_, all.sink());
    auto ids = all.get();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, members);
}

TEST_F(GroupStore, MemberBatches) {
    auto add = [&](const Ids& uids, std::uint64_t firstmid) {
        Waiter<bool> w;
        group_.batchAddGroupMembers(gid_, uids, firstmid, w.sink());
        return w.get();
    };
    auto remove = [&](const Ids& uids) {
        Waiter<bool> w;
        group_.batchDeleteGroupMembers(gid_, uids, w.sink());
        return w.get();
    };
    auto rows = [&] {
        return sqlArgs("SELECT uid, type, firstmid FROM zelt_groupuser WHERE gid = ? ORDER BY rid", gid_);
    };
    const std::uint32_t a = freshId();
    const std::uint32_t b = freshId();
    const std::uint32_t c = freshId();
    const std::uint64_t big = 5'000'000'123ull;
    // A list holding only uid 0, and an empty list, both report true and add no row.
    EXPECT_TRUE(add({0}, 1));
    EXPECT_TRUE(add({}, 1));
    EXPECT_TRUE(rows().empty());
    // The 0 in the middle is skipped, and a firstmid above the 32-bit range (5,000,000,123 >
    // 4,294,967,295) must be stored whole on both rows.
    EXPECT_TRUE(add({a, 0, b}, big));
    auto r = rows();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0]["type"].as<int>(), 0);
    EXPECT_EQ(r[0]["firstmid"].as<std::uint64_t>(), big);
    EXPECT_EQ(r[1]["firstmid"].as<std::uint64_t>(), big);

    // a is a member already: c is still added, a keeps his row.
    sqlArgs("UPDATE zelt_groupuser SET nickname = 'kept' WHERE gid = ? AND uid = ?", gid_, a);
    EXPECT_TRUE(add({a, c}, 7));
    r = rows();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0]["firstmid"].as<std::uint64_t>(), big);
    EXPECT_EQ(r[2]["uid"].as<std::uint32_t>(), c);
    EXPECT_EQ(r[2]["firstmid"].as<std::uint64_t>(), 7u);
    EXPECT_EQ(sqlArgs("SELECT nickname FROM zelt_groupuser WHERE gid = ? AND uid = ?", gid_, a)[0]["nickname"]
                  .as<std::string>(),
              "kept");

    // Removes a only: 0 and the unknown uid are ignored, so three rows become two.
    EXPECT_TRUE(remove({a, 0, freshId()}));
    EXPECT_EQ(rows().size(), 2u);
    EXPECT_TRUE(remove({freshId()}));  // not members: still true
    EXPECT_TRUE(remove({0, 0}));

    Ids many;
    for (int i = 0; i < 500; ++i) many.push_back(freshId());
    // 500 uids in one call add 500 rows to the 2 left: 502.
    EXPECT_TRUE(add(many, 1));
    EXPECT_EQ(rows().size(), 502u);
    EXPECT_TRUE(remove(many));
    EXPECT_EQ(rows().size(), 2u);
}

// Each store call on the failing database and on the unregistered client yields false, an empty
// array, 0 or an empty list.
TEST_F(GroupStore, FailureValues) {
    for (Tmysql_group* g : {&missing_, &broken_}) {
        Waiter<bool> name, add, del, field;
        g->updateGroupName(gid_, "x", name.sink());
        g->batchAddGroupMembers(gid_, {1}, 0, add.sink());
        g->batchDeleteGroupMembers(gid_, {1}, del.sink());
        g->updateGroupBoolField(gid_, "ban_speak", true, field.sink());
        EXPECT_FALSE(name.get());
        EXPECT_FALSE(add.get());
        EXPECT_FALSE(del.get());
        EXPECT_FALSE(field.get());
        Waiter<Json::Value> list;
        g->get13GroupUserInfo(1, gid_, list.sink());
        EXPECT_EQ(list.get(), Json::Value(Json::arrayValue));
        Waiter<std::uint32_t> count;
        g->getGroupMemberCount(gid_, count.sink());
        EXPECT_EQ(count.get(), 0u);
        Waiter<Ids> all;
        g->getAllGroupMembers(gid_, all.sink());
        EXPECT_TRUE(all.get().empty());
    }
    int calls = 0;
    // calls is read right after the call returns, so the callback must already have run; it adds
    // 100 for true and 1 for false, so 1 means one call with false.
    missing_.updateGroupRemark(1, gid_, "", [&](bool v) { calls += v ? 100 : 1; });
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zt::dbtest
