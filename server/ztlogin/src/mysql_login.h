// User accounts and profiles, presence rows and user lists, remarks and data versions, new-user
// provisioning, device tokens and file boxes: every statement on the user-side tables.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ztlogin/src/mysql_db_util.h"
#include "ztlogin/src/mysql_parent.h"
#include "ztlogin/src/presence_retry.h"

// One user's id, avatar version and presence state, as the presence lists carry them.
struct tag_user_fast_info {
    std::uint32_t uid = 0;
    std::uint16_t aver = 0;  // low 16 bits of the stored avatar version
    std::uint8_t state = 0;  // low 8 bits of the presence state, 7 when offline
};

// Presence entries of rows with the columns uid, aver and state; a NULL state counts as offline.
std::vector<tag_user_fast_info> fastInfoRows(const web::orm::Result& rows);

enum enum_group_mute_rule : std::int32_t {
    GROUP_MUTE_RULE_MUTED = 2,  // the rows that form a group's mute list
};

enum enum_disk_file_type : std::int32_t {
    DISK_FILE_RECV_BOX = 2,
    DISK_FILE_SEND_BOX = 3,
};

class Tmysql_login : public Tmysql_parent {
  public:
    using BoolCallback = std::function<void(bool)>;
    using UIntCallback = std::function<void(std::uint32_t)>;
    using IntCallback = std::function<void(int)>;
    using TextCallback = std::function<void(const std::string&)>;
    using JsonCallback = std::function<void(const Json::Value&)>;
    using IdsCallback = std::function<void(const std::vector<std::uint32_t>&)>;
    using ErrorCallback = std::function<void(const std::string&)>;
    using WrittenCallback = mysql_util::WrittenCallback;

    // Characters the text columns hold: a longer text is refused before it is written, never cut.
    static constexpr std::size_t kAccountChars = 64;    // zelt_user.account
    static constexpr std::size_t kNameChars = 128;      // zelt_user.name
    static constexpr std::size_t kShowsChars = 512;     // zelt_user.shows
    static constexpr std::size_t kRemarkChars = 512;    // zelt_remark.remark
    static constexpr std::size_t kDevTokenChars = 512;  // zelt_device.devtoken

    ~Tmysql_login() override = default;

    // Accounts and profiles.
    // The new uid, 0 when nothing was stored; account_taken, when given, tells whether the insert
    // failed because the account exists already.
    std::uint32_t RegisterUserAccount(const std::string& account, const std::string& name,
                                      const std::string& password, const std::string& shows,
                                      bool* account_taken = nullptr);
    // The uid of the account, 0 when there is none or the database failed.
    std::uint32_t UserAccountIsExist(const std::string& account);
    // The uid of the account, 0 when there is none; nothing when the database could not tell.
    std::optional<std::uint32_t> lookupAccount(const std::string& account);
    void getUserFullData(std::uint32_t uid, JsonCallback callback);
    void getPcInfo(std::uint32_t uid, TextCallback callback);
    void userUpdateName(std::uint32_t uid, const std::string& name, BoolCallback callback);
    void userUpdateShow(std::uint32_t uid, const std::string& shows, BoolCallback callback);
    // The user's own name or signature line and, when it changed, his data version, in one
    // transaction: clients fetch the text again only when the version rises, so the two go together.
    // After a lost answer the stored text tells.
    enum class OwnText { name, shows };
    void writeOwnText(std::uint32_t uid, OwnText which, const std::string& value, WrittenCallback callback);
    bool UpdateUserAvatarVersion(std::int32_t uid);
    void loadUserLoginInfo(const std::string& account, JsonCallback callback, ErrorCallback onError);
    void getUserById(const std::string& uid, JsonCallback callback, ErrorCallback onError);
    void getAllUsers(JsonCallback callback, ErrorCallback onError);

    // Presence and user lists. A row that cannot be written now is written again once the database
    // takes it, unless a later change of the same user replaced it; false then, as when a write of
    // that user's row still runs and this one is to follow it.
    bool addUserState(std::int32_t uid, std::int32_t state);
    bool removeUserState(std::int32_t uid);
    // The rows of all the uids, in one statement; true when it ran for every one of them (whether or
    // not there were rows), so that the kernel may be told they are gone. Blocking, like the two above.
    bool removeUserStates(const std::vector<std::uint32_t>& uids);
    // The kernel link is gone: the rows still kept for it are not written again (the kernel tells
    // the next presence worker, this server or another, every row anew).
    void forgetPresenceRetries() { presence_retry_.forget(); }
    void getUserState(std::int32_t uid, IntCallback callback);
    void getUserStatesBatch(const std::vector<std::int32_t>& uids,
                            std::function<void(std::map<int, int>)> callback);
    void getAllUserStates_ex_async(std::function<void(const std::vector<tag_user_fast_info>&)> callback);
    // A failed read reports an empty list, or goes to onError when one is given.
    void getAllOnlineUsers(IdsCallback callback, ErrorCallback onError = {});
    void getAllUsers(IdsCallback callback, ErrorCallback onError = {});
    void getAllDeptUsers(std::uint32_t did, IdsCallback callback, ErrorCallback onError = {});
    void getGroupUsers(std::int32_t gid, IdsCallback callback, ErrorCallback onError);
    void getGroupMuteUsers(std::int32_t gid, IdsCallback callback, ErrorCallback onError);
    void getGroupUserList(
        std::int32_t gid,
        std::function<void(const std::vector<std::uint32_t>&, const std::vector<std::uint32_t>&)> callback,
        ErrorCallback onError);
    void get_friend_pure_list(std::int32_t uid, IdsCallback callback, ErrorCallback onError);

