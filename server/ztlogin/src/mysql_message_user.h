// Direct messages and what is kept about them: message rows with both post numbers, status rows,
// undelivered rows and the action history.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/ptl_message_status.h"
#include "ztlogin/src/mysql_db_util.h"
#include "ztlogin/src/mysql_parent.h"

class Tmysql_message_user : public Tmysql_parent {
  public:
    using BoolCallback = std::function<void(bool)>;
    using JsonCallback = std::function<void(const Json::Value&)>;
    using MidCallback = std::function<void(std::uint64_t)>;
    using WrittenCallback = mysql_util::WrittenCallback;

    // The ids a direct message was stored with, and whether it could be looked up.
    struct StoredIds {
        enum class Found { yes, no, failed };
        Found found = Found::failed;
        std::uint32_t send_uid = 0;
        std::uint32_t recv_uid = 0;
        std::uint32_t send_post = 0;
        std::uint32_t recv_post = 0;
    };

    ~Tmysql_message_user() override = default;

    // Blocking, for the start-up: empty when the table of post-number marks can be read, else the
    // driver's reason. Without the table no first post after a start is numbered.
    std::string postMarkTableProblem() const;

    // Messages and post numbers. A user's next post number is one more than his highest one, sent
    // or received, or than his mark when that is higher (1 without messages). The mark is the
    // highest number known to be used, kept when the messages are deleted.
    void save_user_message_data_async(std::uint32_t send_uid, std::uint32_t recv_uid, std::uint32_t send_post,
                                      std::uint32_t recv_post, const std::string& content,
                                      std::uint32_t send_time, std::uint64_t ref_mid, MidCallback callback);
    // The same, telling a refused insert from one whose answer was lost.
    void save_user_message_data_written(std::uint32_t send_uid, std::uint32_t recv_uid,
                                        std::uint32_t send_post, std::uint32_t recv_post,
                                        const std::string& content, std::uint32_t send_time,
                                        std::uint64_t ref_mid, WrittenCallback callback);
    // The mid of the message stored with these ids, 0 when there is none; nothing when the table
    // cannot be read.
    void find_user_message(std::uint32_t send_uid, std::uint32_t recv_uid, std::uint32_t send_post,
                           std::uint32_t recv_post,
                           std::function<void(std::optional<std::uint64_t>)> callback);
    std::uint32_t get_user_max_post_mid(std::uint32_t uid);
    void get_user_max_post_mid_async(std::uint32_t uid, std::function<void(std::uint32_t)> callback);
    void update_user_message_content(std::uint64_t mid, const std::string& content, BoolCallback callback);
    // The same, only when the message went from send_uid to recv_uid: an edit that names a mid with
    // another pair must not rewrite a message of a conversation it does not reach.
    void update_user_message_content_of_pair(std::uint64_t mid, std::uint32_t send_uid,
                                             std::uint32_t recv_uid, const std::string& content,
                                             WrittenCallback callback);
    // The two updates of the text as statements of a transaction.
    void update_user_message_content(web::orm::Transaction& tx, std::uint64_t mid,
                                     const std::string& content);
    void update_user_message_content_of_pair(web::orm::Transaction& tx, std::uint64_t mid,
                                             std::uint32_t send_uid, std::uint32_t recv_uid,
                                             const std::string& content);
    // Whether the message holds content and, in its status row of the pair (when it has one), the bit
    // flag; nothing when the tables cannot be read.
    void find_replaced_text(std::uint64_t mid, std::int32_t send_uid, std::int32_t recv_uid,
                            std::uint32_t flag, const std::string& content,
                            std::function<void(std::optional<bool>)> callback);
    void get_user_message_ids(std::uint64_t mid, std::function<void(const StoredIds&)> callback);
    // By the sender's post number when send_post is not 0, else by the recipient's; reports
    // (mid, "") or (0, the reason).
    void get_user_message_mid(std::uint32_t send_uid, std::uint32_t recv_uid, std::uint32_t send_post,
                              std::uint32_t recv_post,
                              std::function<void(std::uint64_t, const std::string&)> callback);
    // The user's messages whose own post number lies in (post_from, post_to], newest first.
    void get_user_all_messages(std::uint32_t uid, std::uint32_t post_from, std::uint64_t post_to,
                               JsonCallback callback);
    // Removes both directions of the conversation and their status rows, once both users' marks
    // hold their highest stored numbers.
    void clearUserMessage(std::uint32_t a, std::uint32_t b, BoolCallback callback);
    // Raises each user's mark to the number given; never lowers it.
    void raise_user_post_marks(std::uint32_t a, std::uint32_t post_a, std::uint32_t b, std::uint32_t post_b,
                               BoolCallback callback);

