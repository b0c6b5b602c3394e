// The friend market: search, friend requests through answer and removal, edges and friend lists.
#include <algorithm>
#include <limits>

#include "db_env.h"
#include "ztlogin/src/mysql_market.h"

namespace zt::dbtest {
namespace {

// Fixture with three market stores set up through initGood, initMissing and initBroken. market_
// gives the real answers, while missing_ and broken_ serve only FailureValues, which expects the
// same failure results from both.
class MarketStore : public DbTest {
  protected:
    // Returns right after the base setup when the test was skipped or failed fatally, so no store
    // is initialised without a usable database.
    void SetUp() override {
        DbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        initGood(market_);
        initMissing(missing_);
        initBroken(broken_);
    }
    // Blocks on the Waiter until searchFriend answers. Any error callback fails the test, so every
    // value read here is a real search result; a miss comes back as uid 0 with an empty name.
    Json::Value search(std::uint32_t searcher, const std::string& keyword) {
        Waiter<Json::Value> w;
        market_.searchFriend(searcher, keyword, w.sink(), [](const std::string& e) { ADD_FAILURE() << e; });
        return w.get();
    }
    Tmysql_market market_, missing_, broken_;
};

// The target's account and display name differ only by the " shown" suffix, so the first three
// lookups show a match on either. A keyword that starts with the uid still matches with trailing
// letters or leading spaces.
TEST_F(MarketStore, SearchByAccountNameOrLeadingNumber) {
    const std::string account = freshText("acct");
    const std::uint32_t searcher = insertUser(freshText("searcher"));
    const std::uint32_t target = insertUser(account);
    sqlArgs("UPDATE zelt_user SET name = ? WHERE uid = ?", account + " shown", target);

    EXPECT_EQ(search(searcher, account)["uid"].asUInt(), target);
    EXPECT_EQ(search(searcher, account)["name"].asString(), account + " shown");
    EXPECT_EQ(search(searcher, account + " shown")["uid"].asUInt(), target);
    EXPECT_EQ(search(searcher, std::to_string(target) + "abc")["uid"].asUInt(), target);
    EXPECT_EQ(search(searcher, "  " + std::to_string(target))["uid"].asUInt(), target);
    // Never the searcher himself; no uid clause beyond the 32-bit range.
    const Json::Value self = search(searcher, std::to_string(searcher));
    EXPECT_EQ(self["uid"].asUInt(), 0u);
    EXPECT_EQ(self["name"].asString(), "");
    // target + 4294967296 has the same low 32 bits as target, so a parse that truncated to 32 bits
    // would find the target; uid 0 is expected instead.
    EXPECT_EQ(search(searcher, std::to_string(target + 4294967296ull))["uid"].asUInt(), 0u);
    // Both keywords are matched as plain text. A quoted OR clause finds nobody, and a real
    // four-character account prefix followed by % finds nobody either, so % does not act as a
    // wildcard.
    EXPECT_EQ(search(searcher, "' OR '1'='1")["uid"].asUInt(), 0u);
    EXPECT_EQ(search(searcher, account.substr(0, 4) + "%")["uid"].asUInt(), 0u);
}

// A shared group made with flag 0 leaves the search working. Once both users also share a group
// made with flag 1, neither the account name nor the uid finds b.
TEST_F(MarketStore, MembersOfAFriendBanningGroupNeverFindEachOther) {
    const std::string account = freshText("banned");
    const std::uint32_t a = insertUser(freshText("ban_a"));
    const std::uint32_t b = insertUser(account);
    const std::uint32_t open = insertGroup(freshText("open"), 0);
    sqlArgs("INSERT INTO zelt_groupuser (gid, uid) VALUES (?, ?), (?, ?)", open, a, open, b);
    EXPECT_EQ(search(a, account)["uid"].asUInt(), b);
    const std::uint32_t banning = insertGroup(freshText("ban"), 1);
    sqlArgs("INSERT INTO zelt_groupuser (gid, uid) VALUES (?, ?), (?, ?)", banning, a, banning, b);
    EXPECT_EQ(search(a, account)["uid"].asUInt(), 0u);
    EXPECT_EQ(search(a, std::to_string(b))["uid"].asUInt(), 0u);
}

TEST_F(MarketStore, RequestAcceptedDeclinedAndFriendRemoved) {
    const std::uint32_t r = insertUser(freshText("req"));
    const std::uint32_t a = insertUser(freshText("addr"));
    // Returns the new event id from addFriendEvent. FailureValues shows 0xffffffff as the failure
    // value, which the first request must not get.
    auto request = [&](std::uint32_t from, std::uint32_t to, const std::string& msg) {
        Waiter<std::uint32_t> w;
        market_.addFriendEvent(from, to, "Requester", msg, w.sink());
        return w.get();
    };
    const std::uint32_t first = request(r, a, "hi it's me 😀");
    const std::uint32_t second = request(r, a, "again");
    // The reverse request from a to r is kept so the later checks can show that accepting r's
    // requests leaves it in place.
    const std::uint32_t reverse = request(a, r, "other way");
    EXPECT_NE(first, 0xffffffffu);
    EXPECT_GT(second, first);

    // a's offline list counts the two requests from r and not the one a sent. Every field, numeric
    // ones such as ruid included, comes back as a JSON string.
    Waiter<Json::Value> events;
    market_.get_offline_friend_event_list_async(a, events.sink());
    const Json::Value list = events.get();
    EXPECT_EQ(list["count"].asUInt(), 2u);
    ASSERT_EQ(list["events"].size(), 2u);
    const Json::Value& e = list["events"][0];
    for (const char* key : {"iid", "ruid", "raccount", "rname", "rmessage", "evtm"})
        EXPECT_TRUE(e[key].isString()) << key;
    EXPECT_EQ(e["ruid"].asString(), std::to_string(r));
    EXPECT_EQ(e["rname"].asString(), "Requester");
    EXPECT_FALSE(e["evtm"].asString().empty());

    // Accepting: the requests from r to a go, both edges appear.
    Waiter<bool> del;
    // delFriendEventEx(r, a) reports true after removing r's requests to a. r's own list
    // afterwards still holds the reverse request as its first event.
    market_.delFriendEventEx(r, a, del.sink());
    EXPECT_TRUE(del.get());
    Waiter<std::uint64_t> node;
    // add_friend_node returns the maximum uint64 when the pair already exists, which is the same
    // value a failing store returns. Only the error-callback form in FailureValues tells the two
    // apart.
    market_.add_friend_node(r, a, node.sink());
    EXPECT_NE(node.get(), std::numeric_limits<std::uint64_t>::max());
    Waiter<std::uint64_t> again;
    market_.add_friend_node(a, r, again.sink());
    EXPECT_EQ(again.get(), std::numeric_limits<std::uint64_t>::max());
    Waiter<Json::Value> left;
    market_.get_offline_friend_event_list_async(r, left.sink());
    EXPECT_EQ(left.get()["events"][0]["iid"].asString(), std::to_string(reverse));

    // Declining the other request removes it; a second delete finds nothing.
    Waiter<bool> decline;
    // Declining removes a's request to r; repeating the call finds no row and reports false.
    market_.delFriendEventEx(a, r, decline.sink());
    EXPECT_TRUE(decline.get());
    Waiter<bool> none;
    market_.delFriendEventEx(a, r, none.sink());
    EXPECT_FALSE(none.get());

    // Removal takes one edge at a time.
    Waiter<bool> drop;
    // delFriendNode(r, a) deletes only the row with ouid r and uid a; the mirror row from a to r
    // stays until it is removed separately.
    market_.delFriendNode(r, a, drop.sink());
    EXPECT_TRUE(drop.get());
    EXPECT_TRUE(sqlArgs("SELECT 1 FROM zelt_friend WHERE ouid = ? AND uid = ?", r, a).empty());
    EXPECT_EQ(sqlArgs("SELECT 1 FROM zelt_friend WHERE ouid = ? AND uid = ?", a, r).size(), 1u);
}

// owner and ghost get ids without user rows, and the friend rows are written directly. ghost must
// still be listed, with aver 0 and state 7.
TEST_F(MarketStore, FriendListWithPresenceAndMissingUsers) {
    const std::uint32_t owner = freshId();
    const std::uint32_t online = insertUser(freshText("fr_on"));
    const std::uint32_t ghost = freshId();  // no user row
    // The stored aver and mem_state values are not the ones the list reports (3 and 1), so the
    // test pins down the conversion get_friend_list_ex_async applies to them.
    sqlArgs("UPDATE zelt_user SET aver = 65539 WHERE uid = ?", online);
    sqlArgs("REPLACE INTO zelt_mem_state (uid, state) VALUES (?, 257)", online);
    sqlArgs("INSERT INTO zelt_friend (ouid, uid) VALUES (?, ?), (?, ?)", owner, online, owner, ghost);
    Waiter<std::vector<tag_user_fast_info>> w;
    market_.get_friend_list_ex_async(owner, w.sink());
    auto list = w.get();
    // The two ids come from different counters, so either may be the smaller.
    std::stable_partition(list.begin(), list.end(), [online](const auto& x) { return x.uid == online; });
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].uid, online);
    EXPECT_EQ(list[0].aver, 3);
    EXPECT_EQ(list[0].state, 1);
    EXPECT_EQ(list[1].uid, ghost);
    EXPECT_EQ(list[1].aver, 0);
    EXPECT_EQ(list[1].state, 7);
}