    // Remarks and data versions.
    void getRemark(std::uint32_t uid, std::uint32_t flag_type, std::uint32_t flag_id, TextCallback callback);
    void updateRemark(std::uint32_t uid, std::uint32_t flag_type, std::uint32_t flag_id,
                      const std::string& remark, BoolCallback callback);
    void deleteRemark(std::uint32_t uid, std::uint32_t flag_type, std::uint32_t flag_id,
                      BoolCallback callback);
    // The same two, telling a refused write from one that changed nothing; a blank remark is erased.
    void writeRemark(std::uint32_t uid, std::uint32_t flag_type, std::uint32_t flag_id,
                     const std::string& remark, WrittenCallback callback);
    void eraseRemark(std::uint32_t uid, std::uint32_t flag_type, std::uint32_t flag_id,
                     WrittenCallback callback);
    void getUserDataVersion(std::uint32_t uid, UIntCallback callback);
    void incrementUserDataVersion(std::uint32_t uid, BoolCallback callback);
    void incrementUserDataVersionEx(const std::vector<std::uint32_t>& uids, BoolCallback callback);
    // The statement that raises the data version of each uid but 0; empty when none is left.
    static std::string userDataVersionSql(const std::vector<std::uint32_t>& uids);

    // New-user provisioning.
    struct NewUser {
        std::string account, name, password, shows;
        std::vector<int> limits;  // fewer than 25 values: no limit row
        bool office = false;      // a place in the department, and the directory version raised
        std::uint32_t deptid = 0;
    };
    struct Provisioned {
        enum class State {
            stored,        // every row of the new user
            accountTaken,  // nothing: the account exists
            notStored,     // nothing
            unknown,       // the answer was lost and the account's rows could not be read since
        };
        State state = State::notStored;
        std::uint32_t uid = 0;
        std::uint32_t order = 0;  // the place in the department
        std::string problem;      // why it is not stored, when it is not
    };
    // The account, its limits and, in office mode, its department row and the raised directory
    // version, in one transaction; after a lost answer the account's row decides. Blocking.
    Provisioned provisionUser(const NewUser& user);
    bool saveUserLimit(std::uint32_t uid, const std::vector<int>& limits);
    std::uint32_t getMaxUserOrder();
    // Whether the department has a member (departments exist only through them); nothing when the
    // database could not tell.
    std::optional<bool> departmentExists(std::uint32_t did);
    std::future<long> AddUserToDeptuserTable(std::uint32_t uid, std::uint32_t did, std::uint32_t order);
    bool incrementValueLong(const std::string& key, BoolCallback callback);
    std::future<long> add_friend_node(std::uint32_t a, std::uint32_t b);

    // Device tokens and file boxes.
    void UpdateToken(std::uint32_t uid, const std::string& devtoken, std::uint32_t devtype,
                     BoolCallback callback);
    void DeleteAppDevice(std::uint32_t uid, BoolCallback callback);
    // The same two, telling how the write ended.
    void writeToken(std::uint32_t uid, const std::string& devtoken, std::uint32_t devtype,
                    WrittenCallback callback);
    void eraseToken(std::uint32_t uid, WrittenCallback callback);
    void addFileToSendRecvBox(std::uint32_t send_uid, std::uint32_t recv_uid, const std::string& name,
                              const std::string& hash, std::uint64_t size, BoolCallback callback);
    void addFileToFileBox(std::uint32_t uid, const std::string& name, const std::string& hash,
                          std::int32_t type, std::uint64_t size, BoolCallback callback);

  private:
    // The row written now; nothing when the statement failed, else whether it changed a row.
    std::optional<bool> writeUserState(std::int32_t uid, PresenceRetry::Wanted state);
    // The rows of several users, as the retry thread writes them again.
    bool writePresenceRows(const std::vector<PresenceRetry::Change>& changes);

    // Last member: its thread, which writes through this object, ends first.
    PresenceRetry presence_retry_{
        [this](const std::vector<PresenceRetry::Change>& changes) { return writePresenceRows(changes); }};
};

extern Tmysql_login* g_mysql_login;
