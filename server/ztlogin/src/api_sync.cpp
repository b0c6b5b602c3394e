/*
 * Serves the sync routes: per-user and per-group message sync, clearing a conversation, and a
 * member's reported sync mark. Each handler parses its body with takeBody and a reader function,
 * then awaits callback-style database calls wrapped by asyncLambda, one after another. Direct
 * clears read the run mid cache before and after the delete and raise both users' post marks, so
 * numbers already handed out outlive the deleted rows. Group sync starts no earlier than the
 * member's first mid. Syncmid writes are confirmed by reading the stored mark back when the
 * write's answer is lost or the write changed nothing.
 */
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
#include "ztlogin/src/route_utils.h"
#include "ztlogin/src/run_mid_cache.h"

namespace api_sync {

namespace {

using async_utils::asyncLambda;
using Done = std::function<void(Json::Value)>;

// Reads uid's messages, with post_from and post_to as the bounds, as the JSON the store returns.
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

// nullopt makes syncGroup send neither a message list nor an action list.
web::Task<std::optional<std::uint64_t>> memberFirstMid(std::uint32_t gid, std::uint32_t uid) {
    co_return co_await asyncLambda<std::optional<std::uint64_t>>(
        [=](std::function<void(std::optional<std::uint64_t>)> done) {
            g_mysql_message_group->get_group_member_firstmid(gid, uid, std::move(done));
        });
}

std::uint32_t lastPostHandedOut(std::uint32_t uid) {
    // Without a cache the answer is 0, which counts as nothing handed out.
    return g_run_mid_cache != nullptr ? g_run_mid_cache->find(uid) : 0;
}

web::Task<bool> awaitFlag(std::function<void(std::function<void(bool)>)> start) {
    co_return co_await asyncLambda<bool>(std::move(start));
}

using mysql_util::Written;

web::Task<Written> awaitWritten(std::function<void(std::function<void(Written)>)> start) {
    co_return co_await asyncLambda<Written>(std::move(start));
}

// The member's syncmid is at mid; after a lost answer, or when the write changed nothing because
// the mark was there already, the stored mark tells.
void writeSyncMid(std::uint32_t gid, std::uint32_t uid, std::uint64_t mid,
                  std::function<void(Written)> done) {
    // Asks whether the stored syncmid equals mid; the optional is empty when the read gave no
    // answer.
    const auto look = [gid, uid, mid](std::function<void(std::optional<bool>)> found) {
        g_mysql_message_group->syncmid_is(gid, uid, mid, std::move(found));
    };
    g_mysql_message_group->write_syncmid(gid, uid, mid, [look, done](const Written& w) {
        if (!w.ok()) {
            // Found at the mark after a lost answer: the row changed.
            return mysql_util::settleLost(w, look, [done](const Written& settled) {
                Written seen = settled;
                // A settled write whose mark is found counts as one affected row, so the report
                // reads success.
                if (seen.ok()) seen.affected = 1;
                done(seen);
            });
        }
        // A write that changed a row needs no read-back.
        if (w.affected != 0) return done(w);
        // Nothing changed: either the mark is there already, or the member or the mid does not qualify.
        look([w, done](std::optional<bool> found) {
            Written seen = w;
            // An empty or false read leaves affected at 0. The reply's success is then false, but
            // the write itself stays ok.
            seen.affected = found && *found ? 1 : 0;
            done(seen);
        });
    });
}

// Example: pairIds("gid", 3, "uid", 8) gives "gid 3, uid 8" for the log.
std::string pairIds(const char* first, std::uint32_t a, const char* second, std::uint32_t b) {
    return std::string(first) + " " + std::to_string(a) + ", " + second + " " + std::to_string(b);
}

// The clear's answer; refused, it says why and goes with status 500.
Json::Value clearBody(std::uint32_t action, std::uint32_t flag_type, std::uint32_t flag_id, bool done) {
    Json::Value body(Json::objectValue);
    body["code"] = done ? 200 : 500;
    body["action"] = action;
    body["flag_type"] = flag_type;
    body["flag_id"] = flag_id;
    if (!done) body["message"] = "Database error";
    return body;
}

struct UserSync {
    std::uint32_t action = 0;
    std::uint32_t flag_id = 0;
    std::uint32_t local_postmid = 0;
    std::uint32_t server_postmid = 0;
    std::uint64_t local_hid = 0;
};

UserSync readUserSync(const Json::Value& json) {
    using U = UserSync;
    return readRecord<U>(json, {{"action", &U::action},
                                {"flag_id", &U::flag_id},
                                {"local_postmid", &U::local_postmid},
                                {"server_postmid", &U::server_postmid},
                                {"local_hid", &U::local_hid}});
}

struct GroupSync {
    std::uint32_t action = 0;
    std::uint32_t gid = 0;
    std::uint32_t recv_uid = 0;
    std::uint64_t local_postmid = 0;
    std::uint64_t local_hid = 0;
};

GroupSync readGroupSync(const Json::Value& json) {
    using G = GroupSync;
    // The group id arrives under the key flag_id, as it does in the user sync.
    return readRecord<G>(json, {{"action", &G::action},
                                {"flag_id", &G::gid},
                                {"recv_uid", &G::recv_uid},
                                {"local_postmid", &G::local_postmid},
                                {"local_hid", &G::local_hid}});
}

struct ClearRequest {
    std::uint32_t action = 0;
    std::uint32_t uid = 0;
    std::uint32_t flag_type = 0;
    std::uint32_t flag_id = 0;
};

ClearRequest readClearRequest(const Json::Value& json) {
    using C = ClearRequest;
    return readRecord<C>(
        json,
        {{"action", &C::action}, {"uid", &C::uid}, {"flag_type", &C::flag_type}, {"flag_id", &C::flag_id}});
}

struct SyncMidReport {
    std::uint32_t action = 0;
    std::uint32_t gid = 0;
    std::uint32_t uid = 0;
    std::uint64_t syncmid = 0;
};

SyncMidReport readSyncMidReport(const Json::Value& json) {
    using S = SyncMidReport;
    return readRecord<S>(
        json, {{"action", &S::action}, {"gid", &S::gid}, {"uid", &S::uid}, {"syncmid", &S::syncmid}});
}

// The last numbers the cache handed out to the two users, which the rows may not show.
struct CachedPosts {
    std::uint32_t uid = 0, partner = 0;
    // Defaulted equality lets clearDirect tell whether either cached number moved during the
    // delete.
    bool operator==(const CachedPosts&) const = default;
};

// Raises both users' marks to the cached numbers; false when the database refused.
web::Task<bool> raiseMarks(std::uint32_t uid, std::uint32_t partner, CachedPosts posts) {
    // Both zero means nothing was handed out that the marks could miss, so no write is made and
    // the raise counts as done.
    if (posts.uid == 0 && posts.partner == 0) co_return true;
    co_return co_await awaitFlag([=](std::function<void(bool)> done) {
        g_mysql_message_user->raise_user_post_marks(uid, posts.uid, partner, posts.partner, std::move(done));
    });
}

// Clears the conversation of uid with partner; false when a mark was refused or the delete failed,
// so that the client does not take its history for cleared.
web::Task<bool> clearDirect(std::uint32_t uid, std::uint32_t partner) {
    // Numbers only the cache holds go into the marks before any row goes: after a delete and a
    // restart nothing else would remember them. Refused, the clear deletes nothing.
    const CachedPosts before{lastPostHandedOut(uid), lastPostHandedOut(partner)};
    if (!co_await raiseMarks(uid, partner, before)) co_return false;
    const bool cleared = co_await awaitFlag([uid, partner](std::function<void(bool)> done) {
        g_mysql_message_user->clearUserMessage(uid, partner, std::move(done));
    });
    // A number handed out meanwhile may belong to a message the delete took with it.
    const CachedPosts after{lastPostHandedOut(uid), lastPostHandedOut(partner)};
    // Example: before is {10, 4}, and a message posted during the delete moves uid to 11. After is
    // then {11, 4}, so the marks are raised again to 11 and 4; a failed second raise makes the
    // clear report false even when the delete worked.
    if (after == before) co_return cleared;
    const bool raised = co_await raiseMarks(uid, partner, after);
    co_return cleared&& raised;
}

}  // namespace

web::Task<web::HttpResponsePtr> syncUser(web::HttpRequestPtr req) {
    const auto body = takeBody(*req, readUserSync);
    if (!body) co_return body.refusal();
    const UserSync& r = *body;

    Json::Value sync = newMessageSyncObject(r.action, CHAT_TYPE_USER, r.flag_id);
    // r.flag_id is the user whose messages are read, between local_postmid and server_postmid;
    // recv_uid is passed as 0 for the action history.
    sync["message_list"] = co_await userMessages(r.flag_id, r.local_postmid, r.server_postmid);
    sync["action_list"] = co_await actionHistory(CHAT_TYPE_USER, r.flag_id, 0, r.local_hid);
    co_return newFileModeResponse(std::move(sync));
}

web::Task<web::HttpResponsePtr> syncGroup(web::HttpRequestPtr req) {
    const auto body = takeBody(*req, readGroupSync);
    if (!body) co_return body.refusal();
    const GroupSync& r = *body;

    Json::Value sync = newMessageSyncObject(r.action, CHAT_TYPE_GROUP, r.gid);
    // Without a member row there is no bookmark to hide the history before it: nothing is sent rather
    // than the group's whole history.
    const std::optional<std::uint64_t> firstmid = co_await memberFirstMid(r.gid, r.recv_uid);
    if (firstmid) {
        // The later of the client's mark and the member's first mid: local 50 with firstmid 120
        // starts at 120, so history from before joining stays hidden.
        const std::uint64_t start = std::max(r.local_postmid, *firstmid);
        sync["message_list"] = co_await groupMessages(r.gid, r.recv_uid, start);
        sync["action_list"] = co_await actionHistory(CHAT_TYPE_GROUP, r.gid, r.recv_uid, r.local_hid);
    }
    co_return newFileModeResponse(std::move(sync));
}

web::Task<web::HttpResponsePtr> syncClear(web::HttpRequestPtr req) {
    const auto body = takeBody(*req, readClearRequest);
    if (!body) co_return body.refusal();
    const std::uint32_t action = body->action, uid = body->uid, flag_type = body->flag_type,
                        flag_id = body->flag_id;

    bool done = true;
    // Any flag_type other than the group type is treated as a direct conversation between uid and
    // partner flag_id.
    if (flag_type == CHAT_TYPE_GROUP) {
        const Written w = co_await awaitWritten([flag_id](std::function<void(Written)> done) {
            g_mysql_message_group->clearGroupHistory(flag_id, std::move(done));
        });
        done = w.ok();
        if (!done) logNotWritten("sync/clear", "group " + std::to_string(flag_id), w.problem);
    } else {
        done = co_await clearDirect(uid, flag_id);
        if (!done) logNotWritten("sync/clear", pairIds("uid", uid, "partner", flag_id), "not cleared");
    }
    // Both the body's code and the HTTP status follow done.
    co_return newPackedResponse(clearBody(action, flag_type, flag_id, done), kPlainSized,
                                done ? web::k200OK : web::k500InternalServerError);
}

web::Task<web::HttpResponsePtr> groupReportedSyncMID(web::HttpRequestPtr req) {
    const auto body = takeBody(*req, readSyncMidReport);
    if (!body) co_return body.refusal();
    const std::uint32_t action = body->action, gid = body->gid, uid = body->uid;
    const std::uint64_t syncmid = body->syncmid;

    const Written w = co_await awaitWritten(
        [gid, uid, syncmid](std::function<void(Written)> done) { writeSyncMid(gid, uid, syncmid, done); });
    Json::Value reply(Json::objectValue);
    if (!w.ok()) {
        logNotWritten("group/syncmid", pairIds("gid", gid, "uid", uid), w.problem);
        reply["code"] = 500;
        reply["action"] = action;
        reply["message"] = "Database error";
        co_return newPackedResponse(reply, kPlainSizedJson, web::k500InternalServerError);
    }
    reply["code"] = 200;
    reply["action"] = action;
    // True when the row changed or the mark was found already in place; false otherwise.
    reply["success"] = w.affected != 0;
    co_return newPackedResponse(reply, kPlainSizedJson);
}

void registerRoutes() {
    // All four routes are POST only.
    web::app().registerHandler("/api/v12/sync/user", &syncUser, {web::Post});
    web::app().registerHandler("/api/v12/sync/group", &syncGroup, {web::Post});
    web::app().registerHandler("/api/v12/sync/clear", &syncClear, {web::Post});
    web::app().registerHandler("/api/v12/group/syncmid", &groupReportedSyncMID, {web::Post});
}

}  // namespace api_sync
