#include "ztlogin/src/api_message.h"

#include <ctime>
#include <memory>
#include <stdexcept>
#include <utility>

#include "web/app.h"
#include "web/log.h"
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

// The answer to a message whose fate the database could not tell: neither stored nor not stored, so
// that a client neither resends a stored message nor takes a lost one for delivered.
Json::Value unknownBody(const PostedMessage& m) {
    Json::Value body(Json::objectValue);
    body["code"] = 500;
    body["message"] = "Database error";
    body["action"] = static_cast<Json::Int>(static_cast<std::int32_t>(m.action));
    body["client_mid"] = m.client_mid;
    body["group_gid"] = m.group_gid;
    body["send_uid"] = m.send_uid;
    body["recv_uid"] = m.recv_uid;
    return body;
}

std::string idsOf(const PostedMessage& m, std::uint32_t send_post, std::uint32_t recv_post) {
    std::string ids = "sender " + std::to_string(m.send_uid) + ", ";
    if (m.group_gid != 0) return ids + "group " + std::to_string(m.group_gid);
    return ids + "recipient " + std::to_string(m.recv_uid) + ", post numbers " + std::to_string(send_post) +
           "/" + std::to_string(recv_post);
}

void logNotStored(const PostedMessage& m, std::uint32_t send_post, std::uint32_t recv_post,
                  const std::string& why) {
    web::logError("kernel/data: message not stored (" + idsOf(m, send_post, recv_post) + "): " + why);
}

// Numbers taken for a message that was surely not stored go back when nothing came after them, the
// recipient's first (a message to oneself took the sender's number before it).
void giveBackPosts(const PostedMessage& m, std::uint32_t send_post, std::uint32_t recv_post) {
    if (g_run_mid_cache == nullptr) return;
    if (recv_post != 0) g_run_mid_cache->give_back(m.recv_uid, recv_post);
    if (send_post != 0) g_run_mid_cache->give_back(m.send_uid, send_post);
}

void postGroupMessage(std::shared_ptr<const PostedMessage> m, std::uint32_t send_time,
                      web::ResponseCallback callback) {
    if (g_mysql_message_group == nullptr) {
        callback(newJsonResponse(postedBody(*m, 0, 0, 0)));
        return;
    }
    g_mysql_message_group->save_group_message_data_written(
        m->group_gid, m->send_uid, m->content, send_time, m->ref_mid,
        [m, send_time, callback](const mysql_util::Written& w) {
            if (w.ok()) {
                toKernel(*m, send_time, m->ref_mid, w.insert_id, 0, 0);
                callback(newJsonResponse(postedBody(*m, w.insert_id, 0, 0)));
                return;
            }
            logNotStored(*m, 0, 0, w.problem);
            // Nothing set before the insert tells a group message from another one like it, so a
            // lost answer cannot be looked up.
            if (w.state == mysql_util::Written::State::unknown) {
                callback(newCodeStatusResponse(unknownBody(*m)));
                return;
            }
            callback(newJsonResponse(postedBody(*m, 0, 0, 0)));
        });
    addFileBoxes(*m);
}

void postDirectMessage(std::shared_ptr<const PostedMessage> m, std::uint32_t send_time,
                       web::ResponseCallback callback) {
    const std::uint32_t send_post = nextPostNumber(m->send_uid);
    const std::uint32_t recv_post = send_post != 0 ? nextPostNumber(m->recv_uid) : 0;
    const DirectStore how{.frame_ref_mid = m->ref_mid, .sent_status = true};
    storeDirectMessage(
        m, send_time, send_post, recv_post, how, [m, send_post, recv_post, callback](StoreResult result) {
            if (result.unknown) {
                callback(newCodeStatusResponse(unknownBody(*m)));
                return;
            }
            // Post numbers are those of a stored message only.
            const bool stored = result.server_mid != 0;
            callback(newJsonResponse(
                postedBody(*m, result.server_mid, stored ? send_post : 0, stored ? recv_post : 0)));
        });
    addFileBoxes(*m);
}

// Frames a stored message (after its sent-status row when there is one) and reports it.
void handOn(const std::shared_ptr<const PostedMessage>& m, std::uint32_t send_time, std::uint32_t send_post,
            std::uint32_t recv_post, DirectStore how, std::uint64_t server_mid,
            const std::function<void(StoreResult)>& stored) {
    const auto frame = [m, send_time, how, server_mid, send_post, recv_post] {
        toKernel(*m, send_time, how.frame_ref_mid, server_mid, send_post, recv_post);
    };
    if (!how.sent_status) {
        frame();
        stored(StoreResult{server_mid, false});
        return;
    }
    // Answered only once the frame is queued: a message the sender posts after this answer can
    // never reach the kernel before this one.
    saveSentStatusThen(server_mid, m->send_uid, m->recv_uid, [frame, stored, server_mid] {
        frame();
        stored(StoreResult{server_mid, false});
    });
}

}  // namespace

void storeDirectMessage(std::shared_ptr<const PostedMessage> m, std::uint32_t send_time,
                        std::uint32_t send_post, std::uint32_t recv_post, DirectStore how,
                        std::function<void(StoreResult)> stored) {
    // Stored with post number 0, a message would be hidden from every later sync.
    if (send_post == 0 || recv_post == 0 || g_mysql_message_user == nullptr) {
        logNotStored(*m, send_post, recv_post, "no post number could be read");
        giveBackPosts(*m, send_post, recv_post);
        stored(StoreResult{});
        return;
    }
    const auto notStored = [m, send_post, recv_post, stored](const std::string& why) {
        logNotStored(*m, send_post, recv_post, why);
        giveBackPosts(*m, send_post, recv_post);
        stored(StoreResult{});
    };
    const auto unknown = [m, send_post, recv_post, stored](const std::string& why) {
        logNotStored(*m, send_post, recv_post, "outcome unknown: " + why);
        stored(StoreResult{0, true});
    };
    g_mysql_message_user->save_user_message_data_written(
        m->send_uid, m->recv_uid, send_post, recv_post, m->content, send_time, m->ref_mid,
        [m, send_time, send_post, recv_post, how, stored, notStored, unknown](const mysql_util::Written& w) {
            if (w.ok()) return handOn(m, send_time, send_post, recv_post, how, w.insert_id, stored);
            if (w.state == mysql_util::Written::State::refused) return notStored(w.problem);
            // The answer was lost: while the insert may still run on the server, or the server
            // cannot be asked, its fate stays unknown.
            if (!w.settled) return unknown(w.problem);
            // The post numbers, set before the insert, name the row if it is there.
            g_mysql_message_user->find_user_message(
                m->send_uid, m->recv_uid, send_post, recv_post,
                [m, send_time, send_post, recv_post, how, stored, unknown, notStored,
                 problem = w.problem](std::optional<std::uint64_t> mid) {
                    if (!mid) return unknown(problem + "; the message could not be looked for");
                    if (*mid == 0) return notStored(problem + "; the message is not there");
                    handOn(m, send_time, send_post, recv_post, how, *mid, stored);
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
