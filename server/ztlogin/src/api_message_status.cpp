/*
 * Answers two POST routes that read message status: one returns the stored status of listed mids
 * between two users, the other the status detail of one message, either direct, for one group
 * member, or as a group's read list. Each handler parses its body into a query struct, awaits
 * callback-based store reads wrapped as awaitables, and packs a JSON reply with Brotli. When a
 * store global is null, its awaitable yields an empty result, so the reply still has code 200 but
 * carries no status members or an empty list. The handlers are reachable only after registerRoutes
 * has run.
 */
#include "ztlogin/src/api_message_status.h"

#include <json/json.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "web/app.h"
#include "ztlogin/src/async_utils.h"
#include "ztlogin/src/fun_common.h"
#include "ztlogin/src/mysql_group.h"
#include "ztlogin/src/mysql_message_group.h"
#include "ztlogin/src/mysql_message_user.h"
#include "ztlogin/src/reply_utils.h"
#include "ztlogin/src/request_fields.h"
#include "ztlogin/src/route_utils.h"

namespace api_message_status {

namespace {

using async_utils::asyncLambda;
using StatusPairs = std::vector<std::pair<std::uint64_t, std::uint32_t>>;
using UidList = std::vector<std::uint32_t>;

// Only these members are copied from a detail row into the reply, and only those the row actually
// has.
constexpr const char* kStatusMembers[] = {"sent_time",    "delivered_time", "read_time", "edited_time",
                                          "revoked_time", "deleted_time",   "status"};

// uid and flag_id become the sender and recipient of the status lookup; action and flag_type are
// only echoed back.
struct StatusQuery {
    std::uint32_t action = 0;
    std::uint32_t uid = 0;
    int flag_type = 0;
    std::uint32_t flag_id = 0;
    std::vector<std::uint64_t> mids;
};

// flag_type chooses the branch; flag_id is the gid for a group and the receiving uid for a direct
// message.
struct DetailQuery {
    std::uint32_t action = 0;
    int flag_type = 0;
    std::uint32_t flag_id = 0;
    std::uint32_t recv_uid = 0;
    // 64 bits: a mid cut to 32 would name another message.
    std::uint64_t mid = 0;
    bool all_members = false;
};

// Texts are taken as decimal mids (0 when they do not convert); whole numbers in range as they
// are; every other element is left out.
std::vector<std::uint64_t> readMids(const Json::Value& json) {
    std::vector<std::uint64_t> mids;
    const Json::Value& list = json["mids"];
    if (!list.isArray()) return mids;
    for (const Json::Value& element : list) {
        // Elements keep their order and duplicates stay; a "mids" that is missing or not an array
        // gives an empty list, which is passed on to the store unchanged.
        if (element.isString())
            mids.push_back(g_fun_common->string_to_uint64(element.asString()));
        else if (element.isNumeric() && !element.isBool() && element.isUInt64())
            mids.push_back(element.asUInt64());
    }
    return mids;
}

StatusQuery readStatusQuery(const Json::Value& json) {
    using Q = StatusQuery;
    Q q = readRecord<Q>(
        json,
        {{"action", &Q::action}, {"uid", &Q::uid}, {"flag_type", &Q::flag_type}, {"flag_id", &Q::flag_id}});
    q.mids = readMids(json);
    return q;
}

DetailQuery readDetailQuery(const Json::Value& json) {
    using Q = DetailQuery;
    Q q = readRecord<Q>(json, {{"action", &Q::action},
                               {"flag_type", &Q::flag_type},
                               {"flag_id", &Q::flag_id},
                               {"recv_uid", &Q::recv_uid},
                               {"mid", &Q::mid}});
    // The JSON library's own truth of the member, not the readers' text forms.
    q.all_members = json["groupmember"].asBool();
    return q;
}

// A row that is not an object, such as the null value an absent store yields, leaves the reply as
// it is.
void copyStatusMembers(const Json::Value& row, Json::Value& reply) {
    if (!row.isObject()) return;
    for (const char* name : kStatusMembers) {
        if (row.isMember(name)) reply[name] = row[name];
    }
}

// The reads as awaitables. Built outside the coroutines: the starters capture by copy, and a
// closure made inside a co_await expression would share the coroutine's locals.
async_utils::CallbackAwaiter<StatusPairs> statusPairs(std::uint32_t send_uid, std::uint32_t recv_uid,
                                                      std::vector<std::uint64_t> mids) {
    return asyncLambda<StatusPairs>(
        [send_uid, recv_uid, mids = std::move(mids)](std::function<void(StatusPairs)> done) {
            // With no store the await still resumes, with no pairs, and the reply reports
            // total_count 0.
            if (g_mysql_message_user == nullptr) return done(StatusPairs());
            g_mysql_message_user->get_user_message_status(static_cast<std::int32_t>(send_uid),
                                                          static_cast<std::int32_t>(recv_uid), mids,
                                                          [done](const StatusPairs& found) { done(found); });
        });
}

async_utils::CallbackAwaiter<Json::Value> directDetail(std::uint32_t recv_uid, std::uint64_t mid) {
    return asyncLambda<Json::Value>([recv_uid, mid](std::function<void(Json::Value)> done) {
        if (g_mysql_message_user == nullptr) return done(Json::Value());
        g_mysql_message_user->get_message_status_detail(recv_uid, mid,
                                                        [done](const Json::Value& row) { done(row); });
    });
}

async_utils::CallbackAwaiter<Json::Value> memberDetail(std::uint32_t gid, std::uint32_t recv_uid,
                                                       std::uint64_t mid) {
    return asyncLambda<Json::Value>([gid, recv_uid, mid](std::function<void(Json::Value)> done) {
        if (g_mysql_message_group == nullptr) return done(Json::Value());
        g_mysql_message_group->get_member_message_status_detail(
            gid, recv_uid, mid, [done](const Json::Value& row) { done(row); });
    });
}

async_utils::CallbackAwaiter<UidList> groupMembers(std::uint32_t gid) {
    return asyncLambda<UidList>([gid](std::function<void(UidList)> done) {
        if (g_mysql_group == nullptr) return done(UidList());
        g_mysql_group->getAllGroupMembers(gid, [done](const UidList& uids) { done(uids); });
    });
}

async_utils::CallbackAwaiter<UidList> groupReaders(std::uint32_t gid, std::uint64_t mid) {
    return asyncLambda<UidList>([gid, mid](std::function<void(UidList)> done) {
        if (g_mysql_message_group == nullptr) return done(UidList());
        g_mysql_message_group->get_message_status_read_list(gid, mid,
                                                            [done](const UidList& uids) { done(uids); });
    });
}

// With the member list: every member, marked ":1" when he read it; without: the readers.
Json::Value readUsers(const UidList& members, const UidList& readers, bool all_members) {
    Json::Value list(Json::arrayValue);
    if (!all_members) {
        for (const std::uint32_t uid : readers) list.append(std::to_string(uid) + ":1");
        return list;
    }
    for (const std::uint32_t uid : members) {
        // The readers list is searched linearly once for each member.
        const bool read = std::find(readers.begin(), readers.end(), uid) != readers.end();
        list.append(std::to_string(uid) + (read ? ":1" : ""));
    }
    return list;
}

}  // namespace

web::Task<web::HttpResponsePtr> syncMessageStatusGet(const web::HttpRequestPtr& req) {
    // Not const, because its mids are moved into the lookup.
    auto body = takeBody(*req, readStatusQuery);
    if (!body) co_return body.refusal();
    const std::uint32_t action = body->action;
    const int flag_type = body->flag_type;
    const std::uint32_t flag_id = body->flag_id;

    // flag_id is used here as the recipient, so for this route it must be a uid.
    const StatusPairs pairs = co_await statusPairs(body->uid, flag_id, std::move(body->mids));

    Json::Value reply(Json::objectValue);
    reply["code"] = 200;
    reply["action"] = action;
    reply["flag_type"] = flag_type;
    reply["flag_id"] = flag_id;
    Json::Value found_mids(Json::arrayValue);
    Json::Value statuses(Json::arrayValue);
    // Only the pairs the store returned appear, in its order; a requested mid it did not find is
    // simply absent, so callers match them through "mids", not by position.
    for (const auto& [mid, status] : pairs) {
        found_mids.append(static_cast<Json::UInt64>(mid));
        statuses.append(status);
    }
    reply["mids"] = std::move(found_mids);
    reply["statuses"] = std::move(statuses);
    reply["total_count"] = static_cast<Json::UInt>(pairs.size());
    co_return newPackedResponse(reply, kPackedBrotliEncoded);
}

web::Task<web::HttpResponsePtr> syncMessageStatusDetail(const web::HttpRequestPtr& req) {
    const auto body = takeBody(*req, readDetailQuery);
    if (!body) co_return body.refusal();
    const std::uint32_t action = body->action, flag_id = body->flag_id, recv_uid = body->recv_uid;
    const int flag_type = body->flag_type;
    const std::uint64_t mid = body->mid;
    const bool all_members = body->all_members;

    Json::Value reply(Json::objectValue);
    reply["code"] = 200;
    reply["action"] = action;
    reply["flag_type"] = flag_type;
    reply["flag_id"] = flag_id;
    reply["recv_uid"] = recv_uid;
    reply["mid"] = static_cast<Json::UInt64>(mid);
    reply["groupmember"] = all_members;

    // A group query with recv_uid set returns that member's status members; without it, the read
    // list. A direct query passes flag_id as the receiver.
    if (flag_type == CHAT_TYPE_GROUP && recv_uid > 0) {
        copyStatusMembers(co_await memberDetail(flag_id, recv_uid, mid), reply);
    } else if (flag_type == CHAT_TYPE_GROUP) {
        UidList members;
        // The member list is fetched only when asked for, and before the readers, since each
        // co_await finishes before the next starts.
        if (all_members) members = co_await groupMembers(flag_id);
        const UidList readers = co_await groupReaders(flag_id, mid);
        reply["read_users"] = readUsers(members, readers, all_members);
        // Counts every reader returned, including any missing from the member list.
        reply["read_count"] = static_cast<Json::UInt>(readers.size());
    } else if (flag_type == CHAT_TYPE_USER) {
        copyStatusMembers(co_await directDetail(flag_id, mid), reply);
    } else {
        // The refusal lives only in the body's code; the reply is packed and sent like a success.
        reply["code"] = 400;
        reply["error"] = "Unsupported flag_type";
    }
    co_return newPackedResponse(reply, kPackedBrotliEncoded);
}

// Both routes accept POST only, because their queries come in the request body.
void registerRoutes() {
    web::app().registerHandler("/api/v12/sync/status/get", &syncMessageStatusGet, {web::Post});
    web::app().registerHandler("/api/v12/sync/status/detail", &syncMessageStatusDetail, {web::Post});
}

}  // namespace api_message_status
