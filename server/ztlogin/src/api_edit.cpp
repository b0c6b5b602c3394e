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

ViewRequest readNetView(const Json::Value& json) {
    using V = ViewRequest;
    return readRecord<V>(json, {{"action", &V::action}, {"uid", &V::uid}});
}

// The data version goes up only once the new text is stored: a client that sees the new version must
// never find the old text under it.
Tmysql_login::BoolCallback raiseVersionWhenStored(std::uint32_t uid) {
    return [uid](bool stored) {
        if (stored) g_mysql_login->incrementUserDataVersion(uid, {});
    };
}

void groupSwitch(const SettingEdit& edit, const char* column) {
    g_mysql_group->updateGroupBoolField(edit.flag_id, column, edit.value == "1", {});
}

// Starts the store calls of one edit; none is awaited and a type outside the list changes nothing.
void applySetting(const SettingEdit& edit) {
    switch (edit.type) {
        case SETTING_USER_NAME:
            g_mysql_login->userUpdateName(edit.uid, edit.value, raiseVersionWhenStored(edit.uid));
            break;
        case SETTING_USER_SHOWS:
            g_mysql_login->userUpdateShow(edit.uid, edit.value, raiseVersionWhenStored(edit.uid));
            break;
        case SETTING_REMARK:
            if (edit.value.empty())
                g_mysql_login->deleteRemark(edit.uid, edit.flag_type, edit.flag_id, {});
            else
                g_mysql_login->updateRemark(edit.uid, edit.flag_type, edit.flag_id, edit.value, {});
            break;
        case SETTING_GROUP_NAME:
            g_mysql_group->updateGroupName(edit.flag_id, edit.value, {});
            break;
        case SETTING_GROUP_SHOWS:
            g_mysql_group->updateGroupShow(edit.flag_id, edit.value, {});
            break;
        case SETTING_GROUP_REMARK:
            g_mysql_group->updateGroupRemark(edit.uid, edit.flag_id, edit.value, {});
            break;
        case SETTING_GROUP_NICKNAME:
            g_mysql_group->updateGroupUserNickname(edit.flag_id, edit.uid, edit.value, {});
            break;
        case SETTING_GROUP_BAN_SPEAK:
            groupSwitch(edit, "ban_speak");
            break;
        case SETTING_GROUP_HIDE_MEMBER:
            groupSwitch(edit, "hide_member");
            break;
        case SETTING_GROUP_BAN_FRIEND:
            groupSwitch(edit, "ban_friend");
            break;
        default:
            break;
    }
}

}  // namespace

void editSetting(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    const auto body = takeBody(*req, readSettingEdit, BodyRefusal::empty_400);
    if (!body) return callback(body.refusal());
    auto edit = std::make_shared<const SettingEdit>(*body);
    if (edit->type == SETTING_REMARK) {
        // A remark belongs to a user and names a user or a group; anything else is no one's.
        if (edit->uid == 0) return callback(newGuardResponse("uid is required"));
        if (edit->flag_type != CHAT_TYPE_USER && edit->flag_type != CHAT_TYPE_GROUP)
            return callback(newGuardResponse("Unsupported flag type"));
    }
    deferToMainLoop([edit, callback = std::move(callback)] {
        applySetting(*edit);
        callback(newCodeResponse(200, edit->action));
    });
}

web::Task<web::HttpResponsePtr> viewUser(web::HttpRequestPtr req) {
    const auto body = takeBody(*req, readUserView, BodyRefusal::empty_400);
    if (!body) co_return body.refusal();
    const std::uint32_t action = body->action, uid = body->uid, flag_type = body->flag_type,
                        flag_id = body->flag_id;
    if (flag_type != kViewTargetUser) co_return newCodeResponse(400, action, "Unsupported flag type");

    Json::Value info = co_await async_utils::asyncLambda<Json::Value>(
        [flag_id](auto done) { g_mysql_login->getUserFullData(flag_id, done); });
    if (info.isNull()) co_return newCodeResponse(404, action, "User not found");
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
