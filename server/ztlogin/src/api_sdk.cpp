/*
 * Serves the SDK routes, where GET and POST of each path share one action. sendAction parses recv
 * into user ids, and broadcastAction resolves dept to all users, the users online or one
 * department's users. Both then call sendToUsers, which stores one direct message per recipient in
 * turn through storeOne. storeOne draws post numbers for the sender and the recipient through
 * nextPostNumberAsync, which uses the run mid cache and seeds it from the store when the cache has
 * nothing. The reply is code 200, or 500 listing the recipients whose message got no server mid.
 */
#include "ztlogin/src/api_sdk.h"

#include <json/value.h>

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "web/app.h"
#include "ztlogin/src/api_message.h"
#include "ztlogin/src/async_utils.h"
#include "ztlogin/src/fun_common.h"
#include "ztlogin/src/mysql_login.h"
#include "ztlogin/src/mysql_message_user.h"
#include "ztlogin/src/reply_utils.h"
#include "ztlogin/src/run_mid_cache.h"

namespace api_sdk {

namespace {

using async_utils::asyncLambda;
using Ids = std::vector<std::uint32_t>;

// The reference mid in the frame of an injected message; the stored row keeps 0.
constexpr std::uint64_t kSdkFrameRefMid = 0x7fffffffffffffffULL;

// The shape of every reply that is not 200: code plus msg.
Json::Value errorBody(int code, const char* msg) {
    Json::Value body(Json::objectValue);
    body["code"] = code;
    body["msg"] = msg;
    return body;
}

// A message that was not stored reached nobody: the reply may not say it was sent.
constexpr int kNotStoredCode = 500;
constexpr const char* kNotStoredMsg = "Database error";

// {"code": 200} when every message was stored, otherwise the failure form with the recipients whose
// message was not.
Json::Value sentBody(const Ids& failed) {
    // Example: failed [4, 9] gives {"code":500,"msg":"Database error","failed":[4,9]}. An empty
    // list gives only code 200, also for a broadcast that found nobody.
    if (failed.empty()) {
        Json::Value body(Json::objectValue);
        body["code"] = 200;
        return body;
    }
    Json::Value body = errorBody(kNotStoredCode, kNotStoredMsg);
    Json::Value& list = body["failed"] = Json::Value(Json::arrayValue);
    for (const std::uint32_t uid : failed) list.append(uid);
    return body;
}

// Text that is not a number comes back as 0; parseRecipients drops those results.
std::uint32_t toUInt32(const std::string& text) {
    return g_fun_common->tring_to_uint32(text);
}

// The post-number rule of posting with the store read awaited, never blocking this thread; the one
// seed step of the cache keeps a user's numbers unique against posting's own first read.
web::Task<std::uint32_t> nextPostNumberAsync(std::uint32_t uid) {
    // A nonzero answer is the cache's next number. An answer of 0 sends the call on to the store
    // for the user's highest post mid.
    if (const std::uint32_t next = g_run_mid_cache->get_increment_and_update(uid); next != 0) co_return next;
    const std::uint32_t seed =
        co_await asyncLambda<std::uint32_t>([uid](std::function<void(std::uint32_t)> done) {
            g_mysql_message_user->get_user_max_post_mid_async(uid, std::move(done));
        });
    // The store's highest number becomes the seed, and the number returned comes after it.
    co_return g_run_mid_cache->seed_and_increment(uid, seed);
}

web::Task<std::uint64_t> storeOne(std::uint32_t sender, std::uint32_t recipient, const std::string& text) {
    const auto send_time = static_cast<std::uint32_t>(std::time(nullptr));
    const std::uint32_t send_post = co_await nextPostNumberAsync(sender);
    // When the sender gets no number, the recipient's number is not drawn and 0 is passed on.
    const std::uint32_t recv_post = send_post != 0 ? co_await nextPostNumberAsync(recipient) : 0;
    auto message = std::make_shared<api_message::PostedMessage>();
    message->send_uid = sender;
    message->recv_uid = recipient;
    message->content = text;
    // frame_ref_mid marks only the kernel frame, and sent_status is false for injected messages.
    const api_message::DirectStore how{.frame_ref_mid = kSdkFrameRefMid, .sent_status = false};
    // A message whose fate the database could not tell counts among the failed ones: the reply is
    // the database error, which claims neither.
    co_return co_await asyncLambda<std::uint64_t>([&](std::function<void(std::uint64_t)> done) {
        // A server_mid of 0 is what sendToUsers counts as failed.
        api_message::storeDirectMessage(std::move(message), send_time, send_post, recv_post, how,
                                        [done](api_message::StoreResult r) { done(r.server_mid); });
    });
}

// The broadcast's recipients; nothing when they could not be read (not the same as nobody).
web::Task<std::optional<Ids>> recipientsOf(const std::string& dept) {
    co_return co_await asyncLambda<std::optional<Ids>>([&dept](std::function<void(std::optional<Ids>)> done) {
        const Tmysql_login::IdsCallback found = [done](const Ids& ids) { done(ids); };
        const Tmysql_login::ErrorCallback failed = [done](const std::string&) { done(std::nullopt); };
        // Any dept other than "all" or "online" is read as a department number, and each branch
        // reports through found or failed.
        if (dept == "all")
            g_mysql_login->getAllUsers(found, failed);
        else if (dept == "online")
            g_mysql_login->getAllOnlineUsers(found, failed);
        else
            g_mysql_login->getAllDeptUsers(toUInt32(dept), found, failed);
    });
}

}  // namespace

std::vector<std::uint32_t> parseRecipients(const std::string& recv) {
    Ids ids;
    std::size_t start = 0;
    while (start < recv.size()) {
        // A piece runs to the next comma or to the end, and start jumps past the comma. So
        // "5,,x,7" gives the pieces 5, empty, x and 7 and yields [5, 7], while a trailing comma
        // adds no piece.
        std::size_t comma = recv.find(',', start);
        if (comma == std::string::npos) comma = recv.size();
        if (const std::uint32_t uid = toUInt32(recv.substr(start, comma - start)); uid != 0)
            ids.push_back(uid);
        start = comma + 1;
    }
    return ids;
}

web::Task<std::vector<std::uint32_t>> sendToUsers(std::uint32_t sender, std::vector<std::uint32_t> recipients,
                                                  std::string text) {
    Ids failed;
    for (const std::uint32_t recipient : recipients) {
        // Each store is awaited before the next, so messages go out in recipient order and a
        // repeated id gets two messages.
        if (co_await storeOne(sender, recipient, text) == 0) failed.push_back(recipient);
    }
    co_return failed;
}

web::Task<web::HttpResponsePtr> authAction(web::HttpRequestPtr /*req*/) {
    // Auth always answers 501 without reading the request.
    co_return newCodeStatusResponse(errorBody(501, "Not implemented"));
}

web::Task<web::HttpResponsePtr> sendAction(web::HttpRequestPtr req) {
    Ids recipients = parseRecipients(req->getParameter("recv"));
    // Checked before the sender is parsed, so nothing is stored when no recipient is valid.
    if (recipients.empty()) co_return newCodeStatusResponse(errorBody(400, "No valid recipients"));
    const std::uint32_t sender = toUInt32(req->getParameter("send"));
    const Ids failed = co_await sendToUsers(sender, std::move(recipients), req->getParameter("msg"));
    co_return newCodeStatusResponse(sentBody(failed));
}

web::Task<web::HttpResponsePtr> broadcastAction(web::HttpRequestPtr req) {
    std::optional<Ids> recipients = co_await recipientsOf(req->getParameter("dept"));
    // A failed recipient lookup answers 500 with no failed list, unlike a failed store.
    if (!recipients) co_return newCodeStatusResponse(errorBody(kNotStoredCode, kNotStoredMsg));
    const std::uint32_t sender = toUInt32(req->getParameter("send"));
    const Ids failed = co_await sendToUsers(sender, std::move(*recipients), req->getParameter("msg"));
    co_return newCodeStatusResponse(sentBody(failed));
}

web::Task<web::HttpResponsePtr> sdkAuthGet(web::HttpRequestPtr req) {
    co_return co_await authAction(std::move(req));
}
web::Task<web::HttpResponsePtr> sdkAuth(web::HttpRequestPtr req) {
    co_return co_await authAction(std::move(req));
}
web::Task<web::HttpResponsePtr> sdkSendGet(web::HttpRequestPtr req) {
    co_return co_await sendAction(std::move(req));
}
web::Task<web::HttpResponsePtr> sdkSend(web::HttpRequestPtr req) {
    co_return co_await sendAction(std::move(req));
}
web::Task<web::HttpResponsePtr> sdkBroadcastGet(web::HttpRequestPtr req) {
    co_return co_await broadcastAction(std::move(req));
}
web::Task<web::HttpResponsePtr> sdkBroadcast(web::HttpRequestPtr req) {
    co_return co_await broadcastAction(std::move(req));
}

void registerRoutes() {
    auto& app = web::app();
    // Each path gets a GET and a POST handler, and both lead to the same action.
    app.registerHandler("/api/v12/sdk/auth", &sdkAuthGet, {web::Get});
    app.registerHandler("/api/v12/sdk/send", &sdkSendGet, {web::Get});
    app.registerHandler("/api/v12/sdk/broadcast", &sdkBroadcastGet, {web::Get});
    app.registerHandler("/api/v12/sdk/auth", &sdkAuth, {web::Post});
    app.registerHandler("/api/v12/sdk/send", &sdkSend, {web::Post});
    app.registerHandler("/api/v12/sdk/broadcast", &sdkBroadcast, {web::Post});
}

}  // namespace api_sdk
