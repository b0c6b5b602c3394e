/*
 * Helpers for the action-route tests: they build and send action requests over HTTP, post the
 * direct and group messages to act on, parse the message-action frames that devices receive, and
 * read back the history, status and content rows the server writes. Every request and query goes
 * through the suite's installation `in()`, whose database handle serves all the row readers.
 * Readers that must wait for asynchronous writes poll through `waitFor`, while `settle` gives a
 * fixed pause before a test checks that nothing changed. Status readers turn a row into one short
 * text so a test compares a single string.
 */
#include "action_env.h"

#include <cstdlib>
#include <thread>

namespace action {

using zt::test::rd16;
using zt::test::rd32;
using zt::test::rd64;

namespace {

// The frame offset of a record body offset.
constexpr std::size_t B(std::size_t bodyOffset) {
    // Record fields start 10 bytes into the frame, so body offset 2 is frame byte 12; readAction
    // reads the 16-bit length at frame offset 0, ahead of the body.
    return 10 + bodyOffset;
}

// Time columns of a status row, with the letter each stands for.
const char* const kTimeColumns =
    "sent_time IS NOT NULL AS s, delivered_time IS NOT NULL AS d, "
    "read_time IS NOT NULL AS r, edited_time IS NOT NULL AS e, "
    "revoked_time IS NOT NULL AS v, deleted_time IS NOT NULL AS x";

// Only the first row is used, and no row gives "none". Example: status 66 with only sent_time and
// revoked_time set gives "66 s---v-".
std::string describeStatus(const web::orm::Result& r) {
    if (r.empty()) return "none";
    std::string text = std::to_string(r[0]["status"].as<uint32_t>()) + " ";
    // The letters double as the column aliases in kTimeColumns, so their order here fixes the
    // order of the text.
    for (const char* letter : {"s", "d", "r", "e", "v", "x"}) text += r[0][letter].as<bool>() ? letter : "-";
    return text;
}

}  // namespace

// Reads fixed-width fields at body offsets 2 through 34, then the NUL-ended content from body
// offset 39; body offsets 0 and 1 are not read.
ActionFrame readAction(const Bytes& f) {
    ActionFrame a;
    a.user_uid = rd32(f, B(2));
    a.group_gid = rd32(f, B(6));
    a.server_mid = rd64(f, B(10));
    a.send_uid = rd32(f, B(18));
    a.recv_uid = rd32(f, B(22));
    a.send_post = rd32(f, B(26));
    a.recv_post = rd32(f, B(30));
    a.sync_status = rd32(f, B(34));
    // The size check keeps a frame that ends before this byte from being read past its end; such a
    // frame reads as false.
    a.other_side = f.size() > B(38) && f[B(38)] != 0;
    std::size_t i = B(39);
    // Stops at the first NUL or at the frame's end; with no NUL, i ends at f.size() and whole
    // below comes out false.
    for (; i < f.size() && f[i] != 0; ++i) a.content.push_back(static_cast<char>(f[i]));
    const Bytes trailer{0x1F, 0x1E, 0x1D, 0x1C};
    // whole needs exactly the four trailer bytes after the content's NUL, a 16-bit length at
    // offset 0 equal to the frame size, and those four bytes last. Example: content "ab" puts the
    // NUL at 51, so the frame must be 56 bytes long and say 56 at its start.
    a.whole = i + 1 + trailer.size() == f.size() && rd16(f, 0) == f.size() &&
              std::equal(trailer.begin(), trailer.end(), f.end() - 4);
    return a;
}

// A fixed 300 ms pause before a test asserts that something did not happen, since an absence
// cannot be polled for.
void settle() {
    std::this_thread::sleep_for(300ms);
}

// Logs a device in as uid through the kernel port; a zero socket id means the log-in got no
// answer, which fails the test without stopping it, and the device is returned anyway.
std::unique_ptr<KernelUser> ActionSuite::user(uint32_t uid) {
    auto u = std::make_unique<KernelUser>(in().kernelPort(), uid);
    EXPECT_NE(u->socketId(), 0u) << "log-in of " << uid << " not answered";
    return u;
}

// Action code 31 is fixed; the route echoes it back, which act checks.
Json::Value ActionSuite::actionBody(uint32_t user_uid, uint32_t socket_id, uint32_t gid, uint64_t mid,
                                    uint32_t send_uid, uint32_t recv_uid, uint32_t send_post,
                                    uint32_t recv_post, uint32_t status, bool other_side,
                                    const std::string& content) {
    Json::Value body;
    body["action"] = 31;
    body["socket_id"] = socket_id;
    body["user_uid"] = user_uid;
    body["group_gid"] = gid;
    // The cast picks JsonCpp's 64-bit unsigned value, so mids above 32 bits survive into the body.
    body["server_mid"] = static_cast<Json::UInt64>(mid);
    body["send_uid"] = send_uid;
    body["recv_uid"] = recv_uid;
    body["send_post"] = send_post;
    body["recv_post"] = recv_post;
    body["sync_status"] = status;
    body["other_side"] = other_side;
    // An empty content leaves the field out instead of sending an empty string.
    if (!content.empty()) body["content"] = content;
    return body;
}

HttpAnswer ActionSuite::tryAct(uint32_t user_uid, uint32_t socket_id, uint32_t gid, uint64_t mid,
                               uint32_t send_uid, uint32_t recv_uid, uint32_t send_post, uint32_t recv_post,
                               uint32_t status, bool other_side, const std::string& content) {
    return post("/api/v12/kernel/message/action",
                actionBody(user_uid, socket_id, gid, mid, send_uid, recv_uid, send_post, recv_post, status,
                           other_side, content));
}

// Every check is a non-fatal EXPECT, so a refused request is reported and its answer is still
// returned to the caller.
HttpAnswer ActionSuite::act(uint32_t user_uid, uint32_t socket_id, uint32_t gid, uint64_t mid,
                            uint32_t send_uid, uint32_t recv_uid, uint32_t send_post, uint32_t recv_post,
                            uint32_t status, bool other_side, const std::string& content) {
    HttpAnswer answer = tryAct(user_uid, socket_id, gid, mid, send_uid, recv_uid, send_post, recv_post,
                               status, other_side, content);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json["code"].asInt(), 200);
    EXPECT_EQ(answer.json["action"].asInt(), 31);
    EXPECT_EQ(answer.json["server_mid"].asUInt64(), mid);
    return answer;
}

