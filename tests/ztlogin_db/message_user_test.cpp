// The direct-message store: messages and post numbers, status bits and their time columns,
// undelivered rows and the action history.
#include <algorithm>

#include "db_env.h"
#include "ztlogin/src/mysql_message_user.h"

namespace zt::dbtest {
namespace {

using Mids = std::vector<std::uint64_t>;

// Fixture with a working store_ plus missing_ and broken_ stores. There are no per-test tables, so
// tests use fresh uids to keep rows of other tests out of their results.
class DirectMessages : public DbTest {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        initGood(store_);
        initMissing(missing_);
        initBroken(broken_);
    }
    // sendPost and recvPost are the sender's and the recipient's own post numbers for the message.
    // The send time is fixed at 1'700'000'000 so tests can compare it.
    std::uint64_t save(std::uint32_t from, std::uint32_t to, std::uint32_t sendPost, std::uint32_t recvPost,
                       const std::string& content = "hello", std::uint64_t ref = 0) {
        Waiter<std::uint64_t> w;
        store_.save_user_message_data_async(from, to, sendPost, recvPost, content, 1'700'000'000u, ref,
                                            w.sink());
        return w.get();
    }
    // A message with its status row (status 2, as posting writes it).
    std::uint64_t post(std::uint32_t from, std::uint32_t to, std::uint32_t post) {
        const std::uint64_t mid = save(from, to, post, post);
        Waiter<bool> saved;
        store_.save_user_message_status_async(mid, from, to, MESSAGE_STATUS_SENT, saved.sink());
        EXPECT_TRUE(saved.get());
        EXPECT_EQ(sqlArgs("SELECT 1 FROM zelt_msg_status_user WHERE mid = ?", mid).size(), 1u);
        return mid;
    }
    // The store takes signed 32-bit uids, hence the casts. The repeat checks below show it returns
    // false when no row changed.
    bool status(const Mids& mids, std::uint32_t from, std::uint32_t to, std::uint32_t flags) {
        Waiter<bool> w;
        store_.update_user_message_status(mids, static_cast<std::int32_t>(from),
                                          static_cast<std::int32_t>(to), flags, w.sink());
        return w.get();
    }
    // Reads one status row directly, with the status and all six time columns.
    web::orm::Result row(std::uint64_t mid) {
        return sqlArgs(
            "SELECT status, sent_time, delivered_time, read_time, edited_time, revoked_time, deleted_time "
            "FROM zelt_msg_status_user WHERE mid = ?",
            mid);
    }
    Tmysql_message_user store_, missing_, broken_;
};

// get_user_max_post_mid is one above the highest number a user holds in either the sender or the
// recipient column, and 1 when there is none. a holds 1 and 7, giving 8; b holds 41 and 42, giving
// 43.
TEST_F(DirectMessages, PostNumbersRunOverBothColumns) {
    const std::uint32_t a = freshId();
    const std::uint32_t b = freshId();
    EXPECT_EQ(store_.get_user_max_post_mid(a), 1u);
    save(a, b, 1, 41);
    save(b, a, 42, 7);
    EXPECT_EQ(store_.get_user_max_post_mid(a), 8u);
    EXPECT_EQ(store_.get_user_max_post_mid(b), 43u);
    Waiter<std::uint32_t> w;
    // The async form returns the same value.
    store_.get_user_max_post_mid_async(b, w.sink());
    EXPECT_EQ(w.get(), 43u);
}

TEST_F(DirectMessages, MessagesAreStoredExactlyAndListedByOwnPostNumber) {
    const std::uint32_t u = freshId();
    const std::uint32_t other = freshId();
    const std::string hostile = "It's \\ 100% \"q\" 😀";
    std::vector<std::uint64_t> mids;
    // u's own number for message p is p whichever way it went; the other side's number is p + 100.
    for (std::uint32_t p = 1; p <= 25; ++p) {
        // Odd: u sends; even: u receives (the other's numbers differ from u's).
        mids.push_back(p % 2 ? save(u, other, p, p + 100, hostile) : save(other, u, p + 100, p, hostile));
    }
    // A message to oneself carries 26 as the sender's number and 27 as the recipient's, and refers
    // to the first message.
    const std::uint64_t self = save(u, u, 26, 27, "note to self", mids[0]);
    Waiter<Json::Value> w;
    // The range 10 to 20 returns u's numbers 20 down to 11: ten rows, with the upper bound
    // included and the lower one left out.
    store_.get_user_all_messages(u, 10, 20, w.sink());
    const Json::Value list = w.get();
    ASSERT_EQ(list.size(), 10u);
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) EXPECT_EQ(list[i]["post_mid"].asUInt(), 20u - i);
    const Json::Value& m = list[0];
    // mids[19] is p = 20, an even p, so the other user sent it to u.
    EXPECT_EQ(m["server_mid"].asUInt64(), mids[19]);
    EXPECT_EQ(m["send_uid"].asUInt(), other);
    EXPECT_EQ(m["recv_uid"].asUInt(), u);
    EXPECT_EQ(m["content"].asString(), hostile);
    EXPECT_EQ(m["send_time"].asUInt(), 1'700'000'000u);
    EXPECT_EQ(m["ref_mid"].asUInt64(), 0u);
    std::vector<std::string> keys = m.getMemberNames();
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"content", "post_mid", "recv_uid", "ref_mid", "send_time",
                                              "send_uid", "server_mid"}));

    Waiter<Json::Value> own;
    // The range 25 to 30 covers both 26 and 27, yet the self-message is listed once, under the
    // sender's number. Message 25 is missing because the lower bound is excluded.
    store_.get_user_all_messages(u, 25, 30, own.sink());
    const Json::Value mine = own.get();
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0]["server_mid"].asUInt64(), self);
    EXPECT_EQ(mine[0]["post_mid"].asUInt(), 26u);  // sent to himself: the sender's number
    EXPECT_EQ(mine[0]["ref_mid"].asUInt64(), mids[0]);
}

