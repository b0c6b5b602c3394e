// The group-message store: per-group tables, messages, member status rows, bookmarks and counts.
#include <algorithm>
#include <optional>

#include "db_env.h"
#include "ztlogin/src/mysql_message_group.h"

namespace zt::dbtest {
namespace {

using Ids = std::vector<std::uint32_t>;

// Fixture with a working store_, missing_ and broken_ stores for FailureValues, and one fresh
// group gid_ whose message and status tables each test receives ready-made.
class GroupMessages : public DbTest {
  protected:
    // Skips store setup when the base setup was skipped or failed. The ASSERT aborts the test if
    // the group's tables cannot be prepared, and gid_ stays 0 when insertGroup is never reached.
    void SetUp() override {
        DbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        initGood(store_);
        initMissing(missing_);
        initBroken(broken_);
        gid_ = insertGroup(freshText("gm"));
        ASSERT_TRUE(store_.prepare_group_data_table(gid_));
    }
    // Drops both per-group tables only when SetUp got as far as creating the group. Other groups
    // that a test prepares are dropped by that test itself.
    void TearDown() override {
        if (gid_ != 0) {
            sql("DROP TABLE IF EXISTS " + store_.get_group_message_table_name(gid_));
            sql("DROP TABLE IF EXISTS " + store_.get_group_message_status_table_name(gid_));
        }
    }
    // Saves with the fixed send time 1'700'000'100 so tests can compare it, and returns the new
    // mid; failing stores return 0.
    std::uint64_t save(std::uint32_t gid, std::uint32_t from, const std::string& content = "hi",
                       std::uint64_t ref = 0) {
        Waiter<std::uint64_t> w;
        store_.save_group_message_data(gid, from, content, 1'700'000'100u, ref, w.sink());
        return w.get();
    }
    // Applies the same status flags for uid to every mid in the list, in gid_'s status table.
    bool report(const std::vector<std::uint64_t>& mids, std::uint32_t uid, std::uint32_t flags) {
        Waiter<bool> w;
        store_.update_group_message_status(mids, gid_, uid, flags, w.sink());
        return w.get();
    }
    // Sorted so that comparisons do not depend on the order in which the store returns readers.
    Ids readers(std::uint64_t mid) {
        Waiter<Ids> w;
        store_.get_message_status_read_list(gid_, mid, w.sink());
        auto ids = w.get();
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    // Reads the status table directly, bypassing the store, so the tests see the raw bits and
    // which time columns are NULL.
    web::orm::Result statusRow(std::uint64_t mid, std::uint32_t uid) {
        return sqlArgs("SELECT status, sent_time, delivered_time, read_time, deleted_time FROM " +
                           store_.get_group_message_status_table_name(gid_) +
                           " WHERE mid = ? AND recv_uid = ?",
                       mid, uid);
    }
    Tmysql_message_group store_, missing_, broken_;
    std::uint32_t gid_ = 0;
};

// The name is the prefix plus the decimal gid, with no sign or truncation even at the largest
// uint32.
TEST_F(GroupMessages, TableNamesAndCreation) {
    EXPECT_EQ(store_.get_group_message_table_name(7), "zelt_msg_group_7");
    EXPECT_EQ(store_.get_group_message_status_table_name(7), "zelt_msg_group_7_status");
    EXPECT_EQ(store_.get_group_message_table_name(4294967295u), "zelt_msg_group_4294967295");
    // Creating again is harmless.
    EXPECT_TRUE(store_.create_group_message_table(gid_));
    EXPECT_TRUE(store_.create_group_message_status_table(gid_));
    // Counts the partitions of the status table through information_schema; the created table is
    // expected to have 16.
    const auto r =
        sql("SELECT PARTITION_NAME FROM information_schema.PARTITIONS WHERE TABLE_SCHEMA = 'zeltra_office' "
            "AND TABLE_NAME = '" +
            store_.get_group_message_status_table_name(gid_) + "'");
    EXPECT_EQ(r.size(), 16u);
    // missing_ cannot prepare tables, so prepare_group_data_table reports false.
    EXPECT_FALSE(missing_.prepare_group_data_table(gid_));
}

TEST_F(GroupMessages, MessagesNewestFirst) {
    const std::uint32_t a = freshId();
    // A quote, a backslash, a percent sign and a four-byte emoji must all come back unchanged.
    const std::string hostile = "It's \\ 100% 😀";
    const std::uint64_t m1 = save(gid_, a, hostile);
    const std::uint64_t m2 = save(gid_, a, "two", m1);
    const std::uint64_t m3 = save(gid_, a, "three");
    // A fresh group table starts numbering at 1.
    EXPECT_EQ(m1, 1u);
    Waiter<Json::Value> all;
    // get_group_all_messages lists newest first, so m3 leads and m1, with its content, send time
    // and sender, comes last.
    store_.get_group_all_messages(gid_, a, 0, all.sink());
    const Json::Value list = all.get();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["server_mid"].asUInt64(), m3);
    EXPECT_EQ(list[1]["ref_mid"].asUInt64(), m1);
    EXPECT_EQ(list[2]["content"].asString(), hostile);
    EXPECT_EQ(list[2]["send_time"].asUInt(), 1'700'000'100u);
    EXPECT_EQ(list[2]["send_uid"].asUInt(), a);
    std::vector<std::string> keys = list[0].getMemberNames();
    std::sort(keys.begin(), keys.end());
    // Each message carries exactly these five keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"content", "ref_mid", "send_time", "send_uid", "server_mid"}));
    Waiter<Json::Value> after;
    // m2 - 1 is at least m1, yet only m2 and m3 come back, so messages at or below the bound are
    // left out.
    store_.get_group_all_messages(gid_, a, m2 - 1, after.sink());
    EXPECT_EQ(after.get().size(), 2u);

    Waiter<std::uint64_t> max;
    // getGroupMaxMid returns the highest mid, here m3.
    store_.getGroupMaxMid(gid_, max.sink());
    EXPECT_EQ(max.get(), m3);
}

// Status bits are ORed into the existing row. The first report gives a row with sent_time and
// delivered_time set, and a later READ adds its bit and read_time without clearing delivered_time.
TEST_F(GroupMessages, StatusBitsAccumulate) {
    const std::uint32_t u = freshId();
    const std::uint32_t v = freshId();
    const std::uint64_t mid = save(gid_, freshId());
    EXPECT_TRUE(report({mid}, u, MESSAGE_STATUS_DELIVERED));
    auto r = statusRow(mid, u);
    EXPECT_EQ(r[0]["status"].as<std::uint32_t>(), MESSAGE_STATUS_DELIVERED);
    EXPECT_FALSE(r[0]["sent_time"].isNull());
    EXPECT_FALSE(r[0]["delivered_time"].isNull());
    EXPECT_TRUE(r[0]["read_time"].isNull());
    EXPECT_TRUE(report({mid}, u, MESSAGE_STATUS_READ));
    r = statusRow(mid, u);
    EXPECT_EQ(r[0]["status"].as<std::uint32_t>(), MESSAGE_STATUS_DELIVERED | MESSAGE_STATUS_READ);
    EXPECT_FALSE(r[0]["delivered_time"].isNull());
    EXPECT_FALSE(r[0]["read_time"].isNull());
    EXPECT_EQ(readers(mid), Ids{u});
    // A late "delivered" or a delete does not take back "read".
    report({mid}, u, MESSAGE_STATUS_DELIVERED);
    EXPECT_TRUE(report({mid}, u, MESSAGE_STATUS_DELETED));
    r = statusRow(mid, u);
    EXPECT_EQ(r[0]["status"].as<std::uint32_t>(),
              MESSAGE_STATUS_DELIVERED | MESSAGE_STATUS_READ | MESSAGE_STATUS_DELETED);
    EXPECT_FALSE(r[0]["deleted_time"].isNull());
    EXPECT_EQ(readers(mid), Ids{u});
    // v reports only a delete, and the read list still holds only u, so a row without the read bit
    // does not count as a reader.
    EXPECT_TRUE(report({mid}, v, MESSAGE_STATUS_DELETED));
    EXPECT_EQ(readers(mid), Ids{u});
}

// One call with two mids leaves one row per mid for u, each with both bits and both time columns
// set.
TEST_F(GroupMessages, OneReportForSeveralMids) {
    const std::uint32_t u = freshId();
    const std::uint64_t m1 = save(gid_, 1);
    const std::uint64_t m2 = save(gid_, 1);
    EXPECT_TRUE(report({m1, m2}, u, MESSAGE_STATUS_DELIVERED | MESSAGE_STATUS_READ));
    for (const std::uint64_t mid : {m1, m2}) {
        const auto r = statusRow(mid, u);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0]["status"].as<std::uint32_t>(), MESSAGE_STATUS_DELIVERED | MESSAGE_STATUS_READ);
        EXPECT_FALSE(r[0]["delivered_time"].isNull());
        EXPECT_FALSE(r[0]["read_time"].isNull());
    }
    Waiter<bool> empty;
    // An empty mid list reports true even on broken_, whose other calls fail in FailureValues.
    broken_.update_group_message_status({}, gid_, u, MESSAGE_STATUS_READ, empty.sink());
    EXPECT_TRUE(empty.get());

