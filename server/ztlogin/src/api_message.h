// Message posting: a new chat message numbered in both users' post sequences, stored, answered with
// the ids the server gave it and handed to the kernel for delivery. Message actions: revoke, edit and
// delete of a stored message, and the replacement of a direct message's text by post number.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "web/http.h"

namespace api_message {

// The controller's routes, POST only.
void registerRoutes();

// POST /api/v12/kernel/data. Reads the request on the I/O thread and leaves the work to the main
// loop 0.02 s later.
void kernelData(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);

// POST /api/v12/kernel/message/action and /api/v12/kernel/message/action/sync, deferred like
// kernelData.
void kernelMessageAction(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
void kernelMessageActionSync(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);

// What one posted message carries from the request.
struct PostedMessage {
    std::uint32_t action = 0;
    std::uint32_t client_mid = 0;
    std::uint32_t socket_id = 0;
    std::uint32_t group_gid = 0;
    std::uint32_t send_uid = 0;
    std::uint32_t recv_uid = 0;
    std::uint32_t data_action = 0;
    std::uint64_t ref_mid = 0;
    std::string pushtext;
    std::string content;
    std::string file_name;
    std::string file_hash;
    std::uint64_t file_size = 0;
};

// What one message action carries from the request.
struct MessageAction {
    std::uint32_t action = 0;
    std::uint32_t socket_id = 0;
    std::uint32_t user_uid = 0;
    std::uint32_t group_gid = 0;
    std::uint64_t server_mid = 0;
    std::uint32_t send_uid = 0;
    std::uint32_t recv_uid = 0;
    std::uint32_t send_post = 0;
    std::uint32_t recv_post = 0;
    std::uint32_t sync_status = 0;
    bool other_side = false;
    std::string content;
};

// Records one action (status, text of an edit, history rows, one after the other) and, once that is
// stored, bridges it to the kernel. stored learns whether it was, on a database thread or at once;
// an action that is no revoke, edit or delete stores nothing and counts as stored.
void applyMessageAction(std::shared_ptr<const MessageAction> action, std::function<void(bool)> stored);

// Numbers, stores and hands on one message, then answers through `callback`; runs on the main loop.
void postMessage(PostedMessage message, web::ResponseCallback callback);

// What became of a message handed to the store: its server mid, or 0 when it was not stored; unknown
// when the database could not tell (its answer was lost and the row could not be looked for).
struct StoreResult {
    std::uint64_t server_mid = 0;
    bool unknown = false;
};

// How storeDirectMessage hands a stored message on.
struct DirectStore {
    std::uint64_t frame_ref_mid = 0;  // the reference mid the kernel frame carries
    bool sent_status = true;          // write the sent-status row before the frame
};

// Stores one direct message whose post numbers are taken and hands it to the kernel once stored;
// `stored` learns the outcome once the frame is queued. With the sent-status row the frame waits for
// the row (a report the kernel brings back for the message must find it). When the insert's answer is
// lost, the row is looked for by its ids before anything is said. A message surely not stored (a post
// number 0, a refused insert) is logged, gives its numbers back to the cache where that is safe, and
// is framed to nobody.
void storeDirectMessage(std::shared_ptr<const PostedMessage> m, std::uint32_t send_time,
                        std::uint32_t send_post, std::uint32_t recv_post, DirectStore how,
                        std::function<void(StoreResult)> stored);

// The next post number of uid: from the cache, or on a miss one more than the highest stored one.
// 0 when the store could not be read.
std::uint32_t nextPostNumber(std::uint32_t uid);

}  // namespace api_message