TEST_F(DirectMessages, MidLookupAndContentReplacement) {
    const std::uint32_t a = freshId();
    const std::uint32_t b = freshId();
    const std::uint64_t mid = save(a, b, 5, 9);
    using Found = std::pair<std::uint64_t, std::string>;
    Waiter<Found> bySender, byRecipient, missing;
    // Lookup by sender a with post 5 and lookup by recipient b with post 9 both find the message.
    // Giving 5 as the recipient's number, with both uids set, finds nothing.
    store_.get_user_message_mid(a, 0, 5, 0, bySender.sink());
    store_.get_user_message_mid(0, b, 0, 9, byRecipient.sink());
    store_.get_user_message_mid(a, b, 0, 5, missing.sink());
    // Success pairs the mid with an empty string; a miss gives 0 and "Message not found".
    EXPECT_EQ(bySender.get(), Found(mid, ""));
    EXPECT_EQ(byRecipient.get(), Found(mid, ""));
    EXPECT_EQ(missing.get(), Found(0, "Message not found"));

    Waiter<bool> edit;
    // The content is replaced in place, emoji included.
    store_.update_user_message_content(mid, "edited 😀", edit.sink());
    EXPECT_TRUE(edit.get());
    EXPECT_EQ(
        sqlArgs("SELECT content FROM zelt_msg_data_user WHERE mid = ?", mid)[0]["content"].as<std::string>(),
        "edited 😀");
}

