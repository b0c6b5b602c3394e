// The action-sync replacement by post number and the status queries of direct and group messages,
// read from rows the tests write; and the answers to bodies that are not JSON.
#include <algorithm>
#include <string>
#include <vector>

#include "action_env.h"

namespace action {
namespace {

// Rows written straight into the tables, and the detail query.
class StoredRows : public ActionSuite {
  protected:
    // A direct message and, unless status is negative, its status row.
    static uint64_t storeDirect(uint32_t from, uint32_t to, uint32_t send_post, uint32_t recv_post,
                                const std::string& text, int status = 0x02);
    // Posts an action-12 detail query and returns the unpacked reply; groupmember is sent only
    // when it is not null.
    static Json::Value detail(uint32_t flag_type, uint32_t flag_id, uint32_t recv_uid, uint64_t mid,
                              Json::Value groupmember);
};

// Two fixtures over the same helpers, separating the sync tests from the status queries.
class ActionSync : public StoredRows {};
class StatusQuery : public StoredRows {};

uint64_t StoredRows::storeDirect(uint32_t from, uint32_t to, uint32_t send_post, uint32_t recv_post,
                                 const std::string& text, int status) {
    const auto db = in().db();
    // The new row's mid is taken from the insert; with status -1, no status row is written, giving
    // a message without one.
    const uint64_t mid = db->execSqlSync(
                               "INSERT INTO zelt_msg_data_user (send_uid, recv_uid, send_post, recv_post, "
                               "content) VALUES (?, ?, ?, "
                               "?, ?)",
                               from, to, send_post, recv_post, text)
                             .insertId();
    if (status >= 0)
        db->execSqlSync(
            "INSERT INTO zelt_msg_status_user (mid, send_uid, recv_uid, status) VALUES (?, ?, ?, ?)", mid,
            from, to, status);
    return mid;
}

// Names sorted, so that a reply can be compared with the sorted kEchoed list.
std::vector<std::string> members(const Json::Value& object) {
    std::vector<std::string> names = object.getMemberNames();
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> texts(const Json::Value& list) {
    std::vector<std::string> out;
    for (const auto& v : list) out.push_back(v.asString());
    return out;
}

// The packed reply of the status routes, unpacked; null when it is not one.
Json::Value unpacked(const HttpAnswer& answer) {
    // Expects a brotli reply that carries its size; .json is null when the answer is no such
    // reply.
    return zt::test::expectPacked(answer, {.encoding = "br", .sized = true}).json;
}

TEST_F(ActionSync, ReplacesTheTextOfTheMessageNamedByPostNumber) {
    const uint32_t a = fresh(), b = fresh(), c = fresh();
    auto recipient = user(b);
    // a's post 5 is m1 (b's post 9); b's post 5 is m2, from c.
    const uint64_t m1 = storeDirect(a, b, 5, 9, "old");
    const uint64_t m2 = storeDirect(c, b, 1, 5, "other");

    // Case 1: group_gid 7 with post 5 picks m1 by a's post rather than m2, which is b's post 5.
    // Case 2: status 256 leaves the text as it was. Case 3: group_gid 0 with post 9 picks m1 by
    // b's post.
    const struct {
        uint32_t group_gid, post_mid, status;
        std::string content, m1Text;
    } cases[] = {{7, 5, 512, "by the sender's post", "by the sender's post"},
                 {0, 9, 256, "not replaced", "by the sender's post"},
                 {0, 9, 512, "by the recipient's post", "by the recipient's post"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        Json::Value body;
        body["action"] = 4;
        body["group_gid"] = c.group_gid;
        body["send_uid"] = a;
        body["recv_uid"] = b;
        body["post_mid"] = c.post_mid;
        body["status"] = c.status;
        body["content"] = c.content;
        const HttpAnswer answer = post("/api/v12/kernel/message/action/sync", body);
        EXPECT_EQ(answer.status, 200);
        EXPECT_TRUE(hasType(answer.contentType, "application/json")) << answer.contentType;
        // Unlike the status routes, this reply is compressed but carries no x-o-size header.
        EXPECT_EQ(answer.header("content-encoding"), "br");
        EXPECT_EQ(answer.header("x-o-size"), "");
        Json::Value expected;
        expected["code"] = 200;
        expected["action"] = 4;
        // The whole body, decompressed, must be exactly the styled code and action object.
        EXPECT_EQ(unbrotli(answer.body), expected.toStyledString());
        // The text is stored asynchronously, so the test waits for it.
        EXPECT_TRUE(in().waitFor([&] { return contentOf(m1) == c.m1Text; })) << contentOf(m1);
    }
    settle();
    EXPECT_EQ(contentOf(m2), "other");
    // 514 is the stored 0x02 plus 512 from the sync; the 256 case adds no bit.
    EXPECT_EQ(statusOf(m1), "514 s-----");
    EXPECT_EQ(statusOf(m2), "2 s-----");
    // A sync is neither relayed to the recipient nor written to the action history.
    EXPECT_TRUE(recipient->neverGets(kMessageActionCommand, 300ms));
    EXPECT_TRUE(history(0, b, 0).empty());
}

TEST_F(StatusQuery, GetAnswersTheFoundPairsInMidOrder) {
    const uint32_t a = fresh(), b = fresh(), c = fresh();
    const uint64_t m1 = storeDirect(a, b, 1, 1, "x", 0x02);
    const uint64_t m2 = storeDirect(a, b, 2, 2, "x", 0x06);
    const uint64_t m3 = storeDirect(a, b, 3, 3, "x", 0x26);
    const uint64_t toC = storeDirect(a, c, 4, 1, "x", 0x02);
    // A message without a status row, which the query must not find.
    const uint64_t noRow = storeDirect(a, b, 5, 4, "x", -1);
    // Its low 32 bits equal m1, yet it must not be found.
    const uint64_t high = m1 + (uint64_t{1} << 32);

    const auto list = [](std::initializer_list<Json::Value> values) {
        Json::Value v(Json::arrayValue);
        for (const auto& e : values) v.append(e);
        return v;
    };
    using U = Json::UInt64;
    const struct {
        const char* name;
        Json::Value mids;
        std::vector<uint64_t> found;
        std::vector<uint32_t> statuses;
    } cases[] = {
        {"any order", list({U(m3), U(m1), U(m2)}), {m1, m2, m3}, {0x02, 0x06, 0x26}},
        {"texts and numbers only",
         list({std::to_string(m1), U(m2), -1, 1.5, true, Json::Value(), list({U(m3)})}),
         {m1, m2},
         {0x02, 0x06}},
        {"twice", list({U(m2), U(m2)}), {m2}, {0x06}},
        {"other recipient, no row, above 32 bits", list({U(toC), U(noRow), U(high)}), {}, {}},
        {"a text that is no number", list({"abc"}), {}, {}},
        {"not an array", Json::Value("1,2"), {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value body;
        body["action"] = 9;
        body["uid"] = a;
        // flag_type is sent as text, yet the reply echoes it as the number 3.
        body["flag_type"] = "3";
        body["flag_id"] = b;
        body["mids"] = c.mids;
        const Json::Value reply = unpacked(post("/api/v12/sync/status/get", body));
        EXPECT_EQ(reply["code"].asInt(), 200);
        EXPECT_EQ(reply["action"].asUInt(), 9u);
        EXPECT_EQ(reply["flag_type"].asInt(), 3);
        EXPECT_EQ(reply["flag_id"].asUInt(), b);
        std::vector<uint64_t> found;
        for (const auto& v : reply["mids"]) found.push_back(v.asUInt64());
        std::vector<uint32_t> statuses;
        for (const auto& v : reply["statuses"]) statuses.push_back(v.asUInt());
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(statuses, c.statuses);
        // total_count equals the number of found pairs.
        EXPECT_EQ(reply["total_count"].asUInt(), c.found.size());
    }
}

Json::Value StoredRows::detail(uint32_t flag_type, uint32_t flag_id, uint32_t recv_uid, uint64_t mid,
                               Json::Value groupmember) {
    Json::Value body;
    body["action"] = 12;
    body["flag_type"] = flag_type;
    body["flag_id"] = flag_id;
    body["recv_uid"] = recv_uid;
    // Cast so that mids above 32 bits keep their full value in the body.
    body["mid"] = static_cast<Json::UInt64>(mid);
    if (!groupmember.isNull()) body["groupmember"] = groupmember;
    return unpacked(post("/api/v12/sync/status/detail", body));
}

// Alphabetical, matching the output of members(); these are the only members of a reply for which
// no row was found.
const std::vector<std::string> kEchoed = {"action",      "code", "flag_id", "flag_type",
                                          "groupmember", "mid",  "recv_uid"};

TEST_F(StatusQuery, DetailOfADirectMessage) {
    const uint32_t a = fresh(), b = fresh();
    const uint64_t read = storeDirect(a, b, 1, 1, "x", 0x26);
    // Sets times so that the reply's delivered_time and read_time can be compared exactly.
    in().db()->execSqlSync(
        "UPDATE zelt_msg_status_user SET delivered_time = '2026-01-02 03:04:05', read_time = '2026-01-02 "
        "03:04:06' "
        "WHERE mid = ?",
        read);
    const uint64_t noRow = storeDirect(a, b, 2, 2, "x", -1);

    // flag_type 0 queries a direct message, and flag_id is the recipient.
    Json::Value reply = detail(0, b, 0, read, Json::Value());
    EXPECT_EQ(reply["code"].asInt(), 200);
    EXPECT_EQ(reply["action"].asUInt(), 12u);
    EXPECT_EQ(reply["flag_id"].asUInt(), b);
    EXPECT_EQ(reply["mid"].asUInt64(), read);
    // groupmember was not sent, so it is echoed as false.
    EXPECT_FALSE(reply["groupmember"].asBool());
    EXPECT_EQ(reply["delivered_time"].asString(), "2026-01-02 03:04:05");
    EXPECT_EQ(reply["read_time"].asString(), "2026-01-02 03:04:06");
    EXPECT_FALSE(reply["sent_time"].asString().empty());
    EXPECT_EQ(reply["status"].asUInt(), 0x26u);
    // Edit and delete times never set are left out of the reply rather than sent empty.
    EXPECT_FALSE(reply.isMember("edited_time"));
    EXPECT_FALSE(reply.isMember("deleted_time"));

    // No row, or a mid whose low 32 bits name the read message: only the echoed members.
    for (const uint64_t mid : {noRow, read + (uint64_t{1} << 32)}) {
        reply = detail(0, b, 0, mid, Json::Value());
        EXPECT_EQ(members(reply), kEchoed);
        EXPECT_EQ(reply["mid"].asUInt64(), mid);
    }

    // flag_type 2 is refused with 400, and no status is returned.
    reply = detail(2, b, 0, read, Json::Value());
    EXPECT_EQ(reply["code"].asInt(), 400);
    EXPECT_EQ(reply["error"].asString(), "Unsupported flag_type");
    EXPECT_FALSE(reply.isMember("status"));
}

TEST_F(StatusQuery, DetailOfAGroupMessageListsItsReaders) {
    const uint32_t x = fresh(), y = fresh(), z = fresh(), outsider = fresh();
    // outsider is not in the group but gets a status row below.
    const uint32_t gid = in().makeGroup({x, y, z}, {});
    const std::string g = std::to_string(gid);
    const uint64_t mid =
        in().db()
            ->execSqlSync("INSERT INTO zelt_msg_group_" + g + " (send_uid, content) VALUES (?, 'hi')", x)
            .insertId();
    // y has read (status 32 with a read time), z has not (4, no read time), and outsider has read
    // (36).
    in().db()->execSqlSync(
        "INSERT INTO zelt_msg_group_" + g +
            "_status (mid, recv_uid, status, read_time) VALUES (?, ?, 32, '2026-03-04 05:06:07'), "
            "(?, ?, 4, NULL), (?, ?, 36, '2026-03-04 05:06:08')",
        mid, y, mid, z, mid, outsider);

    // Without groupmember, read_users lists each reader, member or not, as "uid:1".
    Json::Value reply = detail(1, gid, 0, mid, Json::Value());
    std::vector<std::string> readers = texts(reply["read_users"]);
    // Sorted, because the order of read_users is not asserted.
    std::sort(readers.begin(), readers.end());
    EXPECT_EQ(readers, (std::vector<std::string>{std::to_string(y) + ":1", std::to_string(outsider) + ":1"}));
    EXPECT_EQ(reply["read_count"].asUInt(), 2u);
    EXPECT_FALSE(reply["groupmember"].asBool());

    // With the member list: every member, the readers marked; a reader who is no member is only counted.
    for (const Json::Value& flag : {Json::Value(true), Json::Value(1)}) {
        // Both true and 1 are accepted as groupmember.
        reply = detail(1, gid, 0, mid, flag);
        std::vector<std::string> listed = texts(reply["read_users"]);
        std::sort(listed.begin(), listed.end());
        // x, the sender, has no status row and is listed unmarked; outsider drops out of the list
        // but still counts in read_count.
        EXPECT_EQ(listed,
                  (std::vector<std::string>{std::to_string(x), std::to_string(y) + ":1", std::to_string(z)}));
        EXPECT_EQ(reply["read_count"].asUInt(), 2u);
        EXPECT_TRUE(reply["groupmember"].asBool());
    }

    // A nonzero recv_uid asks for that reader's own row instead of the reader list.
    reply = detail(1, gid, y, mid, Json::Value());
    EXPECT_EQ(reply["read_time"].asString(), "2026-03-04 05:06:07");
    EXPECT_EQ(reply["status"].asUInt(), 32u);
    // y's delivered_time was never set, so it is absent.
    EXPECT_FALSE(reply.isMember("delivered_time"));
    EXPECT_FALSE(reply.isMember("read_users"));

    // The low 32 bits name the message, but the high mid finds nothing.
    reply = detail(1, gid, y, mid + (uint64_t{1} << 32), Json::Value());
    EXPECT_EQ(members(reply), kEchoed);
}

TEST_F(StatusQuery, BodiesThatAreNotJsonOrHoldNoBooleanAreRefused) {
    for (const char* route : {"/api/v12/kernel/message/action", "/api/v12/kernel/message/action/sync",
                              "/api/v12/sync/status/get", "/api/v12/sync/status/detail"}) {
        SCOPED_TRACE(route);
        // Raw body, bypassing the JSON helper, so that malformed text reaches the route.
        const auto answer = zt::test::httpPost(in().httpPort(), route, "{not json");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 400);
        EXPECT_EQ(answer->body, "Invalid JSON");
        EXPECT_NE(answer->contentType.find("text/plain"), std::string::npos);
    }
    // A text where a boolean is read cannot be converted.
    const auto action = zt::test::httpPost(in().httpPort(), "/api/v12/kernel/message/action",
                                           R"({"sync_status": 64, "other_side": "yes"})");
    ASSERT_TRUE(action);
    // A body that parses but holds text where a boolean is read fails with 500, not 400.
    EXPECT_EQ(action->status, 500);
    const auto query = zt::test::httpPost(in().httpPort(), "/api/v12/sync/status/detail",
                                          R"({"flag_type": 1, "groupmember": "yes"})");
    ASSERT_TRUE(query);
    EXPECT_EQ(query->status, 500);
}

}  // namespace
}  // namespace action
