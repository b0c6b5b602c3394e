#include "ztlogin/src/api_sync.h"

#include <json/value.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>

#include "web/app.h"
#include "ztlogin/src/async_utils.h"
#include "ztlogin/src/mysql_message_group.h"
#include "ztlogin/src/mysql_message_user.h"
#include "ztlogin/src/reply_utils.h"
#include "ztlogin/src/request_fields.h"
#include "ztlogin/src/run_mid_cache.h"

namespace api_sync {

namespace {

using async_utils::asyncLambda;
using Done = std::function<void(Json::Value)>;

web::Task<Json::Value> userMessages(std::uint32_t uid, std::uint32_t post_from, std::uint64_t post_to) {
    co_return co_await asyncLambda<Json::Value>([=](Done done) {
        g_mysql_message_user->get_user_all_messages(uid, post_from, post_to, std::move(done));
    });
}

web::Task<Json::Value> actionHistory(std::int32_t flag_type, std::uint32_t flag_id, std::uint32_t recv_uid,
                                     std::uint64_t hid) {
    co_return co_await asyncLambda<Json::Value>([=](Done done) {
        g_mysql_message_user->get_message_action_history(flag_type, flag_id, recv_uid, hid, std::move(done));
    });
}

web::Task<Json::Value> groupMessages(std::uint32_t gid, std::uint32_t uid, std::uint64_t after) {
    co_return co_await asyncLambda<Json::Value>(
        [=](Done done) { g_mysql_message_group->get_group_all_messages(gid, uid, after, std::move(done)); });
}

web::Task<std::optional<std::uint64_t>> memberFirstMid(std::uint32_t gid, std::uint32_t uid) {
    co_return co_await asyncLambda<std::optional<std::uint64_t>>(
        [=](std::function<void(std::optional<std::uint64_t>)> done) {
            g_mysql_message_group->get_group_member_firstmid(gid, uid, std::move(done));
        });
}

std::uint32_t lastPostHandedOut(std::uint32_t uid) {
    return g_run_mid_cache != nullptr ? g_run_mid_cache->find(uid) : 0;
}

web::Task<bool> awaitFlag(std::function<void(std::function<void(bool)>)> start) {
    co_return co_await asyncLambda<bool>(std::move(start));
}

// The short replies of clear and syncmid: the compact JSON text itself, sized by X-O-Size.
web::HttpResponsePtr plainReply(const Json::Value& body, bool json_content_type) {
    PackedReplyOptions options;
    options.compress = false;
    options.json_content_type = json_content_type;
    return newPackedResponse(body, options);
}

// The clear's answer; refused, it says why with status 500.
web::HttpResponsePtr clearReply(std::uint32_t action, std::uint32_t flag_type, std::uint32_t flag_id,
                                bool done) {
    Json::Value body(Json::objectValue);
    body["code"] = done ? 200 : 500;
    body["action"] = action;
    body["flag_type"] = flag_type;
    body["flag_id"] = flag_id;
    if (!done) body["message"] = "Database error";
    auto response = plainReply(body, false);
    if (!done) response->setStatusCode(web::k500InternalServerError);
    return response;
}

// The last numbers the cache handed out to the two users, which the rows may not show.
struct CachedPosts {
    std::uint32_t uid = 0, partner = 0;
    bool operator==(const CachedPosts&) const = default;
};

// Raises both users' marks to the cached numbers; false when the database refused.
web::Task<bool> raiseMarks(std::uint32_t uid, std::uint32_t partner, CachedPosts posts) {
    if (posts.uid == 0 && posts.partner == 0) co_return true;
    co_return co_await awaitFlag([=](std::function<void(bool)> done) {
        g_mysql_message_user->raise_user_post_marks(uid, posts.uid, partner, posts.partner, std::move(done));
    });
}

}  // namespace

web::Task<web::HttpResponsePtr> syncUser(web::HttpRequestPtr req) {
    const auto json = req->jsonObject();
    if (!json) co_return newInvalidJsonResponse();
    const std::uint32_t action = fastGetUInt32(*json, "action");
    const std::uint32_t flag_id = fastGetUInt32(*json, "flag_id");
    const std::uint32_t local_postmid = fastGetUInt32(*json, "local_postmid");
    const std::uint32_t server_postmid = fastGetUInt32(*json, "server_postmid");
    const std::uint64_t local_hid = fastGetUInt64(*json, "local_hid");

    Json::Value sync = newMessageSyncObject(action, CHAT_TYPE_USER, flag_id);
    sync["message_list"] = co_await userMessages(flag_id, local_postmid, server_postmid);
    sync["action_list"] = co_await actionHistory(CHAT_TYPE_USER, flag_id, 0, local_hid);
    co_return newFileModeResponse(std::move(sync));
}

web::Task<web::HttpResponsePtr> syncGroup(web::HttpRequestPtr req) {
    const auto json = req->jsonObject();
    if (!json) co_return newInvalidJsonResponse();
    const std::uint32_t action = fastGetUInt32(*json, "action");
    const std::uint32_t gid = fastGetUInt32(*json, "flag_id");
    const std::uint32_t recv_uid = fastGetUInt32(*json, "recv_uid");
    const std::uint64_t local_postmid = fastGetUInt64(*json, "local_postmid");
    const std::uint64_t local_hid = fastGetUInt64(*json, "local_hid");

    Json::Value sync = newMessageSyncObject(action, CHAT_TYPE_GROUP, gid);
    // Without a member row there is no bookmark to hide the history before it: nothing is sent rather
    // than the group's whole history.
    const std::optional<std::uint64_t> firstmid = co_await memberFirstMid(gid, recv_uid);
    if (firstmid) {
        const std::uint64_t start = std::max(local_postmid, *firstmid);
        sync["message_list"] = co_await groupMessages(gid, recv_uid, start);
        sync["action_list"] = co_await actionHistory(CHAT_TYPE_GROUP, gid, recv_uid, local_hid);
    }
    co_return newFileModeResponse(std::move(sync));
}

web::Task<web::HttpResponsePtr> syncClear(web::HttpRequestPtr req) {
    const auto json = req->jsonObject();
    if (!json) co_return newInvalidJsonResponse();
    const std::uint32_t action = fastGetUInt32(*json, "action");
    const std::uint32_t uid = fastGetUInt32(*json, "uid");
    const std::uint32_t flag_type = fastGetUInt32(*json, "flag_type");
    const std::uint32_t flag_id = fastGetUInt32(*json, "flag_id");

    if (flag_type == CHAT_TYPE_GROUP) {
        co_await awaitFlag([flag_id](std::function<void(bool)> done) {
            g_mysql_message_group->deleteGroupUserMessages(flag_id, std::move(done));
        });
    } else {
        // Numbers only the cache holds go into the marks before any row goes: after a delete and a
        // restart nothing else would remember them. Refused, the clear deletes nothing.
        const CachedPosts before{lastPostHandedOut(uid), lastPostHandedOut(flag_id)};
        if (!co_await raiseMarks(uid, flag_id, before))
            co_return clearReply(action, flag_type, flag_id, false);
        co_await awaitFlag([uid, flag_id](std::function<void(bool)> done) {
            g_mysql_message_user->clearUserMessage(uid, flag_id, std::move(done));
        });
        // A number handed out meanwhile may belong to a message the delete took with it.
        const CachedPosts after{lastPostHandedOut(uid), lastPostHandedOut(flag_id)};
        if (after != before && !co_await raiseMarks(uid, flag_id, after))
            co_return clearReply(action, flag_type, flag_id, false);
    }
    co_return clearReply(action, flag_type, flag_id, true);
}

web::Task<web::HttpResponsePtr> groupReportedSyncMID(web::HttpRequestPtr req) {
    const auto json = req->jsonObject();
    if (!json) co_return newInvalidJsonResponse();
    const std::uint32_t action = fastGetUInt32(*json, "action");
    const std::uint32_t gid = fastGetUInt32(*json, "gid");
    const std::uint32_t uid = fastGetUInt32(*json, "uid");
    const std::uint64_t syncmid = fastGetUInt64(*json, "syncmid");

    const bool success = co_await awaitFlag([gid, uid, syncmid](std::function<void(bool)> done) {
        g_mysql_message_group->update_syncmid(gid, uid, syncmid, std::move(done));
    });
    Json::Value body(Json::objectValue);
    body["code"] = 200;
    body["action"] = action;
    body["success"] = success;
    co_return plainReply(body, true);
}

void registerRoutes() {
    web::app().registerHandler("/api/v12/sync/user", &syncUser, {web::Post});
    web::app().registerHandler("/api/v12/sync/group", &syncGroup, {web::Post});
    web::app().registerHandler("/api/v12/sync/clear", &syncClear, {web::Post});
    web::app().registerHandler("/api/v12/group/syncmid", &groupReportedSyncMID, {web::Post});
}

}  // namespace api_sync
