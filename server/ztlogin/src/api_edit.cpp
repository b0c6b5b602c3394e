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

namespace api_edit {

namespace {

constexpr double kDeferSeconds = 0.02;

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
    SettingEdit edit;
    edit.action = fastGetUInt32(json, "action");
    edit.uid = fastGetUInt32(json, "uid");
    edit.type = fastGetUInt32(json, "type");
    edit.flag_type = fastGetUInt32(json, "flag_type");
    edit.flag_id = fastGetUInt32(json, "flag_id");
    edit.value = safeGetStr(json, "value", "");
    return edit;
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

web::HttpResponsePtr codeReply(std::uint32_t action, int code, const char* message) {
    Json::Value body(Json::objectValue);
    body["code"] = code;
    body["action"] = action;
    if (message != nullptr) body["message"] = message;
    return web::HttpResponse::newHttpJsonResponse(body);
}

}  // namespace

void editSetting(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    const auto json = req->jsonObject();
    if (!json) {
        callback(newBadRequestResponse(""));
        return;
    }
    auto edit = std::make_shared<const SettingEdit>(readSettingEdit(*json));
    if (edit->type == SETTING_REMARK) {
        // A remark belongs to a user and names a user or a group; anything else is no one's.
        if (edit->uid == 0) return callback(newGuardResponse("uid is required"));
        if (edit->flag_type != CHAT_TYPE_USER && edit->flag_type != CHAT_TYPE_GROUP)
            return callback(newGuardResponse("Unsupported flag type"));
    }
    web::app().getLoop()->runAfter(kDeferSeconds, [edit, callback = std::move(callback)] {
        applySetting(*edit);
        callback(codeReply(edit->action, 200, nullptr));
    });
}

web::Task<web::HttpResponsePtr> viewUser(web::HttpRequestPtr req) {
    const auto json = req->jsonObject();
    if (!json) co_return newBadRequestResponse("");
    const std::uint32_t action = fastGetUInt32(*json, "action");
    const std::uint32_t uid = fastGetUInt32(*json, "uid");
    const std::uint32_t flag_type = fastGetUInt32(*json, "flag_type");
    const std::uint32_t flag_id = fastGetUInt32(*json, "flag_id");
    if (flag_type != kViewTargetUser) co_return codeReply(action, 400, "Unsupported flag type");

    Json::Value info = co_await async_utils::asyncLambda<Json::Value>(
        [flag_id](auto done) { g_mysql_login->getUserFullData(flag_id, done); });
    if (info.isNull()) co_return codeReply(action, 404, "User not found");
    info["remark"] = co_await async_utils::asyncLambda<std::string>(
        [uid, flag_id](auto done) { g_mysql_login->getRemark(uid, kViewTargetUser, flag_id, done); });

    Json::Value reply(Json::objectValue);
    reply["code"] = 200;
    reply["action"] = action;
    reply["uid"] = uid;
    reply["flag_type"] = flag_type;
    reply["flag_id"] = flag_id;
    reply["info_data"] = std::move(info);
    co_return newPackedResponse(reply, {.compress = false, .original_size = false});
}

void viewNet(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    const auto json = req->jsonObject();
    if (!json) {
        callback(newBadRequestResponse(""));
        return;
    }
    const std::uint32_t action = fastGetUInt32(*json, "action");
    const std::uint32_t uid = fastGetUInt32(*json, "uid");
    g_mysql_login->getPcInfo(uid, [action, uid, callback = std::move(callback)](const std::string& pcinfo) {
        Json::Value reply(Json::objectValue);
        reply["code"] = 200;
        reply["action"] = action;
        reply["uid"] = uid;
        reply["pcinfo"] = pcinfo;
        callback(newPackedResponse(reply, {.original_size = false, .brotli_encoding = true}));
    });
}

void registerRoutes() {
    web::app().registerHandler("/api/v12/edit/setting", &editSetting, {web::Post});
    web::app().registerHandler("/api/v12/view/user", &viewUser, {web::Post});
    web::app().registerHandler("/api/v12/view/net", &viewNet, {web::Post});
}

}  // namespace api_edit
