// Group messages: the two tables of each group (messages, and status per member), the members'
// history bookmarks (firstmid, syncmid), counts of new messages and status reads.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ztlogin/src/mysql_message_user.h"
#include "ztlogin/src/mysql_parent.h"

class Tmysql_message_group : public Tmysql_parent {
  public:
    using BoolCallback = std::function<void(bool)>;
    using JsonCallback = std::function<void(const Json::Value&)>;
    using MidCallback = std::function<void(std::uint64_t)>;

    ~Tmysql_message_group() override = default;

    // "zelt_msg_group_<gid>" and "zelt_msg_group_<gid>_status".
    std::string get_group_message_table_name(std::uint32_t gid) const;
    std::string get_group_message_status_table_name(std::uint32_t gid) const;

    // Blocking creators of a group's tables; true when the statements ran.
    bool create_group_message_table(std::uint32_t gid);
    bool create_group_message_status_table(std::uint32_t gid);
    bool prepare_group_data_table(std::uint32_t gid);

    // Reports the new mid, 0 on failure.
    void save_group_message_data(std::uint32_t gid, std::uint32_t send_uid, const std::string& content,
                                 std::uint32_t send_time, std::uint64_t ref_mid, MidCallback callback);
    // The same, telling a refused insert from one whose answer was lost.
    void save_group_message_data_written(std::uint32_t gid, std::uint32_t send_uid,
                                         const std::string& content, std::uint32_t send_time,
                                         std::uint64_t ref_mid, mysql_util::WrittenCallback callback);
    // The reported bits join the member's stored ones; their time columns are stamped.
    void update_group_message_status(
        const std::vector<std::uint64_t>& mids, std::uint32_t gid, std::uint32_t recv_uid,
        std::uint32_t flags, BoolCallback callback = [](bool) {});
    // The same, telling a refused write from one that found nothing to change.
    void write_group_message_status(const std::vector<std::uint64_t>& mids, std::uint32_t gid,
                                    std::uint32_t recv_uid, std::uint32_t flags,
                                    mysql_util::WrittenCallback callback);
    // The same as a statement of a transaction.
    void write_group_message_status(web::orm::Transaction& tx, const std::vector<std::uint64_t>& mids,
                                    std::uint32_t gid, std::uint32_t recv_uid, std::uint32_t flags);
    void get_member_message_status_detail(std::uint32_t gid, std::uint32_t recv_uid, std::uint64_t mid,
                                          JsonCallback callback);
    // The member's firstmid; 0 for a non-member and on failure.
    void get_group_user_firstmid(std::uint32_t gid, std::uint32_t uid, MidCallback callback);
    // The member's firstmid; nothing for a non-member and on failure, which a caller must not take
    // for "no history hidden".
    void get_group_member_firstmid(std::uint32_t gid, std::uint32_t uid,
                                   std::function<void(std::optional<std::uint64_t>)> callback);
    // Messages after mid (all for 0), newest first; uid is not used.
    void get_group_all_messages(std::uint32_t gid, std::uint32_t uid, std::uint64_t mid,
                                JsonCallback callback);
    // Moves syncmid only to a mid not below the member's firstmid.
    void update_syncmid(std::uint32_t gid, std::uint32_t uid, std::uint64_t mid, BoolCallback callback);
    // The same, telling a refused write from one that changed nothing.
    void write_syncmid(std::uint32_t gid, std::uint32_t uid, std::uint64_t mid,
                       mysql_util::WrittenCallback callback);
    // Whether the member's syncmid is mid, mid not below his firstmid; nothing when the database
    // could not tell.
    void syncmid_is(std::uint32_t gid, std::uint32_t uid, std::uint64_t mid,
                    std::function<void(std::optional<bool>)> callback);
    // For each (gid, mid): the number of messages after mid; groups without any are left out,
    // groups whose count failed hold 0.
    void get_group_message_count_async(
        const std::vector<std::pair<std::uint32_t, std::uint64_t>>& groups,
        std::function<void(const std::map<std::uint32_t, std::uint32_t>&)> callback);
    // The group's highest mid, 0 for a group without messages and on failure.
    void getGroupMaxMid(std::uint32_t gid, MidCallback callback);
    // The group's highest mid, 0 for a group without messages; nothing on failure, which a caller
    // must not take for "no history yet".
    void getGroupNewestMid(std::uint32_t gid, std::function<void(std::optional<std::uint64_t>)> callback);
    void deleteGroupMessages(std::uint32_t gid, BoolCallback callback);
    // Clears the history of all members (both bookmarks to the newest mid), keeping the messages.
    void deleteGroupUserMessages(std::uint32_t gid, BoolCallback callback);
    // The same, telling a refused clear from one with nothing to change (a group without messages or
    // tables). A clear whose answer was lost is done when no member's bookmarks are left below the
    // newest mid.
    void clearGroupHistory(std::uint32_t gid, mysql_util::WrittenCallback callback);
    void get_message_status_read_list(std::uint32_t gid, std::uint64_t mid,
                                      std::function<void(const std::vector<std::uint32_t>&)> callback);
};

extern Tmysql_message_group* g_mysql_message_group;
