/*
 * Serves three POST routes for user and group settings. editSetting reads one SettingEdit and
 * refuses it when the remark target rules fail or the value is over the column's character limit
 * from valueLimit. Otherwise it hands the edit to applySetting on the main loop, which picks the
 * database write by type and answers through that write's callback. viewUser awaits the profile of
 * flag_id and then uid's remark on it. viewNet answers with uid's pcinfo from inside the database
 * callback.
 */
#include "ztlogin/src/api_edit.h"

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "protocol/ptl_message_status.h"
#include "web/app.h"
#include "ztlogin/src/async_utils.h"
#include "ztlogin/src/mysql_group.h"
#include "ztlogin/src/mysql_login.h"
#include "ztlogin/src/reply_utils.h"
#include "ztlogin/src/request_fields.h"
#include "ztlogin/src/route_utils.h"

namespace api_edit {

namespace {

// The only target kind the user view knows: a user.
constexpr std::uint32_t kViewTargetUser = 0;

// Which setting an edit changes.
enum SettingType : std::uint32_t {
    // These are the request's type numbers as sent. valueLimit and applySetting both switch on
    // them, so a number outside 101 to 110 passes with no length limit and no write.
    SETTING_USER_NAME = 101,
    SETTING_USER_SHOWS = 102,
    SETTING_REMARK = 103,
    SETTING_GROUP_NAME = 104,
    SETTING_GROUP_SHOWS = 105,
    SETTING_GROUP_REMARK = 106,
    SETTING_GROUP_NICKNAME = 107,
    SETTING_GROUP_BAN_SPEAK = 108,
    SETTING_GROUP_HIDE_MEMBER = 109,
    SETTING_GROUP_BAN_FRIEND = 110,
};

// One edit as read from the body. For the group types flag_id is the gid. uid is the editing user,
// used by the own-text, remark, group-remark and nickname writes.
struct SettingEdit {
    std::uint32_t action = 0;
    std::uint32_t uid = 0;
    std::uint32_t type = 0;
    std::uint32_t flag_type = 0;
    std::uint32_t flag_id = 0;
    std::string value;
};

SettingEdit readSettingEdit(const Json::Value& json) {
    using E = SettingEdit;
    return readRecord<E>(json, {{"action", &E::action},
                                {"uid", &E::uid},
                                {"type", &E::type},
                                {"flag_type", &E::flag_type},
                                {"flag_id", &E::flag_id},
                                {"value", &E::value}});
}

// What the two view routes read; view/net takes only action and uid.
struct ViewRequest {
    std::uint32_t action = 0;
    std::uint32_t uid = 0;
    std::uint32_t flag_type = 0;
    std::uint32_t flag_id = 0;
};

ViewRequest readUserView(const Json::Value& json) {
    using V = ViewRequest;
    return readRecord<V>(
        json,
        {{"action", &V::action}, {"uid", &V::uid}, {"flag_type", &V::flag_type}, {"flag_id", &V::flag_id}});
}

// Leaves flag_type and flag_id at 0, since viewNet never reads them.
ViewRequest readNetView(const Json::Value& json) {
    using V = ViewRequest;
    return readRecord<V>(json, {{"action", &V::action}, {"uid", &V::uid}});
}

using mysql_util::Written;
using mysql_util::WrittenCallback;

// The characters the setting's column holds; 0 for a value that is not stored as text.
std::size_t valueLimit(const SettingEdit& edit) {
    // A result of 0 makes editSetting skip the length check. That is the case for the three group
    // switches and for any unknown type.
    switch (edit.type) {
        case SETTING_USER_NAME:
            return Tmysql_login::kNameChars;
        case SETTING_USER_SHOWS:
            return Tmysql_login::kShowsChars;
        case SETTING_REMARK:
        case SETTING_GROUP_REMARK:
            // A blank remark is removed, not stored.
            return mysql_util::isBlank(edit.value) ? 0 : Tmysql_login::kRemarkChars;
        case SETTING_GROUP_NAME:
            return Tmysql_group::kNameChars;
        case SETTING_GROUP_SHOWS:
            return Tmysql_group::kShowsChars;
        case SETTING_GROUP_NICKNAME:
            return Tmysql_group::kNicknameChars;
        default:
            return 0;
    }
}

// Called only for the two own-text types, so any type other than SETTING_USER_NAME writes the
// shows text.
void storeOwnText(const SettingEdit& edit, WrittenCallback done) {
    g_mysql_login->writeOwnText(
        edit.uid, edit.type == SETTING_USER_NAME ? Tmysql_login::OwnText::name : Tmysql_login::OwnText::shows,
        edit.value, std::move(done));
}

void groupSwitch(const SettingEdit& edit, const char* column, WrittenCallback done) {
    // Only the exact text "1" turns the switch on; "true", "01" or an empty value all store false.
    // flag_id is the gid.
    g_mysql_group->writeGroupBoolField(edit.flag_id, column, edit.value == "1", std::move(done));
}

// Starts the writes of one edit; done hears how they ended. A type outside the list changes nothing.
void applySetting(const SettingEdit& edit, WrittenCallback done) {
    switch (edit.type) {
        case SETTING_USER_NAME:
        case SETTING_USER_SHOWS:
            return storeOwnText(edit, std::move(done));
        case SETTING_REMARK:
            // Only an exactly empty value erases the remark; any other text, blank or not, goes to
            // writeRemark.
            if (edit.value.empty())
                return g_mysql_login->eraseRemark(edit.uid, edit.flag_type, edit.flag_id, std::move(done));
            return g_mysql_login->writeRemark(edit.uid, edit.flag_type, edit.flag_id, edit.value,
                                              std::move(done));
        case SETTING_GROUP_NAME:
            return g_mysql_group->writeGroupName(edit.flag_id, edit.value, std::move(done));
        case SETTING_GROUP_SHOWS:
            return g_mysql_group->writeGroupShow(edit.flag_id, edit.value, std::move(done));
        case SETTING_GROUP_REMARK:
            return g_mysql_group->writeGroupRemark(edit.uid, edit.flag_id, edit.value, std::move(done));
        case SETTING_GROUP_NICKNAME:
            return g_mysql_group->writeGroupUserNickname(edit.flag_id, edit.uid, edit.value, std::move(done));
        case SETTING_GROUP_BAN_SPEAK:
            return groupSwitch(edit, "ban_speak", std::move(done));
        case SETTING_GROUP_HIDE_MEMBER:
            return groupSwitch(edit, "hide_member", std::move(done));
        case SETTING_GROUP_BAN_FRIEND:
            return groupSwitch(edit, "ban_friend", std::move(done));
        default:
            // Answers through done with the outcome of an empty result, so the caller's completion
            // still runs for an unknown type.
            return done(mysql_util::writtenOf(web::orm::Result()));
    }
}

// The edit's ids for the failure log, in the form "uid 5, type 101, flag_type 0, flag_id 0".
std::string idsOf(const SettingEdit& edit) {
    return "uid " + std::to_string(edit.uid) + ", type " + std::to_string(edit.type) + ", flag_type " +
           std::to_string(edit.flag_type) + ", flag_id " + std::to_string(edit.flag_id);
}

}  // namespace

void editSetting(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    // An empty body is refused with 400, as in the other routes of this file.
    const auto body = takeBody(*req, readSettingEdit, BodyRefusal::empty_400);
    if (!body) return callback(body.refusal());
    // The edit is copied into a shared const object so that the deferred task and the write
    // callback both keep it alive until the write has answered. The local body ends when
    // editSetting returns.
    auto edit = std::make_shared<const SettingEdit>(*body);
    if (edit->type == SETTING_REMARK) {
        // A remark belongs to a user and names a user or a group; anything else is no one's.
        if (edit->uid == 0) return callback(newGuardResponse("uid is required"));
        if (edit->flag_type != CHAT_TYPE_USER && edit->flag_type != CHAT_TYPE_GROUP)
            return callback(newGuardResponse("Unsupported flag type"));
    }
    const std::size_t limit = valueLimit(*edit);
    // charCount counts characters, not bytes. For example, a name one character longer than
    // Tmysql_login::kNameChars is refused here, before any write starts.
    if (limit != 0 && mysql_util::charCount(edit->value) > limit)
        return callback(newGuardResponse("value is too long"));
    // The write starts on the main loop. callback is moved into the deferred task and copied from
    // there into the write's completion, which sends the answer.
    deferToMainLoop([edit, callback = std::move(callback)] {
        applySetting(*edit, [edit, callback](const Written& w) {
            if (!w.ok()) {
                logNotWritten("edit/setting", idsOf(*edit), w.problem);
                // A failed write is logged with the edit's ids and answered through
                // newWriteFailedResponse with the request's action.
                return callback(newWriteFailedResponse(edit->action));
            }
            callback(newCodeResponse(200, edit->action));
        });
    });
}

// req is taken by value, so the coroutine frame holds its own pointer and the request outlives
// both awaits.
web::Task<web::HttpResponsePtr> viewUser(web::HttpRequestPtr req) {
    const auto body = takeBody(*req, readUserView, BodyRefusal::empty_400);
    if (!body) co_return body.refusal();
    const std::uint32_t action = body->action, uid = body->uid, flag_type = body->flag_type,
                        flag_id = body->flag_id;
    // Any flag_type other than the user target is answered with 400 before any database read.
    if (flag_type != kViewTargetUser) co_return newCodeResponse(400, action, "Unsupported flag type");

    Json::Value info = co_await async_utils::asyncLambda<Json::Value>(
        [flag_id](auto done) { g_mysql_login->getUserFullData(flag_id, done); });
    // A null profile is answered with 404 without reading the remark.
    if (info.isNull()) co_return newCodeResponse(404, action, "User not found");
    // The remark is the one uid keeps on flag_id, read with the user target kind. It is added to
    // the profile object, so it appears inside info_data.
    info["remark"] = co_await async_utils::asyncLambda<std::string>(
        [uid, flag_id](auto done) { g_mysql_login->getRemark(uid, kViewTargetUser, flag_id, done); });

    Json::Value reply(Json::objectValue);
    reply["code"] = 200;
    reply["action"] = action;
    reply["uid"] = uid;
    reply["flag_type"] = flag_type;
    reply["flag_id"] = flag_id;
    reply["info_data"] = std::move(info);
    co_return newPackedResponse(reply, kPlainUnsized);
}

void viewNet(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    const auto body = takeBody(*req, readNetView, BodyRefusal::empty_400);
    if (!body) return callback(body.refusal());
    const std::uint32_t action = body->action, uid = body->uid;
    // callback is moved into the database completion, which builds the reply there and sends it
    // packed with Brotli encoding, unlike viewUser's plain reply.
    g_mysql_login->getPcInfo(uid, [action, uid, callback = std::move(callback)](const std::string& pcinfo) {
        Json::Value reply(Json::objectValue);
        reply["code"] = 200;
        reply["action"] = action;
        reply["uid"] = uid;
        reply["pcinfo"] = pcinfo;
        callback(newPackedResponse(reply, kPackedBrotliEncodedUnsized));
    });
}

void registerRoutes() {
    web::app().registerHandler("/api/v12/edit/setting", &editSetting, {web::Post});
    web::app().registerHandler("/api/v12/view/user", &viewUser, {web::Post});
    web::app().registerHandler("/api/v12/view/net", &viewNet, {web::Post});
}

}  // namespace api_edit