// The post numbers come from the posting route's answer; the action route and each side's history
// rows use them.
Posted ActionSuite::postDirect(uint32_t from, uint32_t to, uint32_t socket_id, const std::string& content) {
    Json::Value m;
    m["socket_id"] = socket_id;
    m["send_uid"] = from;
    m["recv_uid"] = to;
    m["content"] = content;
    const auto answer = in().postMessage(m);
    EXPECT_TRUE(answer && answer->json["server_mid"].asUInt64() != 0)
        << (answer ? answer->body : "no answer");
    // With no answer the caller gets an all-zero Posted.
    if (!answer) return {};
    return {answer->json["server_mid"].asUInt64(), answer->json["send_post"].asUInt(),
            answer->json["recv_post"].asUInt()};
}

uint64_t ActionSuite::postGroup(uint32_t gid, uint32_t from, uint32_t socket_id, const std::string& content) {
    Json::Value m;
    m["socket_id"] = socket_id;
    m["group_gid"] = gid;
    m["send_uid"] = from;
    m["content"] = content;
    const auto answer = in().postMessage(m);
    // A missing answer yields mid 0, which the expectation below reports.
    const uint64_t mid = answer ? answer->json["server_mid"].asUInt64() : 0;
    EXPECT_NE(mid, 0u) << (answer ? answer->body : "no answer");
    return mid;
}

// Each poll reruns the query and keeps its rows, so when the wait runs out the last, shorter read
// is returned. With count 0 the first read already satisfies the wait and is a one-shot snapshot,
// so callers that expect nothing settle first.
std::vector<HistoryRow> ActionSuite::history(int flag_type, uint32_t flag_id, std::size_t count) {
    const auto read = [&] {
        std::vector<HistoryRow> rows;
        const auto r = in().db()->execSqlSync(
            "SELECT recv_uid, post_mid, status, content FROM zelt_msg_action_history WHERE flag_type = ? AND "
            "flag_id = ? ORDER BY hid",
            flag_type, flag_id);
        for (const auto row : r) {
            HistoryRow h{row["recv_uid"].as<uint32_t>(), row["post_mid"].as<uint64_t>(),
                         row["status"].as<uint32_t>(), std::nullopt};
            // A NULL content stays nullopt, so rows of actions without text compare equal to a row
            // built with std::nullopt.
            if (!row["content"].isNull()) h.content = row["content"].as<std::string>();
            rows.push_back(std::move(h));
        }
        return rows;
    };
    std::vector<HistoryRow> rows;
    in().waitFor([&] { return (rows = read()).size() >= count; }, 10);
    return rows;
}

// Reads the direct message's row from zelt_msg_status_user; describeStatus gives the form of the
// text.
std::string ActionSuite::statusOf(uint64_t mid) {
    return describeStatus(in().db()->execSqlSync(
        std::string("SELECT status, ") + kTimeColumns + " FROM zelt_msg_status_user WHERE mid = ?", mid));
}

std::string ActionSuite::groupStatusOf(uint32_t gid, uint64_t mid, uint32_t member) {
    // Each group keeps its own status table named after its gid, with one row per member, so the
    // member picks the row.
    return describeStatus(in().db()->execSqlSync(std::string("SELECT status, ") + kTimeColumns +
                                                     " FROM zelt_msg_group_" + std::to_string(gid) +
                                                     "_status WHERE mid = ? AND recv_uid = ?",
                                                 mid, member));
}

std::string ActionSuite::contentOf(uint64_t mid) {
    const auto r = in().db()->execSqlSync("SELECT content FROM zelt_msg_data_user WHERE mid = ?", mid);
    // A missing row reads as "(none)".
    return r.empty() ? std::string("(none)") : r[0]["content"].as<std::string>();
}

}  // namespace action