// For each bit, a freshly posted message gets it once. Its column is stamped, every other time
// column stays NULL, and the status becomes SENT plus the bit.
TEST_F(DirectMessages, EachStatusBitStampsItsColumnOnce) {
    const std::uint32_t a = freshId();
    const std::uint32_t b = freshId();
    struct Bit {
        std::uint32_t bit;
        const char* column;
    };
    const Bit bits[] = {{MESSAGE_STATUS_DELIVERED, "delivered_time"},
                        {MESSAGE_STATUS_READ, "read_time"},
                        {MESSAGE_STATUS_EDITED, "edited_time"},
                        {MESSAGE_STATUS_REVOKED, "revoked_time"},
                        {MESSAGE_STATUS_DELETED, "deleted_time"}};
    for (const Bit& bit : bits) {
        const std::uint64_t mid = post(a, b, 1);
        EXPECT_FALSE(row(mid)[0]["sent_time"].isNull()) << "the new row is stamped as sent";
        EXPECT_TRUE(row(mid)[0][bit.column].isNull());
        EXPECT_TRUE(status({mid}, a, b, bit.bit)) << bit.column;
        const auto r = row(mid);
        EXPECT_EQ(r[0]["status"].as<std::uint32_t>(), MESSAGE_STATUS_SENT | bit.bit);
        EXPECT_FALSE(r[0][bit.column].isNull()) << bit.column;
        for (const Bit& other : bits) {
            if (other.bit != bit.bit) {
                EXPECT_TRUE(r[0][other.column].isNull()) << other.column;
            }
        }
        // Again: nothing changes, the first stamp stays.
        sqlArgs(std::string("UPDATE zelt_msg_status_user SET ") + bit.column +
                    " = '2001-01-01 00:00:00' WHERE mid = ?",
                mid);
        EXPECT_FALSE(status({mid}, a, b, bit.bit));
        EXPECT_EQ(row(mid)[0][bit.column].as<std::string>(), "2001-01-01 00:00:00");
    }
}

TEST_F(DirectMessages, CombinedReportAppliesEachMissingBit) {
    const std::uint32_t a = freshId();
    const std::uint32_t b = freshId();
    const std::uint64_t m1 = post(a, b, 1);
    const std::uint64_t m2 = post(a, b, 2);
    // foreign was sent from b to a, so a report given with a as sender and b as recipient must
    // leave it untouched.
    const std::uint64_t foreign = post(b, a, 3);
    ASSERT_TRUE(status({m1}, a, b, MESSAGE_STATUS_DELIVERED));
    // A known delivered_time lets the test show that the combined report keeps m1's earlier stamp.
    sqlArgs("UPDATE zelt_msg_status_user SET delivered_time = '2001-01-01 00:00:00' WHERE mid = ?", m1);
    // m1 has "delivered" already: it takes "read"; m2 takes both; the other direction is untouched.
    EXPECT_TRUE(status({m1, m2, foreign}, a, b, MESSAGE_STATUS_DELIVERED | MESSAGE_STATUS_READ));
    auto r1 = row(m1);
    EXPECT_EQ(r1[0]["status"].as<std::uint32_t>(),
              MESSAGE_STATUS_SENT | MESSAGE_STATUS_DELIVERED | MESSAGE_STATUS_READ);
    EXPECT_EQ(r1[0]["delivered_time"].as<std::string>(), "2001-01-01 00:00:00");
    EXPECT_FALSE(r1[0]["read_time"].isNull());
    auto r2 = row(m2);
    EXPECT_EQ(r2[0]["status"].as<std::uint32_t>(),
              MESSAGE_STATUS_SENT | MESSAGE_STATUS_DELIVERED | MESSAGE_STATUS_READ);
    EXPECT_FALSE(r2[0]["delivered_time"].isNull());
    EXPECT_FALSE(r2[0]["read_time"].isNull());
    EXPECT_EQ(row(foreign)[0]["status"].as<std::uint32_t>(), MESSAGE_STATUS_SENT);
    // Repeating the same report changes nothing and returns false.
    EXPECT_FALSE(status({m1, m2}, a, b, MESSAGE_STATUS_DELIVERED | MESSAGE_STATUS_READ));

    // Content replacement has no time column.
    EXPECT_TRUE(status({m1}, a, b, MESSAGE_STATUS_REPLACED));
    EXPECT_EQ(row(m1)[0]["status"].as<std::uint32_t>(),
              MESSAGE_STATUS_SENT | MESSAGE_STATUS_DELIVERED | MESSAGE_STATUS_READ | MESSAGE_STATUS_REPLACED);
    // An empty mid list reports false here, unlike the group store, which reports true for it.
    EXPECT_FALSE(status({}, a, b, MESSAGE_STATUS_READ));
}

