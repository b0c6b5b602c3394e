#include "ztlogin/src/api_market.h"

#include <cstdint>
#include <memory>
#include <optional>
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

using mysql_util::Written;

std::string pairIds(const char* first, std::uint32_t a, const char* second, std::uint32_t b) {
    return std::string(first) + " " + std::to_string(a) + ", " + second + " " + std::to_string(b);
}

// The controller's failure reply, once the failure is logged.
void answerNotWritten(const web::ResponseCallback& callback, const char* route, const std::string& ids,
                      const Written& w) {
    logNotWritten(route, ids, w.problem);
    callback(newErrorResponse(w.problem.empty() ? "Database error: nothing stored" : w.problem));
}

// Whether the count, when the database could give one, is want.
std::function<void(std::optional<std::uint64_t>)> countIs(std::uint64_t want,
                                                          std::function<void(std::optional<bool>)> found) {
    return [want, found = std::move(found)](std::optional<std::uint64_t> n) {
        found(n ? std::optional<bool>(*n == want) : std::nullopt);
    };
}

// The requests from ruid to auid are gone once no row of them is left.
void eraseRequests(const std::shared_ptr<const FriendAnswer>& a, mysql_util::WrittenCallback then) {
    g_mysql_market->eraseFriendEvents(a->ruid, a->auid, [a, then](const Written& w) {
        mysql_util::settleLost(
            w,
            [a](std::function<void(std::optional<bool>)> found) {
                g_mysql_market->countFriendEvents(a->ruid, a->auid, countIs(0, std::move(found)));
            },
            then);
    });
}

// The friendship, the requests' removal and both users' data versions, in one transaction; after a
// lost answer the pair's two edges tell, with no request left: two who were friends already have the
// edges whether or not it was stored.
void storeFriendship(const std::shared_ptr<const FriendAnswer>& a, mysql_util::WrittenCallback then) {
    g_mysql_market->acceptFriend(a->ruid, a->auid, [a, then](const Written& w) {
        mysql_util::settleLost(
            w,
            [a](std::function<void(std::optional<bool>)> found) {
                g_mysql_market->countFriendEdges(
                    a->ruid, a->auid, true, [a, found](std::optional<std::uint64_t> edges) {
                        if (!edges || *edges != 2)
                            return found(edges ? std::optional<bool>(false) : std::nullopt);
                        g_mysql_market->countFriendEvents(a->ruid, a->auid, countIs(0, found));
                    });
            },
            then);
    });
}

void acceptRequest(std::shared_ptr<const FriendAnswer> a, web::ResponseCallback callback) {
    storeFriendship(a, [a, callback](const Written& w) {
        // The friendship was not stored: telling either side it was would be false.
        if (!w.ok())
            return answerNotWritten(callback, "market/response", pairIds("ruid", a->ruid, "auid", a->auid),
                                    w);
        // Told also when the two were friends already: a retry of an accept whose answer was lost
        // finds nothing to add, and the kernel must still learn of it.
        g_tcp_client->updateFriendList(a->ruid, true, false, "", {a->auid});
        g_tcp_client->transferMarketResponse(a->ruid, a->auid, a->astate, a->aname, true);
        g_mysql_login->getUserState(static_cast<std::int32_t>(a->ruid), [a, callback](int state) {
            Json::Value reply(Json::objectValue);
            reply["code"] = 200;
            reply["action"] = a->action;
            reply["ruid"] = a->ruid;
            reply["rstate"] = state;
            callback(newJsonResponse(reply));
        });
    });
}

void declineRequest(std::shared_ptr<const FriendAnswer> a, web::ResponseCallback callback) {
    eraseRequests(a, [a, callback](const Written& w) {
        if (!w.ok())
            return answerNotWritten(callback, "market/response", pairIds("ruid", a->ruid, "auid", a->auid),
                                    w);
        g_tcp_client->transferMarketResponse(a->ruid, a->auid, a->astate, a->aname, false);
        callback(newCodeResponse(204, a->action));
    });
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
    if (mysql_util::charCount(r.request_name) > Tmysql_market::kRequestNameChars ||
        r.request_message.size() > Tmysql_market::kRequestMessageBytes)
        return callback(newBadRequestResponse("request_name or request_message is too long"));
    // Nothing tells a request from an earlier one like it, so a lost answer cannot be looked up: it is
    // answered as failed, and a request sent twice is closed by one answer.
    g_mysql_market->writeFriendEvent(
        r.uid, r.answer_uid, r.request_name, r.request_message, [r, callback](const Written& w) {
            if (!w.ok() || w.affected == 0)
                return answerNotWritten(callback, "market/request",
                                        pairIds("uid", r.uid, "answer_uid", r.answer_uid), w);
            g_tcp_client->transferMarketRequest(static_cast<std::uint32_t>(w.insert_id), r.answer_uid, r.uid,
                                                r.request_name, r.request_message);
            callback(newCodeResponse(200, r.action));
        });
}

void marketResponse(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    const auto body = takeBody(*req, readFriendAnswer);
    if (!body) return callback(body.refusal());
    auto a = std::make_shared<const FriendAnswer>(*body);
    if (a->ruid == 0 || a->auid == 0) return callback(newBadRequestResponse("ruid and auid are required"));
    if (a->allow) return acceptRequest(std::move(a), std::move(callback));
    declineRequest(std::move(a), std::move(callback));
}

void marketDelete(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    const auto body = takeBody(*req, readFriendDelete);
    if (!body) return callback(body.refusal());
    const std::uint32_t action = body->action, uid = body->uid, friend_uid = body->friend_uid;
    if (uid == 0 || friend_uid == 0) return callback(newBadRequestResponse("uid and friend are required"));
    g_mysql_market->eraseFriendNode(uid, friend_uid, [action, uid, friend_uid, callback](const Written& w) {
        // A lost answer that the rows show done may have removed the edge: its versions go up.
        const bool removed = !w.ok() || w.affected != 0;
        mysql_util::settleLost(
            w,
            [uid, friend_uid](std::function<void(std::optional<bool>)> found) {
                g_mysql_market->countFriendEdges(uid, friend_uid, false, countIs(0, std::move(found)));
            },
            [action, uid, friend_uid, callback, removed](const Written& settled) {
                if (!settled.ok())
                    return answerNotWritten(callback, "market/delete",
                                            pairIds("uid", uid, "friend", friend_uid), settled);
                // Told also when nothing was left to remove: a retry of a removal whose answer was
                // lost finds nothing, and the kernel must still learn of it.
                g_tcp_client->updateFriendList(uid, false, false, "", {friend_uid});
                if (removed) g_mysql_login->incrementUserDataVersionEx({uid, friend_uid}, nullptr);
                callback(newCodeResponse(200, action));
            });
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