TEST_F(MarketStore, FailureValues) {
    // missing_ and broken_ must produce identical failure values for every call below.
    for (Tmysql_market* m : {&missing_, &broken_}) {
        Waiter<std::uint32_t> event;
        m->addFriendEvent(1, 2, "n", "m", event.sink());
        EXPECT_EQ(event.get(), 0xffffffffu);
        Waiter<std::uint64_t> node;
        m->add_friend_node(1, 2, node.sink());
        EXPECT_EQ(node.get(), std::numeric_limits<std::uint64_t>::max());
        // With an error callback the failure is told apart from a friendship that existed already.
        Waiter<std::string> nodeError;
        std::atomic<int> nodeResults{0};
        // This overload takes an error callback. On failure the message starts with "Database
        // error: " and the result callback never runs.
        m->add_friend_node(
            1, 2, [&](std::uint64_t) { ++nodeResults; }, nodeError.sink());
        // rfind with start position 0 can only match at index 0, so this is a prefix test.
        EXPECT_EQ(nodeError.get().rfind("Database error: ", 0), 0u);
        EXPECT_EQ(nodeResults.load(), 0);
        Waiter<bool> del, drop;
        m->delFriendEventEx(1, 2, del.sink());
        m->delFriendNode(1, 2, drop.sink());
        EXPECT_FALSE(del.get());
        EXPECT_FALSE(drop.get());
        // A failed event lookup still delivers an object with count 0 and an empty array, not
        // null.
        Waiter<Json::Value> events;
        m->get_offline_friend_event_list_async(1, events.sink());
        const Json::Value e = events.get();
        EXPECT_EQ(e["count"].asUInt(), 0u);
        EXPECT_TRUE(e["events"].isArray());
        EXPECT_EQ(e["events"].size(), 0u);
        Waiter<std::vector<tag_user_fast_info>> friends;
        m->get_friend_list_ex_async(1, friends.sink());
        EXPECT_TRUE(friends.get().empty());
        Waiter<std::string> error;
        std::atomic<int> results{0};
        // searchFriend also reports failure only through the error callback, which leaves results
        // at 0.
        m->searchFriend(
            1, "x", [&](const Json::Value&) { ++results; }, error.sink());
        EXPECT_EQ(error.get().rfind("Database error: ", 0), 0u);
        EXPECT_EQ(results.load(), 0);
    }
}

}  // namespace
}  // namespace zt::dbtest