    Waiter<Json::Value> detail;
    // The detail holds only the columns that are not NULL, so deleted_time is absent; the keys are
    // listed alphabetically.
    store_.get_member_message_status_detail(gid_, u, m1, detail.sink());
    EXPECT_EQ(detail.get().getMemberNames(),
              (std::vector<std::string>{"delivered_time", "read_time", "sent_time", "status"}));
    Waiter<Json::Value> none;
    // A uid without a status row yields an empty object, whereas a failing store yields null (see
    // FailureValues).
    store_.get_member_message_status_detail(gid_, freshId(), m1, none.sink());
    EXPECT_EQ(none.get(), Json::Value(Json::objectValue));
}

TEST_F(GroupMessages, BookmarksAndHistoryClearing) {
    const std::uint32_t a = freshId();
    const std::uint32_t b = freshId();
    Waiter<bool> clearEmpty;
    // With no members or messages yet, clearing the group's history reports false.
    store_.deleteGroupUserMessages(gid_, clearEmpty.sink());
    EXPECT_FALSE(clearEmpty.get());

    // a's firstmid lies above the 32-bit range; b starts at 0.
    sqlArgs("INSERT INTO zelt_groupuser (gid, uid, firstmid) VALUES (?, ?, 5000000000), (?, ?, 0)", gid_, a,
            gid_, b);
    Waiter<std::uint64_t> first;
    store_.get_group_user_firstmid(gid_, a, first.sink());
    EXPECT_EQ(first.get(), 5'000'000'000ull);
    auto sync = [&](std::uint32_t uid, std::uint64_t mid) {
        Waiter<bool> w;
        store_.update_syncmid(gid_, uid, mid, w.sink());
        return w.get();
    };
    // update_syncmid refuses a mid below the member's firstmid (4'999'999'999 < 5'000'000'000) and
    // accepts one above it. b, with firstmid 0, still accepts a lower mid than before.
    EXPECT_FALSE(sync(a, 4'999'999'999ull));
    EXPECT_TRUE(sync(a, 5'000'000'001ull));
    EXPECT_TRUE(sync(b, 3));
    EXPECT_TRUE(sync(b, 2));  // backwards is allowed
    EXPECT_EQ(sqlArgs("SELECT syncmid FROM zelt_groupuser WHERE gid = ? AND uid = ?", gid_, a)[0]["syncmid"]
                  .as<std::uint64_t>(),
              5'000'000'001ull);

    // Clearing moves every member's firstmid and syncmid to the newest mid, even for a, whose
    // syncmid was far above it.
    save(gid_, a);
    const std::uint64_t newest = save(gid_, a);
    Waiter<bool> clear;
    store_.deleteGroupUserMessages(gid_, clear.sink());
    EXPECT_TRUE(clear.get());
    const auto rows = sqlArgs("SELECT firstmid, syncmid FROM zelt_groupuser WHERE gid = ?", gid_);
    ASSERT_EQ(rows.size(), 2u);
    for (const auto row : rows) {
        EXPECT_EQ(row["firstmid"].as<std::uint64_t>(), newest);
        EXPECT_EQ(row["syncmid"].as<std::uint64_t>(), newest);
    }
    Waiter<std::uint64_t> none;
    // A uid that is not a member gets firstmid 0.
    store_.get_group_user_firstmid(gid_, freshId(), none.sink());
    EXPECT_EQ(none.get(), 0u);
}

// The request maps each gid to a mid, and the answer counts that group's messages above it. gid_
// holds mids 1 to 4, so three lie above 1. quiet's only message is mid 1, so quiet has none and is
// left out of the answer. noTable, which has no tables, appears with 0.
TEST_F(GroupMessages, NewMessageCountsPerGroup) {
    const std::uint32_t quiet = insertGroup(freshText("gm_quiet"));
    ASSERT_TRUE(store_.prepare_group_data_table(quiet));
    const std::uint32_t noTable = insertGroup(freshText("gm_none"));
    for (int i = 0; i < 4; ++i) save(gid_, 1);
    save(quiet, 1);
    Waiter<std::map<std::uint32_t, std::uint32_t>> w;
    store_.get_group_message_count_async({{gid_, 1}, {quiet, 1}, {noTable, 0}}, w.sink());
    EXPECT_EQ(w.get(), (std::map<std::uint32_t, std::uint32_t>{{gid_, 3}, {noTable, 0}}));
    sql("DROP TABLE " + store_.get_group_message_table_name(quiet));
    sql("DROP TABLE " + store_.get_group_message_status_table_name(quiet));

    // calls is read without a Waiter, so for an empty request the callback has run before the call
    // returns. Each empty map adds 1 and anything else adds 100, so 1 means exactly one empty
    // answer.
    int calls = 0;
    broken_.get_group_message_count_async({}, [&](const auto& m) { calls += m.empty() ? 1 : 100; });
    EXPECT_EQ(calls, 1);
}

// Deleting a group's messages empties both the message and the status table, after which
// getGroupMaxMid reports 0.
TEST_F(GroupMessages, DeleteMessagesEmptiesBothTables) {
    const std::uint64_t mid = save(gid_, 1);
    ASSERT_TRUE(report({mid}, 2, MESSAGE_STATUS_READ));
    Waiter<bool> w;
    store_.deleteGroupMessages(gid_, w.sink());
    EXPECT_TRUE(w.get());
    EXPECT_TRUE(sql("SELECT 1 FROM " + store_.get_group_message_table_name(gid_)).empty());
    EXPECT_TRUE(sql("SELECT 1 FROM " + store_.get_group_message_status_table_name(gid_)).empty());
    Waiter<std::uint64_t> max;
    store_.getGroupMaxMid(gid_, max.sink());
    EXPECT_EQ(max.get(), 0u);
}

// getGroupMaxMid gives 0 both for an empty table and on failure. getGroupNewestMid instead returns
// 0 only for an existing empty table, and std::nullopt when the tables are missing or the store
// fails.
TEST_F(GroupMessages, NewestMidTellsAFailedReadFromAnEmptyGroup) {
    const std::uint32_t empty = insertGroup(freshText("gm"));
    ASSERT_TRUE(store_.prepare_group_data_table(empty));
    const std::uint32_t noTables = insertGroup(freshText("gm"));
    const std::uint64_t mid = save(gid_, 1);
    using Mid = std::optional<std::uint64_t>;
    struct Case {
        Tmysql_message_group* store;
        std::uint32_t gid;
        Mid expected;
    };
    for (const Case& c :
         {Case{&store_, gid_, mid}, Case{&store_, empty, 0}, Case{&store_, noTables, std::nullopt},
          Case{&missing_, gid_, std::nullopt}, Case{&broken_, gid_, std::nullopt}}) {
        Waiter<Mid> newest;
        c.store->getGroupNewestMid(c.gid, newest.sink());
        EXPECT_EQ(newest.get(), c.expected) << c.gid;
    }
    // empty's tables are not gid_'s, so TearDown leaves them and they are dropped here.
    sql("DROP TABLE IF EXISTS " + store_.get_group_message_table_name(empty));
    sql("DROP TABLE IF EXISTS " + store_.get_group_message_status_table_name(empty));
}

// Failing stores give 0 for a saved mid and for the maximum, false for every write, null for the
// status detail, an empty array for the message list and an empty read list.
TEST_F(GroupMessages, FailureValues) {
    for (Tmysql_message_group* g : {&missing_, &broken_}) {
        Waiter<std::uint64_t> mid;
        g->save_group_message_data(gid_, 1, "x", 1, 0, mid.sink());
        EXPECT_EQ(mid.get(), 0u);
        Waiter<bool> st, del, clear, sync;
        g->update_group_message_status({1}, gid_, 1, MESSAGE_STATUS_READ, st.sink());
        g->deleteGroupMessages(gid_, del.sink());
        g->deleteGroupUserMessages(gid_, clear.sink());
        g->update_syncmid(gid_, 1, 1, sync.sink());
        EXPECT_FALSE(st.get());
        EXPECT_FALSE(del.get());
        EXPECT_FALSE(clear.get());
        EXPECT_FALSE(sync.get());
        Waiter<Json::Value> detail, all;
        g->get_member_message_status_detail(gid_, 1, 1, detail.sink());
        g->get_group_all_messages(gid_, 1, 0, all.sink());
        EXPECT_TRUE(detail.get().isNull());
        EXPECT_EQ(all.get(), Json::Value(Json::arrayValue));
        Waiter<std::uint64_t> max;
        g->getGroupMaxMid(gid_, max.sink());
        EXPECT_EQ(max.get(), 0u);
        Waiter<Ids> readList;
        g->get_message_status_read_list(gid_, 1, readList.sink());
        EXPECT_TRUE(readList.get().empty());
    }
}

}  // namespace
}  // namespace zt::dbtest
