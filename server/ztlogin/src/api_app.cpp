#include "ztlogin/src/api_app.h"

#include <json/value.h>

#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "web/app.h"
#include "ztlogin/src/async_utils.h"
#include "ztlogin/src/fun_common.h"
#include "ztlogin/src/fun_config.h"
#include "ztlogin/src/mysql_login.h"
#include "ztlogin/src/mysql_market.h"
#include "ztlogin/src/mysql_message_group.h"
#include "ztlogin/src/mysql_message_user.h"
#include "ztlogin/src/reply_utils.h"
#include "ztlogin/src/request_fields.h"
#include "ztlogin/src/route_utils.h"

namespace api_app {

namespace {

// The reply that tells a client its kernel or data-server address is out of date.
constexpr int kAddressMismatchCode = 20241210;
// "states" carries its own code, apart from the reply's.
constexpr int kStatesCode = 201;

using async_utils::asyncLambda;
using Counts = std::map<std::uint32_t, std::uint32_t>;
using FastInfos = std::vector<tag_user_fast_info>;

// One element of gid_list; the mark is read as text and converted as a mid.
struct GroupMark {
    std::uint32_t gid = 0;
    std::string last_mid;
};

std::vector<std::pair<std::uint32_t, std::uint64_t>> readGroupMarks(const Json::Value& body) {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> marks;
    if (!body.isMember("gid_list") || !body["gid_list"].isArray()) return marks;
    const Json::Value& list = body["gid_list"];
    marks.reserve(list.size());
    for (const Json::Value& element : list) {
        // A null element reads as group 0 with mark 0; any other element that is not an object
        // cannot hold members and fails the request, as the readers do for such fields.
        if (!element.isNull() && !element.isObject()) throw Json::LogicError("gid_list holds a non-object");
        const auto mark =
            readRecord<GroupMark>(element, {{"gid", &GroupMark::gid}, {"last_mid", &GroupMark::last_mid}});
        marks.emplace_back(mark.gid, g_fun_common->string_to_uint64(mark.last_mid));
    }
    return marks;
}

// True when the client uses an address that differs from the settings; an empty address in the
// settings leaves its pair unchecked.
bool addressesOutOfDate(const FastLoginRequest& r, const tag_base_addresses& settings) {
    if (!settings.kernel_addr.empty() && (settings.kernel_addr != r.kernel_addr ||
                                          static_cast<std::uint32_t>(settings.kernel_port) != r.kernel_port))
        return true;
    return !settings.data_addr.empty() && (settings.data_addr != r.data_addr ||
                                           static_cast<std::uint32_t>(settings.data_port) != r.data_port);
}

Json::Value statesObject(std::uint32_t action, const FastInfos& infos) {
    Json::Value states(Json::objectValue);
    states["code"] = kStatesCode;
    states["action"] = action;
    Json::Value list(Json::arrayValue);
    for (const tag_user_fast_info& info : infos) {
        Json::Value entry(Json::objectValue);
        entry["uid"] = info.uid;
        entry["aver"] = info.aver;
        entry["state"] = info.state;
        list.append(std::move(entry));
    }
    states["states"] = std::move(list);
    return states;
}

// {"<id>": {"count": n}, ...}; {} for no entries.
Json::Value countsObject(const Counts& counts) {
    Json::Value object(Json::objectValue);
    for (const auto& [id, count] : counts) object[std::to_string(id)]["count"] = count;
    return object;
}

web::Task<std::uint32_t> awaitUserDataVersion(std::uint32_t uid) {
    co_return co_await asyncLambda<std::uint32_t>(
        [uid](std::function<void(std::uint32_t)> done) { g_mysql_login->getUserDataVersion(uid, done); });
}

web::Task<Json::Value> awaitMessages(const FastLoginRequest& r) {
    Json::Value messages = newMessageSyncObject(r.action, CHAT_TYPE_USER, r.uid);
    const std::uint32_t uid = r.uid;
    const std::uint32_t nextPost =
        co_await asyncLambda<std::uint32_t>([uid](std::function<void(std::uint32_t)> done) {
            g_mysql_message_user->get_user_max_post_mid_async(uid, done);
        });
    const std::uint64_t maxHid =
        co_await asyncLambda<std::uint64_t>([uid](std::function<void(std::uint64_t)> done) {
            g_mysql_message_user->get_max_action_history_id_async(CHAT_TYPE_USER,
                                                                  static_cast<std::int32_t>(uid), 0, done);
        });
    if (r.local_postmid < nextPost) {
        const std::uint32_t from = r.local_postmid;
        messages["message_list"] =
            co_await asyncLambda<Json::Value>([uid, from, nextPost](std::function<void(Json::Value)> done) {
                g_mysql_message_user->get_user_all_messages(uid, from, nextPost, done);
            });
    }
    if (r.local_hid < maxHid) {
        const std::uint64_t hid = r.local_hid;
        messages["action_list"] =
            co_await asyncLambda<Json::Value>([uid, hid](std::function<void(Json::Value)> done) {
                g_mysql_message_user->get_message_action_history(CHAT_TYPE_USER, uid, 0, hid, done);
            });
    }
    // A failed list read must still leave arrays for the client.
    for (const char* list : {"message_list", "action_list"})
        if (!messages[list].isArray()) messages[list] = Json::Value(Json::arrayValue);
    co_return messages;
}

// The presence list by run mode, and in the customer mode the friend requests waiting for the user.
web::Task<std::pair<FastInfos, Json::Value>> awaitPresence(std::uint32_t uid) {
    std::pair<FastInfos, Json::Value> result{FastInfos(), Json::Value()};
    if (g_fun_config->GetRunMode() == 0) {
        result.first = co_await asyncLambda<FastInfos>(
            [](std::function<void(FastInfos)> done) { g_mysql_login->getAllUserStates_ex_async(done); });
        co_return result;
    }
    result.first = co_await asyncLambda<FastInfos>(
        [uid](std::function<void(FastInfos)> done) { g_mysql_market->get_friend_list_ex_async(uid, done); });
    result.second = co_await asyncLambda<Json::Value>([uid](std::function<void(Json::Value)> done) {
        g_mysql_market->get_offline_friend_event_list_async(uid, done);
    });
    co_return result;
}

web::Task<Json::Value> awaitStatistics(const FastLoginRequest& r) {
    const std::uint32_t uid = r.uid;
    const Counts senders = co_await asyncLambda<Counts>([uid](std::function<void(Counts)> done) {
        g_mysql_message_user->get_message_count_async(uid, done);
    });
    const auto& marks = r.gid_list;
    const Counts groups = co_await asyncLambda<Counts>([&marks](std::function<void(Counts)> done) {
        g_mysql_message_group->get_group_message_count_async(marks, done);
    });
    Json::Value statistics(Json::objectValue);
    statistics["code"] = 200;
    statistics["user_message_stat_list"] = countsObject(senders);
    statistics["group_message_stat_list"] = countsObject(groups);
    co_return statistics;
}

// What the token routes read.
struct TokenRequest {
    std::uint32_t uid = 0;
    std::string token;
    std::uint32_t devtype = 0;
};

TokenRequest readTokenRequest(const Json::Value& body) {
    using R = TokenRequest;
    return readRecord<R>(body, {{"uid", &R::uid}, {"token", &R::token}, {"devtype", &R::devtype}});
}

// The delete reads only uid: a token or devtype it does not need cannot fail it.
TokenRequest readTokenDelete(const Json::Value& body) {
    return readRecord<TokenRequest>(body, {{"uid", &TokenRequest::uid}});
}

// {"code": 500, "message": "Database error"} in the form of the token routes' own reply, status 500.
web::HttpResponsePtr tokenNotWritten(const char* route, std::uint32_t uid, const mysql_util::Written& w) {
    logNotWritten(route, "uid " + std::to_string(uid), w.problem);
    Json::Value reply(Json::objectValue);
    reply["code"] = 500;
    reply["message"] = "Database error";
    return newPackedResponse(reply, kPlainUnsizedJson, web::k500InternalServerError);
}

}  // namespace

FastLoginRequest readFastLoginRequest(const Json::Value& body) {
    using R = FastLoginRequest;
    R r = readRecord<R>(body, {{"action", &R::action},
                               {"uid", &R::uid},
                               {"userver", &R::userver},
                               {"kernel_addr", &R::kernel_addr},
                               {"kernel_port", &R::kernel_port},
                               {"data_addr", &R::data_addr},
                               {"data_port", &R::data_port},
                               {"local_postmid", &R::local_postmid},
                               {"local_hid", &R::local_hid},
                               {"check_relation", &R::check_relation},
                               {"attrver", &R::attrver},
                               {"token", &R::token},
                               {"devtype", &R::devtype}});
    r.gid_list = readGroupMarks(body);
    return r;
}

web::Task<web::HttpResponsePtr> appFastLogin(const web::HttpRequestPtr& req) {
    const auto body = takeBody(*req, readFastLoginRequest);
    if (!body) co_return body.refusal();
    const FastLoginRequest& r = *body;
    // The reply is packed back on this I/O loop: compression on a database thread would hold up the
    // statements of every other request on that connection.
    web::EventLoop* const ioLoop = web::currentLoop();

    // A failed load leaves the addresses unloaded, so the next log-in tries again.
    if (g_fun_config->needsBaseConfiguration()) co_await g_fun_config->readBaseConfiguration();
    if (addressesOutOfDate(r, g_fun_config->GetBaseAddresses()))
        co_return newCodeOnlyResponse(kAddressMismatchCode);

    const std::uint32_t storedVersion = co_await awaitUserDataVersion(r.uid);
    bool relationChanged = false;
    if (r.check_relation)
        relationChanged = co_await g_fun_config->getAttrVer(0) != static_cast<long>(r.attrver);

    if (!r.token.empty()) g_mysql_login->UpdateToken(r.uid, r.token, r.devtype, nullptr);

    Json::Value reply(Json::objectValue);
    reply["code"] = 200;
    reply["update_relation"] = relationChanged ? "1" : "0";
    reply["update_userdata"] = storedVersion != r.userver ? "1" : "0";
    reply["messages"] = co_await awaitMessages(r);
    auto [presence, socialList] = co_await awaitPresence(r.uid);
    reply["states"] = statesObject(r.action, presence);
    reply["statistics"] = co_await awaitStatistics(r);
    reply["social_list"] = std::move(socialList);
    if (ioLoop != nullptr) co_await web::switchToLoop(ioLoop);
    co_return newFileModeResponse(std::move(reply), "messages");
}

web::Task<web::HttpResponsePtr> appTokenUpdate(const web::HttpRequestPtr& req) {
    const auto body = takeBody(*req, readTokenRequest);
    if (!body) co_return body.refusal();
    const TokenRequest& r = *body;
    if (mysql_util::charCount(r.token) > Tmysql_login::kDevTokenChars)
        co_return newBadRequestResponse("token is too long");
    // Captures by reference only: the starter runs before the await returns, and a lambda temporary
    // that owns a string is destroyed twice by the compiler's coroutine lowering.
    const mysql_util::Written w =
        co_await asyncLambda<mysql_util::Written>([&r](std::function<void(mysql_util::Written)> done) {
            g_mysql_login->writeToken(r.uid, r.token, r.devtype, done);
        });
    // Writing the same token again is harmless, so a client told of a failure just sends it again.
    if (!w.ok()) co_return tokenNotWritten("app/token/update", r.uid, w);
    co_return newCodeOnlyResponse(200);
}

web::Task<web::HttpResponsePtr> appTokenDelete(const web::HttpRequestPtr& req) {
    const auto body = takeBody(*req, readTokenDelete);
    if (!body) co_return body.refusal();
    const std::uint32_t uid = body->uid;
    const mysql_util::Written w = co_await asyncLambda<mysql_util::Written>(
        [uid](std::function<void(mysql_util::Written)> done) { g_mysql_login->eraseToken(uid, done); });
    if (!w.ok()) co_return tokenNotWritten("app/token/delete", uid, w);
    co_return newCodeOnlyResponse(200);
}

void registerRoutes() {
    web::app().registerHandler("/api/v12/app/login/fast", &appFastLogin, {web::Post});
    web::app().registerHandler("/api/v12/app/token/update", &appTokenUpdate, {web::Post});
    web::app().registerHandler("/api/v12/app/token/delete", &appTokenDelete, {web::Post});
}

}  // namespace api_app