TEST_F(DirectMessages, StatusListAndDetail) {
    const std::uint32_t a = freshId();
    const std::uint32_t b = freshId();
    const std::uint64_t m1 = post(a, b, 1);
    const std::uint64_t m2 = post(a, b, 2);
    ASSERT_TRUE(status({m2}, a, b, MESSAGE_STATUS_READ));
    using Pairs = std::vector<std::pair<std::uint64_t, std::uint32_t>>;
    Waiter<Pairs> w;
    // The answer lists m1 before m2 although m2 was asked for first, and the unknown mid
    // 999'999'999'999 is dropped.
    store_.get_user_message_status(static_cast<std::int32_t>(a), static_cast<std::int32_t>(b),
                                   {m2, 999'999'999'999ull, m1}, w.sink());
    EXPECT_EQ(w.get(), (Pairs{{m1, MESSAGE_STATUS_SENT}, {m2, MESSAGE_STATUS_SENT | MESSAGE_STATUS_READ}}));
    Waiter<Pairs> empty;
    // An empty request on broken_ still delivers an empty list.
    broken_.get_user_message_status(1, 2, {}, empty.sink());
    EXPECT_TRUE(empty.get().empty());

    Waiter<Json::Value> sent;
    // The detail is looked up by recipient b and holds only non-NULL columns. sent_time is text of
    // 19 characters, the length of a YYYY-MM-DD HH:MM:SS value.
    store_.get_message_status_detail(b, m1, sent.sink());
    const Json::Value d = sent.get();
    EXPECT_EQ(d.getMemberNames(), (std::vector<std::string>{"sent_time", "status"}));
    EXPECT_EQ(d["status"].asUInt(), 2u);
    EXPECT_EQ(d["sent_time"].asString().size(), 19u) << d["sent_time"].asString();
    Waiter<Json::Value> read;
    store_.get_message_status_detail(b, m2, read.sink());
    EXPECT_TRUE(read.get().isMember("read_time"));
    Waiter<Json::Value> none;
    store_.get_message_status_detail(a, m1, none.sink());  // selected by recipient
    // A uid that is not the recipient gets an empty object; a failing store gives null instead.
    EXPECT_EQ(none.get(), Json::Value(Json::objectValue));
}

TEST_F(DirectMessages, ClearRemovesBothDirections) {
    const std::uint32_t a = freshId();
    const std::uint32_t b = freshId();
    const std::uint32_t c = freshId();
    const std::uint64_t ab = post(a, b, 1);
    const std::uint64_t ba = post(b, a, 2);
    const std::uint64_t ac = post(a, c, 3);
    Waiter<bool> w;
    // clearUserMessage(b, a) deletes data and status rows in both directions between a and b, and
    // leaves a's message to c.
    store_.clearUserMessage(b, a, w.sink());
    EXPECT_TRUE(w.get());
    for (const std::uint64_t mid : {ab, ba}) {
        EXPECT_TRUE(sqlArgs("SELECT 1 FROM zelt_msg_data_user WHERE mid = ?", mid).empty());
        EXPECT_TRUE(row(mid).empty());
    }
    EXPECT_EQ(row(ac).size(), 1u);
    // The numbers the deleted messages carried stay used: b has no message left.
    EXPECT_EQ(store_.get_user_max_post_mid(b), 3u);
    // For a, the surviving message to c holds 3, so 4 would follow either way.
    EXPECT_EQ(store_.get_user_max_post_mid(a), 4u);
}

// raise_user_post_marks only raises a user's mark, and get_user_max_post_mid takes the higher of
// the mark and the message rows. a's mark 9 gives 10 while b's 0 leaves 1. Then 5 cannot lower a,
// and 2 lifts b to 3.
TEST_F(DirectMessages, PostMarksAreOnlyRaisedAndCountBesideTheRows) {
    const std::uint32_t a = freshId();
    const std::uint32_t b = freshId();
    const auto raise = [&](std::uint32_t post_a, std::uint32_t post_b) {
        Waiter<bool> w;
        store_.raise_user_post_marks(a, post_a, b, post_b, w.sink());
        EXPECT_TRUE(w.get());
    };
    raise(9, 0);
    EXPECT_EQ(store_.get_user_max_post_mid(a), 10u);
    EXPECT_EQ(store_.get_user_max_post_mid(b), 1u);
    raise(5, 2);
    EXPECT_EQ(store_.get_user_max_post_mid(a), 10u);
    EXPECT_EQ(store_.get_user_max_post_mid(b), 3u);
    // b's message numbered 20 tops its mark of 2, giving 21. a's number 4 stays below a's mark 9,
    // leaving 10.
    save(b, a, 20, 4);
    EXPECT_EQ(store_.get_user_max_post_mid(a), 10u);
    EXPECT_EQ(store_.get_user_max_post_mid(b), 21u);
}

// Undelivered rows are counted per sender for recipient r: two from s1 and one from s2.
TEST_F(DirectMessages, UndeliveredCountsPerSender) {
    const std::uint32_t r = freshId();
    const std::uint32_t s1 = freshId();
    const std::uint32_t s2 = freshId();
    for (auto [mid, from] : {std::pair{1ull, s1}, {2ull, s1}, {3ull, s2}}) {
        Waiter<bool> w;
        store_.save_user_offline_message_async(mid, from, r, w.sink());
        EXPECT_TRUE(w.get());
    }
    Waiter<std::map<std::uint32_t, std::uint32_t>> w;
    store_.get_message_count_async(r, w.sink());
    EXPECT_EQ(w.get(), (std::map<std::uint32_t, std::uint32_t>{{s1, 2}, {s2, 1}}));
}

TEST_F(DirectMessages, ActionHistoryOrderAndIds) {
    const std::uint32_t a = freshId();
    const std::uint32_t b = freshId();
    // Writes one history row and returns its hid; for user chats recv is 0.
    auto save1 = [&](std::int32_t type, std::uint32_t id, std::uint32_t recv, std::uint64_t post,
                     std::uint32_t st, const std::string& content) {
        Waiter<std::uint64_t> w;
        store_.save_message_action_history(type, id, recv, post, st, content, w.sink());
        return w.get();
    };
    const std::uint64_t h1 = save1(CHAT_TYPE_USER, a, 0, 3, MESSAGE_STATUS_REVOKED, "");
    Waiter<std::uint64_t> pair;
    // The _ex form records the action for both sides, a with post 4 and b with post 9, and returns
    // a hid above h1.
    store_.save_message_action_history_ex(CHAT_TYPE_USER, a, 4, b, 9, MESSAGE_STATUS_EDITED, "new text 😀",
                                          pair.sink());
    const std::uint64_t h2 = pair.get();
    EXPECT_GT(h2, h1);
    Waiter<std::uint64_t> max;
    // For a user chat the member argument 12345 does not change the answer, which is a's newest
    // hid.
    store_.get_max_action_history_id_async(CHAT_TYPE_USER, static_cast<std::int32_t>(a), 12345, max.sink());
    EXPECT_EQ(max.get(), h2);

    Waiter<Json::Value> w;
    // History is listed newest hid first. The revoke saved with empty content is stored as NULL
    // and read back as an empty string.
    store_.get_message_action_history(CHAT_TYPE_USER, a, 0, 0, w.sink());
    const Json::Value list = w.get();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["hid"].asUInt64(), h2);
    EXPECT_EQ(list[0]["post_mid"].asUInt64(), 4u);
    EXPECT_EQ(list[0]["status"].asUInt(), MESSAGE_STATUS_EDITED);
    EXPECT_EQ(list[0]["content"].asString(), "new text 😀");
    EXPECT_EQ(list[1]["hid"].asUInt64(), h1);
    EXPECT_EQ(list[1]["content"].asString(), "");
    EXPECT_TRUE(
        sqlArgs("SELECT content FROM zelt_msg_action_history WHERE hid = ?", h1)[0]["content"].isNull());
    Waiter<Json::Value> after;
    // Passing h1 returns only rows with a higher hid.
    store_.get_message_action_history(CHAT_TYPE_USER, a, 0, h1, after.sink());
    EXPECT_EQ(after.get().size(), 1u);
    Waiter<Json::Value> other;
    store_.get_message_action_history(CHAT_TYPE_USER, b, 0, 0, other.sink());
    const Json::Value theirs = other.get();
    ASSERT_EQ(theirs.size(), 1u);
    EXPECT_EQ(theirs[0]["post_mid"].asUInt64(), 9u);

    // Group rows are kept per member; a group mid beyond 32 bits survives.
    const std::uint32_t gid = freshId();
    const std::uint64_t bigMid = 6'000'000'000ull;
    // Each member gets its own row for the same group action, told apart by the recv argument.
    save1(CHAT_TYPE_GROUP, gid, a, bigMid, MESSAGE_STATUS_REVOKED, "");
    save1(CHAT_TYPE_GROUP, gid, b, bigMid, MESSAGE_STATUS_REVOKED, "");
    Waiter<Json::Value> g;
    // Group history for member a sees only a's row, and its post_mid keeps the full 6'000'000'000.
    store_.get_message_action_history(CHAT_TYPE_GROUP, gid, a, 0, g.sink());
    const Json::Value gl = g.get();
    ASSERT_EQ(gl.size(), 1u);
    EXPECT_EQ(gl[0]["post_mid"].asUInt64(), bigMid);
    Waiter<std::uint64_t> gmax;
    // The group maximum for member a matches that row's hid.
    store_.get_max_action_history_id_async(CHAT_TYPE_GROUP, static_cast<std::int32_t>(gid),
                                           static_cast<std::int32_t>(a), gmax.sink());
    EXPECT_EQ(gmax.get(), gl[0]["hid"].asUInt64());
}

// Failing stores give 0 for mids and hids, false for writes, null for the status detail and an
// empty message array. get_user_max_post_mid gives 0 here, whereas a user without messages gets 1.
TEST_F(DirectMessages, FailureValues) {
    for (Tmysql_message_user* m : {&missing_, &broken_}) {
        Waiter<std::uint64_t> mid;
        m->save_user_message_data_async(1, 2, 1, 1, "x", 1, 0, mid.sink());
        EXPECT_EQ(mid.get(), 0u);
        EXPECT_EQ(m->get_user_max_post_mid(1), 0u);
        Waiter<bool> st;
        m->update_user_message_status({1}, 1, 2, MESSAGE_STATUS_READ, st.sink());
        EXPECT_FALSE(st.get());
        Waiter<Json::Value> detail;
        m->get_message_status_detail(1, 1, detail.sink());
        EXPECT_TRUE(detail.get().isNull());
        Waiter<Json::Value> all;
        m->get_user_all_messages(1, 0, 10, all.sink());
        EXPECT_EQ(all.get(), Json::Value(Json::arrayValue));
        Waiter<std::pair<std::uint64_t, std::string>> found;
        // A failed lookup gives mid 0 with a non-empty message, the same shape as a miss.
        m->get_user_message_mid(1, 2, 1, 0, found.sink());
        const auto f = found.get();
        EXPECT_EQ(f.first, 0u);
        EXPECT_FALSE(f.second.empty());
        Waiter<bool> clear;
        m->clearUserMessage(1, 2, clear.sink());
        EXPECT_FALSE(clear.get());
        Waiter<std::uint64_t> hid;
        m->save_message_action_history(CHAT_TYPE_USER, 1, 0, 1, MESSAGE_STATUS_REVOKED, "", hid.sink());
        EXPECT_EQ(hid.get(), 0u);
        Waiter<bool> sent;
        m->save_user_message_status_async(1, 1, 2, MESSAGE_STATUS_SENT, sent.sink());
        EXPECT_FALSE(sent.get());
        m->save_user_message_status_async(1, 1, 2, MESSAGE_STATUS_SENT);  // no callback, no report
    }
    drainBroken();
}

}  // namespace
}  // namespace zt::dbtest
