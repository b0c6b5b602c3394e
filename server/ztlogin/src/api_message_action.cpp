// Message actions: the status bits, action-history rows and kernel notices of a revoke, edit or
// delete, and the replacement of a direct message's text through the action-sync route.
#include <json/json.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "web/app.h"
#include "web/log.h"
#include "ztlogin/src/api_message.h"
#include "ztlogin/src/arrival_order.h"
#include "ztlogin/src/mysql_message_group.h"
#include "ztlogin/src/mysql_message_user.h"
#include "ztlogin/src/reply_utils.h"
#include "ztlogin/src/request_fields.h"
#include "ztlogin/src/route_utils.h"
#include "ztlogin/src/tcp_client.h"

namespace api_message {

namespace {

constexpr const char* kActionRoute = "/api/v12/kernel/message/action";
constexpr const char* kActionSyncRoute = "/api/v12/kernel/message/action/sync";

MessageAction readAction(const Json::Value& json) {
    using A = MessageAction;
    // server_mid is 64 bits: a mid cut to 32 would name another message.
    A a = readRecord<A>(json, {{"action", &A::action},
                               {"socket_id", &A::socket_id},
                               {"user_uid", &A::user_uid},
                               {"group_gid", &A::group_gid},
                               {"server_mid", &A::server_mid},
                               {"send_uid", &A::send_uid},
                               {"recv_uid", &A::recv_uid},
                               {"send_post", &A::send_post},
                               {"recv_post", &A::recv_post},
                               {"sync_status", &A::sync_status},
                               {"content", &A::content}});
    // The JSON library's own truth of the member, not the readers' text forms.
    a.other_side = json["other_side"].asBool();
    return a;
}

std::string idsOf(const MessageAction& a) {
    return "mid " + std::to_string(a.server_mid) + ", group " + std::to_string(a.group_gid) + ", user " +
           std::to_string(a.user_uid) + ", sender " + std::to_string(a.send_uid) + ", recipient " +
           std::to_string(a.recv_uid) + ", status " + std::to_string(a.sync_status);
}

void logFailed(const std::string& route, const std::string& what, const std::string& ids) {
    web::logError(route + ": " + what + " (" + ids + ")");
}

// Reports whether an action's change was stored; called once, on a database thread or at once.
using Stored = std::function<void(bool)>;

// The action's writes are one transaction: stored when it committed. After a lost COMMIT the
// history row, whose id its insert reported, tells once the session has left the server.
void settleAction(const std::string& ids, const web::orm::TransactionOutcome& end, std::uint64_t hid,
                  const Stored& stored) {
    using State = web::orm::TransactionOutcome::State;
    const std::string problem = end.error ? mysql_util::errorText(*end.error) : std::string("rolled back");
    if (end.state == State::committed) return stored(true);
    if (end.state == State::rolledBack) {
        logFailed(kActionRoute, "not stored: " + problem, ids);
        return stored(false);
    }
    if (!end.settled || hid == 0 || g_mysql_message_user == nullptr) {
        logFailed(kActionRoute, "outcome unknown: " + problem, ids);
        return stored(false);
    }
    g_mysql_message_user->find_action_history(hid, [ids, hid, stored](std::optional<bool> found) {
        const std::string row = ", history " + std::to_string(hid);
        if (!found) {
            logFailed(kActionRoute, "outcome unknown: the answer of its commit was lost", ids + row);
            return stored(false);
        }
        if (!*found) logFailed(kActionRoute, "not stored: the answer of its commit was lost", ids + row);
        stored(*found);
    });
}

// A transaction of the message store's client whose end settles the action; null, logged, when
// there is no client.
web::orm::TransactionPtr actionTransaction(const MessageAction& a, const std::shared_ptr<std::uint64_t>& hid,
                                           Stored stored) {
    const auto client = g_mysql_message_user->getDbClient();
    if (!client) {
        logFailed(kActionRoute, "not stored: " + mysql_util::noClientText(), idsOf(a));
        stored(false);
        return nullptr;
    }
    return client->newTransaction(
        [ids = idsOf(a), hid, stored = std::move(stored)](const web::orm::TransactionOutcome& end) {
            settleAction(ids, end, *hid, stored);
        });
}

// Who acts on a direct message and what each side holds of it.
struct DirectSides {
    std::uint32_t actor = 0;
    std::uint32_t actor_post = 0;
    std::uint32_t other = 0;
    std::uint32_t other_post = 0;
    bool actor_is_sender = false;
};

DirectSides sidesOf(const MessageAction& a) {
    if (a.user_uid == a.send_uid) return {a.send_uid, a.send_post, a.recv_uid, a.recv_post, true};
    return {a.recv_uid, a.recv_post, a.send_uid, a.send_post, false};
}

// The action frame enclosed in a bridge; the kernel skips the acting device's connection.
void bridgeToKernel(const MessageAction& a, std::uint32_t post_a, std::uint32_t post_b, bool both,
                    std::uint32_t bridge_send, std::uint32_t bridge_recv) {
    if (g_tcp_client == nullptr) return;
    const auto frame =
        g_tcp_client->messageAction(a.user_uid, a.group_gid, a.server_mid, a.send_uid, a.recv_uid, post_a,
                                    post_b, a.sync_status, both, a.content);
    const auto bytes = frame->GetFrame();
    g_tcp_client->dataBridge(a.socket_id, a.group_gid, bridge_send, bridge_recv, bytes.data(),
                             static_cast<int>(bytes.size()));
}

// Status, then the text of an edit, then the history rows, in one transaction: devices replay the
// history, so it never exists without the change, and the kernel is told only of a stored change.
void directAction(std::shared_ptr<const MessageAction> a, bool both, Stored stored) {
    if (g_mysql_message_user == nullptr) return stored(false);
    const DirectSides s = sidesOf(*a);
    const bool edit = a->sync_status == MESSAGE_STATUS_EDITED;
    // The status row is keyed by both ids, so naming 0 for one side leaves it as it is.
    const auto status_send = static_cast<std::int32_t>(s.actor_is_sender || both ? a->send_uid : 0);
    const auto status_recv = static_cast<std::int32_t>(!s.actor_is_sender || both ? a->recv_uid : 0);

    const auto told = [a, s, both, stored](bool written) {
        // A recipient's own delete concerns only his copies, which learn it through the history.
        if (written && (both || s.actor_is_sender))
            bridgeToKernel(*a, a->send_post, a->recv_post, both, s.actor, s.other);
        stored(written);
    };
    // Written on the transaction's connection before its end is told there.
    auto hid = std::make_shared<std::uint64_t>(0);
    const auto tx = actionTransaction(*a, hid, told);
    if (!tx) return;
    g_mysql_message_user->write_user_message_status(*tx, {a->server_mid}, status_send, status_recv,
                                                    a->sync_status);
    if (edit)
        g_mysql_message_user->update_user_message_content_of_pair(*tx, a->server_mid, a->send_uid,
                                                                  a->recv_uid, a->content);
    const std::string content = edit ? a->content : std::string();
    const auto keep = [hid](std::uint64_t id) { *hid = id; };
    if (both) {
        g_mysql_message_user->save_message_action_history_ex(
            *tx, CHAT_TYPE_USER, s.actor, s.actor_post, s.other, s.other_post, a->sync_status, content, keep);
    } else {
        g_mysql_message_user->save_message_action_history(*tx, CHAT_TYPE_USER, s.actor, 0, s.actor_post,
                                                          a->sync_status, content, keep);
    }
    tx->commit();
}

void groupAction(std::shared_ptr<const MessageAction> a, bool both, Stored stored) {
    if (g_mysql_message_group == nullptr || g_mysql_message_user == nullptr) return stored(false);
    const bool edit = a->sync_status == MESSAGE_STATUS_EDITED;
    const auto told = [a, both, stored](bool written) {
        // A group message has no post numbers: its mid stands in both places. A one-sided delete
        // goes only to the actor's other devices, anything else to every active member.
        const auto mid_as_post = static_cast<std::uint32_t>(a->server_mid);
        if (written) bridgeToKernel(*a, mid_as_post, mid_as_post, both, a->user_uid, both ? 0 : a->user_uid);
        stored(written);
    };
    // The group's status table and the history are in the same database, on the message store's client.
    auto hid = std::make_shared<std::uint64_t>(0);
    const auto tx = actionTransaction(*a, hid, told);
    if (!tx) return;
    g_mysql_message_group->write_group_message_status(*tx, {a->server_mid}, a->group_gid, a->send_uid,
                                                      a->sync_status);
    g_mysql_message_user->save_message_action_history(
        *tx, CHAT_TYPE_GROUP, a->group_gid, both ? 0 : a->user_uid, a->send_post, a->sync_status,
        edit ? a->content : std::string(), [hid](std::uint64_t id) { *hid = id; });
    tx->commit();
}

struct ActionSync {
    std::uint32_t action = 0;
    std::uint32_t group_gid = 0;
    std::uint32_t send_uid = 0;
    std::uint32_t recv_uid = 0;
    std::uint32_t post_mid = 0;
    std::uint32_t status = 0;
    std::string content;
};

// The replaced text and its status bit are one transaction; done learns whether the route did what
// it was asked (a message that is not there changes nothing and is no failure).
void replaceByPostNumber(const ActionSync& s, Stored done) {
    if (s.status != MESSAGE_STATUS_REPLACED) return done(true);
    const std::string ids = "sender " + std::to_string(s.send_uid) + ", recipient " +
                            std::to_string(s.recv_uid) + ", group " + std::to_string(s.group_gid) +
                            ", post " + std::to_string(s.post_mid);
    if (g_mysql_message_user == nullptr) {
        logFailed(kActionSyncRoute, "not stored: " + mysql_util::noClientText(), ids);
        return done(false);
    }
    g_mysql_message_user->get_user_message_mid(
        s.send_uid, s.recv_uid, s.group_gid > 0 ? s.post_mid : 0, s.post_mid,
        [s, ids, done](std::uint64_t mid, const std::string& problem) {
            if (mid == 0) {
                if (problem == "Message not found") return done(true);
                logFailed(kActionSyncRoute, "lookup failed: " + problem, ids);
                return done(false);
            }
            const auto client = g_mysql_message_user->getDbClient();
            if (!client) {
                logFailed(kActionSyncRoute, "not stored: " + mysql_util::noClientText(), ids);
                return done(false);
            }
            const auto send = static_cast<std::int32_t>(s.send_uid);
            const auto recv = static_cast<std::int32_t>(s.recv_uid);
            const std::string found = ids + ", mid " + std::to_string(mid);
            const auto tx = client->newTransaction([s, send, recv, mid, found,
                                                    done](const web::orm::TransactionOutcome& end) {
                using State = web::orm::TransactionOutcome::State;
                if (end.state == State::committed) return done(true);
                const std::string problem =
                    end.error ? mysql_util::errorText(*end.error) : std::string("rolled back");
                if (end.state == State::rolledBack || !end.settled) {
                    logFailed(
                        kActionSyncRoute,
                        std::string(end.state == State::rolledBack ? "not stored: " : "outcome unknown: ") +
                            problem,
                        found);
                    return done(false);
                }
                g_mysql_message_user->find_replaced_text(
                    mid, send, recv, MESSAGE_STATUS_REPLACED, s.content,
                    [found, done](std::optional<bool> replaced) {
                        if (!replaced || !*replaced)
                            logFailed(kActionSyncRoute,
                                      std::string(replaced ? "not stored" : "outcome unknown") +
                                          ": the answer of its commit was lost",
                                      found);
                        done(replaced.value_or(false));
                    });
            });
            g_mysql_message_user->update_user_message_content(*tx, mid, s.content);
            g_mysql_message_user->write_user_message_status(*tx, {mid}, send, recv, MESSAGE_STATUS_REPLACED);
            tx->commit();
        });
}

// {"code": 200, "action", "server_mid"}: the action's answer.
Json::Value actionBody(const MessageAction& a) {
    Json::Value body(Json::objectValue);
    body["code"] = 200;
    body["action"] = a.action;
    body["server_mid"] = static_cast<Json::UInt64>(a.server_mid);
    return body;
}

// The action refused, with the status as its code: nothing was written or framed.
Json::Value refusalBody(const MessageAction& a, web::HttpStatusCode status, const char* message) {
    Json::Value body = actionBody(a);
    body["code"] = static_cast<int>(status);
    body["message"] = message;
    return body;
}

// Answered as taken only once its change is stored; otherwise the database-error reply, and the
// kernel was told nothing.
web::HttpResponsePtr actionAnswer(const MessageAction& a, bool stored) {
    if (stored) return newCodeStatusResponse(actionBody(a));
    return newCodeStatusResponse(refusalBody(a, web::k500InternalServerError, "Database error"));
}

bool actsOnAMessage(const MessageAction& a) {
    return a.sync_status == MESSAGE_STATUS_DELETED || a.sync_status == MESSAGE_STATUS_REVOKED ||
           a.sync_status == MESSAGE_STATUS_EDITED;
}

bool namesItsOwnIds(const MessageAction& a, const Tmysql_message_user::StoredIds& m) {
    return a.send_uid == m.send_uid && a.recv_uid == m.recv_uid && a.send_post == m.send_post &&
           a.recv_post == m.recv_post;
}

// Actions on one message take effect and reach the devices in the order they came, each once the
// one before it has been stored or refused, so an edit never lands after the revoke sent behind it.
// Direct messages are keyed by mid; group mids count per group. Main loop only.
ArrivalOrder<Tmysql_message_user::StoredIds>& directActionOrder() {
    static ArrivalOrder<Tmysql_message_user::StoredIds> order;
    return order;
}
ArrivalOrder<bool>& groupActionOrder() {
    static ArrivalOrder<bool> order;
    return order;
}

std::uint64_t groupActionKey(const MessageAction& a) {
    return (static_cast<std::uint64_t>(a.group_gid) << 32) ^ a.server_mid;
}

// Applies the action and answers, then lets the next action on the message go, on the main loop.
void applyThenAnswer(std::shared_ptr<const MessageAction> a, web::ResponseCallback callback,
                     std::function<void()> done) {
    applyMessageAction(a, [a, callback, done](bool stored) {
        web::app().getLoop()->queueInLoop([a, callback, done, stored] {
            callback(actionAnswer(*a, stored));
            done();
        });
    });
}

// A direct action reaches the users and post numbers named in the request, so a stored message is
// acted on only under its own ids: under others it would land on another user's post of that number.
// Runs on the main loop, and so does the action once its lookup has answered.
void checkThenApply(std::shared_ptr<const MessageAction> a, web::ResponseCallback callback) {
    using Found = Tmysql_message_user::StoredIds::Found;
    auto looked_up = directActionOrder().addLater(
        a->server_mid,
        [a, callback](const Tmysql_message_user::StoredIds& m, const std::function<void()>& done) {
            if (m.found == Found::failed) {
                logFailed(kActionRoute, "message lookup failed", idsOf(*a));
                callback(actionAnswer(*a, false));
                return done();
            }
            if (m.found == Found::yes && !namesItsOwnIds(*a, m)) {
                const char* const problem = "Not the message's own sender, recipient or post numbers";
                callback(newCodeStatusResponse(refusalBody(*a, web::k400BadRequest, problem)));
                return done();
            }
            applyThenAnswer(a, callback, done);
        });
    g_mysql_message_user->get_user_message_ids(
        a->server_mid, [looked_up = std::move(looked_up)](const Tmysql_message_user::StoredIds& m) {
            web::app().getLoop()->queueInLoop([looked_up, m] { looked_up(m); });
        });
}

void groupInOrder(std::shared_ptr<const MessageAction> a, web::ResponseCallback callback) {
    groupActionOrder().addLater(groupActionKey(*a), [a, callback](bool, const std::function<void()>& done) {
        applyThenAnswer(a, callback, done);
    })(true);
}

ActionSync readActionSync(const Json::Value& json) {
    using S = ActionSync;
    return readRecord<S>(json, {{"action", &S::action},
                                {"group_gid", &S::group_gid},
                                {"send_uid", &S::send_uid},
                                {"recv_uid", &S::recv_uid},
                                {"post_mid", &S::post_mid},
                                {"status", &S::status},
                                {"content", &S::content}});
}

}  // namespace

void applyMessageAction(std::shared_ptr<const MessageAction> a, std::function<void(bool)> stored) {
    if (!actsOnAMessage(*a)) return stored(true);
    // Only a delete may stay on the actor's side; a revoke or an edit reaches both.
    const bool both = a->sync_status == MESSAGE_STATUS_DELETED ? a->other_side : true;
    if (a->group_gid > 0)
        groupAction(std::move(a), both, std::move(stored));
    else
        directAction(std::move(a), both, std::move(stored));
}

void kernelMessageAction(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    const auto body = takeBody(*req, readAction);
    if (!body) return callback(body.refusal());
    auto action = std::make_shared<const MessageAction>(*body);
    // Mid 0 names no message; its history rows would reach devices as an action on nothing.
    if (action->server_mid == 0)
        return callback(
            newCodeStatusResponse(refusalBody(*action, web::k400BadRequest, "server_mid is required")));
    deferToMainLoop([action, callback = std::move(callback)] {
        if (!actsOnAMessage(*action)) return callback(actionAnswer(*action, true));
        if (action->group_gid > 0) return groupInOrder(action, callback);
        if (g_mysql_message_user == nullptr) return callback(actionAnswer(*action, false));
        checkThenApply(action, callback);
    });
}

void kernelMessageActionSync(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    const auto body = takeBody(*req, readActionSync);
    if (!body) return callback(body.refusal());
    auto sync = std::make_shared<const ActionSync>(*body);
    deferToMainLoop([sync, callback = std::move(callback)] {
        replaceByPostNumber(*sync, [sync, callback](bool done) {
            Json::Value reply(Json::objectValue);
            reply["code"] = done ? 200 : 500;
            reply["action"] = sync->action;
            if (!done) reply["message"] = "Database error";
            callback(newPackedResponse(reply, kStyledBrotliEncodedJson));
        });
    });
}

}  // namespace api_message
