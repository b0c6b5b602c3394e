#include "ztlogin/src/api_message.h"

#include <ctime>
#include <memory>
#include <stdexcept>
#include <utility>

#include "web/app.h"
#include "ztlogin/src/mysql_login.h"
#include "ztlogin/src/mysql_message_group.h"
#include "ztlogin/src/mysql_message_user.h"
#include "ztlogin/src/reply_utils.h"
#include "ztlogin/src/request_fields.h"
#include "ztlogin/src/route_utils.h"
#include "ztlogin/src/run_mid_cache.h"
#include "ztlogin/src/tcp_client.h"

namespace api_message {

namespace {

std::string stringMember(const Json::Value& json, const char* name) {
    const Json::Value& member = json[name];
    return member.isString() ? member.asString() : std::string();
}

std::uint64_t fileSizeMember(const Json::Value& json) {
    const Json::Value& member = json["file_size"];
    if (!member.isString()) return 0;
    try {
        return std::stoull(member.asString(), nullptr, 10);
    } catch (const std::logic_error&) {
        return 0;
    }
}

PostedMessage readMessage(const Json::Value& json) {
    using M = PostedMessage;
    M m = readRecord<M>(json, {{"action", &M::action},
                               {"client_mid", &M::client_mid},
                               {"socket_id", &M::socket_id},
                               {"group_gid", &M::group_gid},
                               {"send_uid", &M::send_uid},
                               {"recv_uid", &M::recv_uid},
                               {"ref_mid", &M::ref_mid},
                               {"data_action", &M::data_action},
                               {"pushtext", &M::pushtext},
                               {"content", &M::content}});
    m.file_name = stringMember(json, "file_name");
    m.file_hash = stringMember(json, "file_hash");
    m.file_size = fileSizeMember(json);
    return m;
}

Json::Value postedBody(const PostedMessage& m, std::uint64_t server_mid, std::uint32_t send_post,
                       std::uint32_t recv_post) {
    Json::Value body(Json::objectValue);
    body["code"] = 200;
    body["action"] = static_cast<Json::Int>(static_cast<std::int32_t>(m.action));
    body["server_mid"] = static_cast<Json::UInt64>(server_mid);
    body["client_mid"] = m.client_mid;
    body["group_gid"] = m.group_gid;
    body["send_uid"] = m.send_uid;
    body["recv_uid"] = m.recv_uid;
    body["send_post"] = send_post;
    body["recv_post"] = recv_post;
    return body;
}

void toKernel(const PostedMessage& m, std::uint32_t send_time, std::uint64_t ref_mid,
              std::uint64_t server_mid, std::uint32_t send_post, std::uint32_t recv_post) {
    if (g_tcp_client == nullptr) return;
    g_tcp_client->transferData(m.client_mid, m.socket_id, m.group_gid, send_time, m.send_uid, m.recv_uid,
                               ref_mid, server_mid, send_post, recv_post,
                               static_cast<std::uint8_t>(m.data_action & 0xFF), m.pushtext, m.content);
}

// The sent-status row, then `then` whatever the insert's outcome: a delivery or read report that the
// kernel brings back for this message must find the row.
void saveSentStatusThen(std::uint64_t mid, std::uint32_t send_uid, std::uint32_t recv_uid,
                        std::function<void()> then) {
    if (g_mysql_message_user == nullptr) {
        then();
        return;
    }
    g_mysql_message_user->save_user_message_status_async(mid, send_uid, recv_uid, MESSAGE_STATUS_SENT,
                                                         [then](bool) { then(); });
}

void addFileBoxes(const PostedMessage& m) {
    if (m.file_hash.empty() || m.file_size == 0 || g_mysql_login == nullptr) return;
    g_mysql_login->addFileToSendRecvBox(m.send_uid, m.recv_uid, m.file_name, m.file_hash, m.file_size,
                                        [](bool) {});
}

void postGroupMessage(std::shared_ptr<const PostedMessage> m, std::uint32_t send_time,
                      web::ResponseCallback callback) {
    if (g_mysql_message_group == nullptr) {
        callback(newJsonResponse(postedBody(*m, 0, 0, 0)));
        return;
    }
    g_mysql_message_group->save_group_message_data(
        m->group_gid, m->send_uid, m->content, send_time, m->ref_mid,
        [m, send_time, callback](std::uint64_t server_mid) {
            if (server_mid != 0) toKernel(*m, send_time, m->ref_mid, server_mid, 0, 0);
            callback(newJsonResponse(postedBody(*m, server_mid, 0, 0)));
        });
    addFileBoxes(*m);
}

void postDirectMessage(std::shared_ptr<const PostedMessage> m, std::uint32_t send_time,
                       web::ResponseCallback callback) {
    const std::uint32_t send_post = nextPostNumber(m->send_uid);
    const std::uint32_t recv_post = send_post != 0 ? nextPostNumber(m->recv_uid) : 0;
    const DirectStore how{.frame_ref_mid = m->ref_mid, .sent_status = true};
    storeDirectMessage(m, send_time, send_post, recv_post, how,
                       [m, send_post, recv_post, callback](std::uint64_t server_mid) {
                           const bool numbered = send_post != 0 && recv_post != 0;
                           callback(newJsonResponse(postedBody(*m, server_mid, numbered ? send_post : 0,
                                                               numbered ? recv_post : 0)));
                       });
    addFileBoxes(*m);
}

}  // namespace

void storeDirectMessage(std::shared_ptr<const PostedMessage> m, std::uint32_t send_time,
                        std::uint32_t send_post, std::uint32_t recv_post, DirectStore how,
                        std::function<void(std::uint64_t)> stored) {
    // Stored with post number 0, a message would be hidden from every later sync.
    if (send_post == 0 || recv_post == 0 || g_mysql_message_user == nullptr) {
        stored(0);
        return;
    }
    g_mysql_message_user->save_user_message_data_async(
        m->send_uid, m->recv_uid, send_post, recv_post, m->content, send_time, m->ref_mid,
        [m, send_time, send_post, recv_post, how, stored = std::move(stored)](std::uint64_t server_mid) {
            if (server_mid == 0) {
                stored(0);
                return;
            }
            const auto frame = [m, send_time, how, server_mid, send_post, recv_post] {
                toKernel(*m, send_time, how.frame_ref_mid, server_mid, send_post, recv_post);
            };
            if (!how.sent_status) {
                frame();
                stored(server_mid);
                return;
            }
            // Answered only once the frame is queued: a message the sender posts after this answer
            // can never reach the kernel before this one.
            saveSentStatusThen(server_mid, m->send_uid, m->recv_uid, [frame, stored, server_mid] {
                frame();
                stored(server_mid);
            });
        });
}

std::uint32_t nextPostNumber(std::uint32_t uid) {
    const auto load = [uid]() -> std::uint32_t {
        return g_mysql_message_user != nullptr ? g_mysql_message_user->get_user_max_post_mid(uid) : 0;
    };
    if (g_run_mid_cache == nullptr) return load();
    return g_run_mid_cache->next_post(uid, load);
}

void postMessage(PostedMessage message, web::ResponseCallback callback) {
    const auto send_time = static_cast<std::uint32_t>(std::time(nullptr));
    auto m = std::make_shared<const PostedMessage>(std::move(message));
    if (m->group_gid != 0)
        postGroupMessage(std::move(m), send_time, std::move(callback));
    else
        postDirectMessage(std::move(m), send_time, std::move(callback));
}

void kernelData(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    const auto body = takeBody(*req, readMessage);
    if (!body) return callback(body.refusal());
    auto message = std::make_shared<PostedMessage>(*body);
    // Id 0 is nobody: such a message could never be delivered, synced or acted on.
    if (message->send_uid == 0) return callback(newGuardResponse("send_uid is required"));
    if (message->group_gid == 0 && message->recv_uid == 0)
        return callback(newGuardResponse("recv_uid or group_gid is required"));
    deferToMainLoop(
        [message, callback = std::move(callback)] { postMessage(std::move(*message), callback); });
}

void registerRoutes() {
    web::app().registerHandler("/api/v12/kernel/data", &kernelData, {web::Post});
    web::app().registerHandler("/api/v12/kernel/message/action", &kernelMessageAction, {web::Post});
    web::app().registerHandler("/api/v12/kernel/message/action/sync", &kernelMessageActionSync, {web::Post});
}

}  // namespace api_message
