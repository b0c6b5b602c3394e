// Groups and their members: name, signature and flags, member nicknames and remarks, the group
// view's short member list, member counts, and batch addition and removal of members.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ztlogin/src/mysql_db_util.h"
#include "ztlogin/src/mysql_parent.h"

class Tmysql_group : public Tmysql_parent {
  public:
    using BoolCallback = std::function<void(bool)>;
    using JsonCallback = std::function<void(const Json::Value&)>;
    using WrittenCallback = mysql_util::WrittenCallback;

    // Characters the text columns hold: a longer text is refused before it is written, never cut.
    static constexpr std::size_t kNameChars = 128;      // zelt_group.name
    static constexpr std::size_t kShowsChars = 512;     // zelt_group.shows
    static constexpr std::size_t kNicknameChars = 128;  // zelt_groupuser.nickname

    ~Tmysql_group() override = default;

    void updateGroupName(std::uint32_t gid, const std::string& name, BoolCallback callback);
    void updateGroupShow(std::uint32_t gid, const std::string& shows, BoolCallback callback);
    // field is one of "ban_speak", "hide_member", "ban_friend"; any other name reports false.
    void updateGroupBoolField(std::uint32_t gid, const std::string& field, bool value, BoolCallback callback);
    void updateGroupUserNickname(std::uint32_t gid, std::uint32_t uid, const std::string& nickname,
                                 BoolCallback callback);
    // A blank remark deletes the member's remark on the group.
    void updateGroupRemark(std::uint32_t uid, std::uint32_t gid, const std::string& remark,
                           BoolCallback callback);
    // The same five, telling a refused write from one that changed nothing.
    void writeGroupName(std::uint32_t gid, const std::string& name, WrittenCallback callback);
    void writeGroupShow(std::uint32_t gid, const std::string& shows, WrittenCallback callback);
    void writeGroupBoolField(std::uint32_t gid, const std::string& field, bool value,
                             WrittenCallback callback);
    void writeGroupUserNickname(std::uint32_t gid, std::uint32_t uid, const std::string& nickname,
                                WrittenCallback callback);
    void writeGroupRemark(std::uint32_t uid, std::uint32_t gid, const std::string& remark,
                          WrittenCallback callback);

    void getGroupBasicInfo(std::uint32_t gid, JsonCallback callback);
    // The 13 earliest members, plus the requester when he is a later one.
    void get13GroupUserInfo(std::uint32_t uid, std::uint32_t gid, JsonCallback callback);
    void getGroupMemberCount(std::uint32_t gid, std::function<void(std::uint32_t)> callback);
    void getGroupMyNickname(std::uint32_t gid, std::uint32_t uid,
                            std::function<void(const std::string&)> callback);
    void getAllGroupMembers(std::uint32_t gid,
                            std::function<void(const std::vector<std::uint32_t>&)> callback);

    // Members already in the group are left as they are; the others are added.
    void batchAddGroupMembers(std::uint32_t gid, const std::vector<std::uint32_t>& uids,
                              std::uint64_t firstmid, BoolCallback callback);
    void batchDeleteGroupMembers(std::uint32_t gid, const std::vector<std::uint32_t>& uids,
                                 BoolCallback callback);
    // The same two, telling a refused write from one that changed nothing.
    void addGroupMembers(std::uint32_t gid, const std::vector<std::uint32_t>& uids, std::uint64_t firstmid,
                         WrittenCallback callback);
    void removeGroupMembers(std::uint32_t gid, const std::vector<std::uint32_t>& uids,
                            WrittenCallback callback);
    // Which of the uids are members of the group; nothing when the database could not tell.
    void findGroupMembers(std::uint32_t gid, const std::vector<std::uint32_t>& uids,
                          std::function<void(std::optional<std::vector<std::uint32_t>>)> callback);
};

extern Tmysql_group* g_mysql_group;
