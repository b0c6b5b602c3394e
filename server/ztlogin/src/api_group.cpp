#include "ztlogin/src/api_group.h"

#include <json/value.h>

#include <optional>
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

web::Task<void> raiseVersions(const std::vector<std::uint32_t>& uids) {
    co_await asyncLambda<bool>([&uids](auto done) { g_mysql_login->incrementUserDataVersionEx(uids, done); });
}

}  // namespace

std::vector<std::uint32_t> parseMemberList(const std::string& text) {
    std::vector<std::uint32_t> uids;
    std::size_t start = 0;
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
    reply["group_name"] = info["name"];
    reply["group_show"] = info["shows"];
    reply["group_remark"] = remark;
    reply["group_member"] = std::move(members);
    reply["member_count"] = count;
    reply["my_nickname"] = nickname;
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
    if (!firstmid) co_return newPackedResponse(memberBody(change, 0, false), kPackedBrotliEncodedUnsized);

    const bool success = co_await asyncLambda<bool>([&change, mid = *firstmid](auto done) {
        g_mysql_group->batchAddGroupMembers(change.gid, change.uids, mid, done);
    });
    co_await raiseVersions(change.uids);
    co_return newPackedResponse(memberBody(change, *firstmid, success), kPackedBrotliEncodedUnsized);
}

web::Task<web::HttpResponsePtr> groupMemberDel(web::HttpRequestPtr req) {
    const auto body = takeBody(*req, readMemberChange, BodyRefusal::empty_400);
    if (!body) co_return body.refusal();
    const MemberChange& change = *body;

    const bool success = co_await asyncLambda<bool>(
        [&change](auto done) { g_mysql_group->batchDeleteGroupMembers(change.gid, change.uids, done); });
    co_await raiseVersions(change.uids);
    co_return newPackedResponse(memberBody(change, 0, success), kPackedBrotliEncodedUnsized);
}

void registerRoutes() {
    web::app().registerHandler("/api/v12/group/general", &groupGeneral, {web::Post});
    web::app().registerHandler("/api/v12/group/adduser", &groupMemberAdd, {web::Post});
    web::app().registerHandler("/api/v12/group/deluser", &groupMemberDel, {web::Post});
}

}  // namespace api_group
