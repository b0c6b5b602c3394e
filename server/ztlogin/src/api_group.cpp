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
    MemberChange change;
    change.action = fastGetUInt32(json, "action");
    change.gid = fastGetUInt32(json, "gid");
    change.group_name = safeGetStr(json, "group_name", "");
    change.group_member = safeGetStr(json, "group_member", "");
    change.uids = parseMemberList(change.group_member);
    return change;
}

web::HttpResponsePtr memberReply(const MemberChange& change, std::uint64_t firstmid, bool success) {
    Json::Value reply(Json::objectValue);
    reply["code"] = 200;
    reply["action"] = change.action;
    reply["gid"] = change.gid;
    reply["firstmid"] = static_cast<Json::UInt64>(firstmid);
    reply["success"] = success;
    reply["group_name"] = change.group_name;
    reply["group_member"] = change.group_member;
    return newPackedResponse(reply, {.original_size = false, .brotli_encoding = true});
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
    const auto json = req->jsonObject();
    if (!json) co_return newBadRequestResponse("");
    const std::uint32_t action = fastGetUInt32(*json, "action");
    const std::uint32_t uid = fastGetUInt32(*json, "uid");
    const std::uint32_t gid = fastGetUInt32(*json, "gid");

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
    co_return newPackedResponse(reply, {.compress = false, .original_size = false});
}

web::Task<web::HttpResponsePtr> groupMemberAdd(web::HttpRequestPtr req) {
    const auto json = req->jsonObject();
    if (!json) co_return newBadRequestResponse("");
    const MemberChange change = readMemberChange(*json);

    // Stored with a first mid of 0, a new member would see the group's whole earlier history; when the
    // newest mid cannot be read nobody is added.
    const std::optional<std::uint64_t> firstmid = co_await asyncLambda<std::optional<std::uint64_t>>(
        [gid = change.gid](auto done) { g_mysql_message_group->getGroupNewestMid(gid, done); });
    if (!firstmid) co_return memberReply(change, 0, false);

    const bool success = co_await asyncLambda<bool>([&change, mid = *firstmid](auto done) {
        g_mysql_group->batchAddGroupMembers(change.gid, change.uids, mid, done);
    });
    co_await raiseVersions(change.uids);
    co_return memberReply(change, *firstmid, success);
}

web::Task<web::HttpResponsePtr> groupMemberDel(web::HttpRequestPtr req) {
    const auto json = req->jsonObject();
    if (!json) co_return newBadRequestResponse("");
    const MemberChange change = readMemberChange(*json);

    const bool success = co_await asyncLambda<bool>(
        [&change](auto done) { g_mysql_group->batchDeleteGroupMembers(change.gid, change.uids, done); });
    co_await raiseVersions(change.uids);
    co_return memberReply(change, 0, success);
}

void registerRoutes() {
    web::app().registerHandler("/api/v12/group/general", &groupGeneral, {web::Post});
    web::app().registerHandler("/api/v12/group/adduser", &groupMemberAdd, {web::Post});
    web::app().registerHandler("/api/v12/group/deluser", &groupMemberDel, {web::Post});
}

}  // namespace api_group
