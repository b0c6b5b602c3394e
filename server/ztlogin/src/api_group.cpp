/*
 * Serves three POST group routes. groupGeneral builds a group's card from five database reads made
 * one after another. groupMemberAdd and groupMemberDel read a MemberChange, whose "+"-separated
 * group_member text parseMemberList turns into uids, and write the change. When the write's
 * outcome is unknown, they recheck membership through membersAmong and listedIn to decide success.
 * Both then raise the data version of the listed users, whatever the outcome, and echo the request
 * through memberBody.
 */
#include "ztlogin/src/api_group.h"

#include <json/value.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "web/app.h"
#include "ztlogin/src/async_utils.h"
#include "ztlogin/src/fun_common.h"
#include "ztlogin/src/mysql_group.h"
#include "ztlogin/src/mysql_login.h"
#include "ztlogin/src/mysql_message_group.h"
#include "ztlogin/src/mysql_message_user.h"
#include "ztlogin/src/reply_utils.h"
#include "ztlogin/src/request_fields.h"
#include "ztlogin/src/route_utils.h"

namespace api_group {

namespace {

using async_utils::asyncLambda;

// What the two member routes read from a request.
struct MemberChange {
    std::uint32_t action = 0;
    std::uint32_t gid = 0;
    std::string group_name;    // echoed only
    std::string group_member;  // echoed as received
    // Parsed from group_member by parseMemberList: ids that convert to 0 are dropped and
    // duplicates are kept.
    std::vector<std::uint32_t> uids;
};

MemberChange readMemberChange(const Json::Value& json) {
    using M = MemberChange;
    M change = readRecord<M>(json, {{"action", &M::action},
                                    {"gid", &M::gid},
                                    {"group_name", &M::group_name},
                                    {"group_member", &M::group_member}});
    change.uids = parseMemberList(change.group_member);
    return change;
}

struct GeneralRequest {
    std::uint32_t action = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
};

GeneralRequest readGeneralRequest(const Json::Value& json) {
    using G = GeneralRequest;
    return readRecord<G>(json, {{"action", &G::action}, {"uid", &G::uid}, {"gid", &G::gid}});
}

// success carries the outcome while code stays 200. firstmid is the mid new members start from; it
// is 0 in deletion replies and when an add was refused.
Json::Value memberBody(const MemberChange& change, std::uint64_t firstmid, bool success) {
    Json::Value reply(Json::objectValue);
    reply["code"] = 200;
    reply["action"] = change.action;
    reply["gid"] = change.gid;
    reply["firstmid"] = static_cast<Json::UInt64>(firstmid);
    reply["success"] = success;
    reply["group_name"] = change.group_name;
    reply["group_member"] = change.group_member;
    return reply;
}

using mysql_util::Written;
using Members = std::optional<std::vector<std::uint32_t>>;

// Which of uids are members of gid; the callers treat an empty optional as unknown membership.
// uids is captured by reference, which holds because each caller passes a vector that lives in its
// own coroutine frame across the await.
web::Task<Members> membersAmong(std::uint32_t gid, const std::vector<std::uint32_t>& uids) {
    co_return co_await asyncLambda<Members>(
        [gid, &uids](auto done) { g_mysql_group->findGroupMembers(gid, uids, done); });
}

// How many of the listed users are in found.
std::size_t listedIn(const std::vector<std::uint32_t>& uids, const std::vector<std::uint32_t>& found) {
    // A set of found makes each lookup logarithmic. Duplicates in uids count each time, e.g. uids
    // {3,3,5} against found {3} gives 2, so equality with uids.size() still means every listed id
    // is present.
    const std::set<std::uint32_t> members(found.begin(), found.end());
    return static_cast<std::size_t>(std::count_if(
        uids.begin(), uids.end(), [&members](std::uint32_t uid) { return members.count(uid) != 0; }));
}

std::string groupIds(const MemberChange& change) {
    // The ids for the failure log, with the members joined by "+".
    return "gid " + std::to_string(change.gid) + ", members " + mysql_util::joinIds(change.uids, "+", false);
}

web::Task<void> raiseVersions(const std::vector<std::uint32_t>& uids) {
    // The bool outcome of the increment is discarded.
    co_await asyncLambda<bool>([&uids](auto done) { g_mysql_login->incrementUserDataVersionEx(uids, done); });
}

}  // namespace

// Splits on '+' and converts each piece, skipping any piece that converts to 0. Trace of "12+34":
// the piece [0,2) gives 12 and start becomes 3; no '+' remains, so end is 5 and the piece is "34";
// start then becomes 6, which passes the size and ends the loop.
std::vector<std::uint32_t> parseMemberList(const std::string& text) {
    std::vector<std::uint32_t> uids;
    std::size_t start = 0;
    // Using <= lets the piece after a final '+' be read too, so "12+" reads "12" and then an empty
    // piece, and an empty text reads one empty piece.
    while (start <= text.size()) {
        std::size_t end = text.find('+', start);
        if (end == std::string::npos) end = text.size();
        const std::uint32_t uid = g_fun_common->tring_to_uint32(text.substr(start, end - start));
        if (uid != 0) uids.push_back(uid);
        start = end + 1;
    }
    return uids;
}

web::Task<web::HttpResponsePtr> groupGeneral(web::HttpRequestPtr req) {
    const auto body = takeBody(*req, readGeneralRequest, BodyRefusal::empty_400);
    if (!body) co_return body.refusal();
    const std::uint32_t action = body->action, uid = body->uid, gid = body->gid;

    // Each of the five reads is awaited before the next one starts.
    const std::string remark = co_await asyncLambda<std::string>(
        [uid, gid](auto done) { g_mysql_login->getRemark(uid, CHAT_TYPE_GROUP, gid, done); });
    const Json::Value info =
        co_await asyncLambda<Json::Value>([gid](auto done) { g_mysql_group->getGroupBasicInfo(gid, done); });
    Json::Value members = co_await asyncLambda<Json::Value>(
        [uid, gid](auto done) { g_mysql_group->get13GroupUserInfo(uid, gid, done); });
    const std::uint32_t count = co_await asyncLambda<std::uint32_t>(
        [gid](auto done) { g_mysql_group->getGroupMemberCount(gid, done); });
    const std::string nickname = co_await asyncLambda<std::string>(
        [uid, gid](auto done) { g_mysql_group->getGroupMyNickname(gid, uid, done); });

    Json::Value reply(Json::objectValue);
    reply["code"] = 200;
    reply["action"] = action;
    reply["gid"] = gid;
    // info is const, so a key it lacks reads as null in the reply instead of being added to info.
    reply["group_name"] = info["name"];
    reply["group_show"] = info["shows"];
    reply["group_remark"] = remark;
    reply["group_member"] = std::move(members);
    reply["member_count"] = count;
    reply["my_nickname"] = nickname;
    // The three switches are copied under the same column names that edit/setting writes.
    for (const char* flag : {"ban_speak", "hide_member", "ban_friend"}) reply[flag] = info[flag];
    co_return newPackedResponse(reply, kPlainUnsized);
}

web::Task<web::HttpResponsePtr> groupMemberAdd(web::HttpRequestPtr req) {
    const auto body = takeBody(*req, readMemberChange, BodyRefusal::empty_400);
    if (!body) co_return body.refusal();
    const MemberChange& change = *body;

    // Stored with a first mid of 0, a new member would see the group's whole earlier history; when the
    // newest mid cannot be read nobody is added.
    const std::optional<std::uint64_t> firstmid = co_await asyncLambda<std::optional<std::uint64_t>>(
        [gid = change.gid](auto done) { g_mysql_message_group->getGroupNewestMid(gid, done); });
    // Nothing is written when the newest mid is unknown; the reply carries success false and
    // firstmid 0.
    if (!firstmid) co_return newPackedResponse(memberBody(change, 0, false), kPackedBrotliEncodedUnsized);

    // Who is there already: after a lost answer, the members added are those not among them.
    const Members before = co_await membersAmong(change.gid, change.uids);
    // mid is captured by value. change lives in the coroutine frame, so capturing it by reference
    // stays valid across the await.
    const Written w = co_await asyncLambda<Written>([&change, mid = *firstmid](auto done) {
        g_mysql_group->addGroupMembers(change.gid, change.uids, mid, done);
    });
    // An empty list succeeds without a statement.
    bool success = w.ok() && (w.affected != 0 || change.uids.empty());
    if (!w.ok()) {
        bool stored = false;
        // A recheck happens only for an unknown outcome on a settled write whose earlier
        // membership is known. Example: uids {3,5} with 3 already a member; if both are found
        // afterwards, stored is true, and success is true because before held 1 of 2. Had both
        // been members before, success would stay false even though stored is true.
        if (w.state == Written::State::unknown && w.settled && before) {
            const Members after = co_await membersAmong(change.gid, change.uids);
            stored = after && listedIn(change.uids, *after) == change.uids.size();
            success = stored && listedIn(change.uids, *before) != change.uids.size();
        }
        // A failure whose members are all found afterwards is not logged.
        if (!stored) logNotWritten("group/adduser", groupIds(change), w.problem);
    }
    // Versions are raised whether or not the add succeeded.
    co_await raiseVersions(change.uids);
    co_return newPackedResponse(memberBody(change, *firstmid, success), kPackedBrotliEncodedUnsized);
}

web::Task<web::HttpResponsePtr> groupMemberDel(web::HttpRequestPtr req) {
    const auto body = takeBody(*req, readMemberChange, BodyRefusal::empty_400);
    if (!body) co_return body.refusal();
    const MemberChange& change = *body;

    const Written w = co_await asyncLambda<Written>(
        [&change](auto done) { g_mysql_group->removeGroupMembers(change.gid, change.uids, done); });
    // A write that answered counts as success even when it removed no rows.
    bool success = w.ok();
    // After a lost answer the members left tell.
    if (!success && w.state == Written::State::unknown && w.settled) {
        const Members left = co_await membersAmong(change.gid, change.uids);
        // Success only when none of the listed users remain; a failed reread leaves success false.
        success = left && listedIn(change.uids, *left) == 0;
    }
    if (!success) logNotWritten("group/deluser", groupIds(change), w.problem);
    co_await raiseVersions(change.uids);
    // A deletion reply always carries firstmid 0.
    co_return newPackedResponse(memberBody(change, 0, success), kPackedBrotliEncodedUnsized);
}

void registerRoutes() {
    web::app().registerHandler("/api/v12/group/general", &groupGeneral, {web::Post});
    web::app().registerHandler("/api/v12/group/adduser", &groupMemberAdd, {web::Post});
    web::app().registerHandler("/api/v12/group/deluser", &groupMemberDel, {web::Post});
}

}  // namespace api_group
