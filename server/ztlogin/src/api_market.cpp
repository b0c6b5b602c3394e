#include "ztlogin/src/api_market.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "web/app.h"
#include "ztlogin/src/mysql_login.h"
#include "ztlogin/src/mysql_market.h"
#include "ztlogin/src/reply_utils.h"
#include "ztlogin/src/request_fields.h"
#include "ztlogin/src/route_utils.h"
#include "ztlogin/src/tcp_client.h"

namespace api_market {

namespace {

// One answer to a friend request, as the response route reads it.
struct FriendAnswer {
    std::uint32_t action = 0;
    std::uint32_t ruid = 0;
    std::uint32_t auid = 0;
    std::uint8_t astate = 0;
    std::string aname;
    bool allow = false;
};

FriendAnswer readFriendAnswer(const Json::Value& json) {
    // astate and allow are numbers on the wire: the low byte of the state, and allow exactly 1.
    struct Wire {
        std::uint32_t action = 0, ruid = 0, auid = 0, astate = 0;
        std::string aname;
        std::uint32_t allow = 0;
    };
    const Wire w = readRecord<Wire>(json, {{"action", &Wire::action},
                                           {"ruid", &Wire::ruid},
                                           {"auid", &Wire::auid},
                                           {"astate", &Wire::astate},
                                           {"aname", &Wire::aname},
                                           {"allow", &Wire::allow}});
    return {w.action, w.ruid, w.auid, static_cast<std::uint8_t>(w.astate & 0xFF), w.aname, w.allow == 1};
}

struct SearchRequest {
    std::uint32_t action = 0;
    std::uint32_t uid = 0;
    std::string keyword;
};

SearchRequest readSearchRequest(const Json::Value& json) {
    using S = SearchRequest;
    return readRecord<S>(json, {{"action", &S::action}, {"uid", &S::uid}, {"keyword", &S::keyword}});
}

struct FriendRequest {
    std::uint32_t action = 0;
    std::uint32_t uid = 0;
    std::uint32_t answer_uid = 0;
    std::string request_name;
    std::string request_message;
};

FriendRequest readFriendRequest(const Json::Value& json) {
    using F = FriendRequest;
    return readRecord<F>(json, {{"action", &F::action},
                                {"uid", &F::uid},
                                {"answer_uid", &F::answer_uid},
                                {"request_name", &F::request_name},
                                {"request_message", &F::request_message}});
}

struct FriendDelete {
    std::uint32_t action = 0;
    std::uint32_t uid = 0;
    std::uint32_t friend_uid = 0;
};

FriendDelete readFriendDelete(const Json::Value& json) {
    using F = FriendDelete;
    return readRecord<F>(json, {{"action", &F::action}, {"uid", &F::uid}, {"friend", &F::friend_uid}});
}

struct BlockRequest {
    std::uint32_t action = 0;
};

BlockRequest readBlockRequest(const Json::Value& json) {
    return readRecord<BlockRequest>(json, {{"action", &BlockRequest::action}});
}

// The requests from ruid to auid are answered: they go, and the requester hears the answer.
void closeRequests(std::shared_ptr<const FriendAnswer> a, std::function<void()> then) {
    g_mysql_market->delFriendEventEx(a->ruid, a->auid, [a, then = std::move(then)](bool) {
        g_tcp_client->transferMarketResponse(a->ruid, a->auid, a->astate, a->aname, a->allow);
        then();
    });
}

void acceptRequest(std::shared_ptr<const FriendAnswer> a, web::ResponseCallback callback) {
    g_mysql_market->add_friend_node(
        a->ruid, a->auid,
        [a, callback](std::uint64_t added) {
            // Nothing added means the two were friends already; the kernel's sets hold them.
            if (static_cast<std::int64_t>(added) > 0)
                g_tcp_client->updateFriendList(a->ruid, true, false, "", {a->auid});
            closeRequests(a, [a, callback] {
                g_mysql_login->incrementUserDataVersionEx({a->ruid, a->auid}, nullptr);
                g_mysql_login->getUserState(static_cast<std::int32_t>(a->ruid), [a, callback](int state) {
                    Json::Value reply(Json::objectValue);
                    reply["code"] = 200;
                    reply["action"] = a->action;
                    reply["ruid"] = a->ruid;
                    reply["rstate"] = state;
                    callback(newJsonResponse(reply));
                });
            });
        },
        // The friendship was not stored: telling either side it was would be false.
        [callback](const std::string& error) { callback(newErrorResponse(error)); });
}

}  // namespace

void marketSearch(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    const auto body = takeBody(*req, readSearchRequest);
    if (!body) return callback(body.refusal());
    const std::uint32_t action = body->action;
    if (body->keyword.empty()) return callback(newBadRequestResponse("keyword is empty"));
    g_mysql_market->searchFriend(
        body->uid, body->keyword,
        [action, callback](const Json::Value& found) {
            Json::Value reply(Json::objectValue);
            reply["code"] = 200;
            reply["action"] = action;
            reply["result"] = found;
            callback(newJsonResponse(reply));
        },
        [callback](const std::string& error) { callback(newErrorResponse(error)); });
}

void marketRequest(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    const auto body = takeBody(*req, readFriendRequest);
    if (!body) return callback(body.refusal());
    const FriendRequest& r = *body;
    if (r.uid == 0 || r.answer_uid == 0 || r.request_name.empty())
        return callback(newBadRequestResponse("uid, answer_uid and request_name are required"));
    g_mysql_market->addFriendEvent(
        r.uid, r.answer_uid, r.request_name, r.request_message, [r, callback](std::uint32_t event_id) {
            if (event_id != Tmysql_market::kNoEvent)
                g_tcp_client->transferMarketRequest(event_id, r.answer_uid, r.uid, r.request_name,
                                                    r.request_message);
            callback(newCodeResponse(200, r.action));
        });
}

void marketResponse(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    const auto body = takeBody(*req, readFriendAnswer);
    if (!body) return callback(body.refusal());
    auto a = std::make_shared<const FriendAnswer>(*body);
    if (a->ruid == 0 || a->auid == 0) return callback(newBadRequestResponse("ruid and auid are required"));
    if (a->allow) return acceptRequest(std::move(a), std::move(callback));
    closeRequests(a, [a, callback] { callback(newCodeResponse(204, a->action)); });
}

void marketDelete(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    const auto body = takeBody(*req, readFriendDelete);
    if (!body) return callback(body.refusal());
    const std::uint32_t action = body->action, uid = body->uid, friend_uid = body->friend_uid;
    if (uid == 0 || friend_uid == 0) return callback(newBadRequestResponse("uid and friend are required"));
    g_mysql_market->delFriendNode(uid, friend_uid, [action, uid, friend_uid, callback](bool removed) {
        if (removed) {
            g_tcp_client->updateFriendList(uid, false, false, "", {friend_uid});
            g_mysql_login->incrementUserDataVersionEx({uid, friend_uid}, nullptr);
        }
        callback(newCodeResponse(200, action));
    });
}

void marketBlock(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    const auto body = takeBody(*req, readBlockRequest);
    if (!body) return callback(body.refusal());
    callback(newCodeResponse(200, body->action));
}

void registerRoutes() {
    auto& app = web::app();
    app.registerHandler("/api/v12/market/search", &marketSearch, {web::Post});
    app.registerHandler("/api/v12/market/request", &marketRequest, {web::Post});
    app.registerHandler("/api/v12/market/response", &marketResponse, {web::Post});
    app.registerHandler("/api/v12/market/delete", &marketDelete, {web::Post});
    app.registerHandler("/api/v12/market/block", &marketBlock, {web::Post});
}

}  // namespace api_market