    // Status rows. The callback, when given, learns whether the row was written.
    void save_user_message_status_async(std::uint64_t mid, std::uint32_t send_uid, std::uint32_t recv_uid,
                                        std::uint32_t status, BoolCallback callback = nullptr);
    // Adds each reported bit that a message does not have yet and stamps that bit's time column.
    void update_user_message_status(
        const std::vector<std::uint64_t>& mids, std::int32_t send_uid, std::int32_t recv_uid,
        std::uint32_t flags, BoolCallback callback = [](bool) {});
    // The same, telling a refused update from one that found nothing to change.
    void write_user_message_status(const std::vector<std::uint64_t>& mids, std::int32_t send_uid,
                                   std::int32_t recv_uid, std::uint32_t flags, WrittenCallback callback);
    // The same as a statement of a transaction.
    void write_user_message_status(web::orm::Transaction& tx, const std::vector<std::uint64_t>& mids,
                                   std::int32_t send_uid, std::int32_t recv_uid, std::uint32_t flags);
    void get_user_message_status(
        std::int32_t send_uid, std::int32_t recv_uid, const std::vector<std::uint64_t>& mids,
        std::function<void(const std::vector<std::pair<std::uint64_t, std::uint32_t>>&)> callback);
    // The set time columns and "status"; {} without a row, null on failure.
    void get_message_status_detail(std::uint32_t recv_uid, std::uint64_t mid, JsonCallback callback);

    // Messages not delivered at once.
    void save_user_offline_message_async(std::uint64_t mid, std::uint32_t send_uid, std::uint32_t recv_uid,
                                         BoolCallback callback);
    void get_message_count_async(std::uint32_t recv_uid,
                                 std::function<void(const std::map<std::uint32_t, std::uint32_t>&)> callback);

    // Action history. post_mid is a post number for a direct conversation, a mid for a group.
    void save_message_action_history(std::int32_t flag_type, std::uint32_t flag_id, std::uint32_t recv_uid,
                                     std::uint64_t post_mid, std::uint32_t status, const std::string& content,
                                     MidCallback callback);
    // One row for each participant, each with his own post number.
    void save_message_action_history_ex(std::int32_t flag_type, std::uint32_t id_a, std::uint64_t post_a,
                                        std::uint32_t id_b, std::uint64_t post_b, std::uint32_t status,
                                        const std::string& content, MidCallback callback);
    // The same as statements of a transaction; hid, when given, learns the (first) row's id.
    void save_message_action_history(web::orm::Transaction& tx, std::int32_t flag_type, std::uint32_t flag_id,
                                     std::uint32_t recv_uid, std::uint64_t post_mid, std::uint32_t status,
                                     const std::string& content, MidCallback hid);
    void save_message_action_history_ex(web::orm::Transaction& tx, std::int32_t flag_type, std::uint32_t id_a,
                                        std::uint64_t post_a, std::uint32_t id_b, std::uint64_t post_b,
                                        std::uint32_t status, const std::string& content, MidCallback hid);
    // Whether the history row hid is stored; nothing when the table cannot be read.
    void find_action_history(std::uint64_t hid, std::function<void(std::optional<bool>)> callback);
    void get_max_action_history_id_async(std::int32_t flag_type, std::int32_t flag_id, std::int32_t recv_uid,
                                         MidCallback callback);
    // Rows after hid, newest first; for a group, the member recv_uid's rows and those for all members.
    void get_message_action_history(std::int32_t flag_type, std::uint32_t flag_id, std::uint32_t recv_uid,
                                    std::uint64_t hid, JsonCallback callback);
};

extern Tmysql_message_user* g_mysql_message_user;
