/*
 * Handles self-registration. registerNew reads the regswitch setting, then parses and checks the
 * request body, and defers registerAccount to the main loop; its result becomes the packed reply.
 * registerAccount refuses unusable or taken accounts and, in office mode, unknown departments. It
 * then provisions the user with default limits and a drawn signature. Once the row is stored, it
 * copies a stock avatar, and in customer mode it runs auto_add_friend, whose completion raises the
 * friends' versions and tells the kernel. It ends with the kernel's new-user notice. A database
 * check that cannot answer stops the registration before anything is written.
 */
#include "ztlogin/src/api_register.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "web/app.h"
#include "web/log.h"
#include "ztlogin/src/fun_common.h"
#include "ztlogin/src/fun_config.h"
#include "ztlogin/src/mysql_config.h"
#include "ztlogin/src/mysql_db_util.h"
#include "ztlogin/src/mysql_login.h"
#include "ztlogin/src/reply_utils.h"
#include "ztlogin/src/request_fields.h"
#include "ztlogin/src/route_utils.h"
#include "ztlogin/src/tcp_client.h"

namespace api_register {

namespace {

// The kernel's operation for a new user.
constexpr std::uint8_t kNewUserOperation = 4;
// Used when the signature list cannot be opened, or when it has fewer lines than the drawn index.
const std::string kFallbackSignature = "我们晓得我们都有知识，但知识叫人自高自大，惟有爱心能造就人。";

struct NewAccount {
    std::uint32_t action = 0;
    std::uint32_t deptid = 0;
    std::string account;
    std::string nickname;
    std::string password;
};

// Reads the five registration fields from the body by name into a NewAccount; action is only
// echoed back in the reply.
NewAccount readNewAccount(const Json::Value& json) {
    using N = NewAccount;
    return readRecord<N>(json, {{"account", &N::account},
                                {"nickname", &N::nickname},
                                {"password", &N::password},
                                {"deptid", &N::deptid},
                                {"action", &N::action}});
}

// The automatic friends are in place (or were requested): their versions rise and the kernel joins
// the friend sets, telling each friend's connections the new user's name.
void announceFriends(std::uint32_t uid, const std::string& nickname,
                     const std::vector<std::uint32_t>& friends) {
    // With no friends (switch off or empty list), neither the versions nor the kernel are touched.
    if (friends.empty()) return;
    g_mysql_login->incrementUserDataVersionEx(friends, nullptr);
    g_tcp_client->updateFriendList(uid, true, true, nickname, friends);
}

// An account nobody could type or see: only blanks, or a control character (NUL included) that
// would cut or hide it wherever it is shown.
bool unusableAccount(const std::string& account) {
    // Starts true so that an empty account counts as blank, and any non-space character clears it.
    // Example: two spaces give true, " a" gives false, and a tab inside gives true at once, since
    // 0x09 is below 0x20.
    bool blank = true;
    for (const char c : account) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return true;
        if (c != ' ') blank = false;
    }
    return blank;
}

// The account could not be known to be stored or not: neither result 1 nor 0 would be true.
constexpr int kRegisterUnknown = -1;

// Runs on the main loop; the blocking calls hold it, so registrations never interleave.
int registerAccount(const NewAccount& n) {
    // Checked before any database call, so an unusable account never costs a lookup.
    if (unusableAccount(n.account)) return REGISTER_NOT_STORED;
    // nullopt means the lookup failed, 0 means no user holds the account, and any other value
    // means the account is taken.
    const std::optional<std::uint32_t> existing = g_mysql_login->lookupAccount(n.account);
    // The database could not say whether the account is free: nothing is stored on a guess.
    if (!existing) {
        web::logError("registration of " + n.account + " stopped: the account check failed");
        return REGISTER_NOT_STORED;
    }
    if (*existing != 0) return REGISTER_ACCOUNT_EXISTS;

    // Any nonzero run mode is customer mode: no department check, customer limits, office false,
    // and automatic friends after storing.
    const bool customer = g_fun_config->GetRunMode() != 0;
    // Departments exist only through their members: a place in one nobody belongs to would put the
    // new user where no directory shows him.
    if (!customer && n.deptid != 0) {
        const std::optional<bool> known = g_mysql_login->departmentExists(n.deptid);
        if (!known) {
            web::logError("registration of " + n.account + " stopped: the department check failed");
            return REGISTER_NOT_STORED;
        }
        if (!*known) return REGISTER_NOT_STORED;
    }

    // Loaded here so the limit read a few lines below comes from a fresh load.
    g_fun_config->load_default_limit();
    Tmysql_login::NewUser user;
    user.account = n.account;
    user.name = n.nickname;
    user.password = n.password;
    user.shows = getSignatureText();
    user.limits = customer ? g_fun_config->GetLimitCustomer() : g_fun_config->GetLimitRegUser();
    user.office = !customer;
    user.deptid = n.deptid;
    using State = Tmysql_login::Provisioned::State;
    // provisionUser can still report the account taken, since the lookup above and this write are
    // separate steps.
    const Tmysql_login::Provisioned p = g_mysql_login->provisionUser(user);
    const std::string ids = "account " + n.account + ", uid " + std::to_string(p.uid) + ", department " +
                            std::to_string(n.deptid);
    // Only State::stored goes on to the avatar, friends and kernel notice. State::unknown becomes
    // kRegisterUnknown, so the reply claims neither success nor refusal.
    switch (p.state) {
        case State::accountTaken:
            return REGISTER_ACCOUNT_EXISTS;
        case State::notStored:
            web::logError("registration not stored (" + ids + "): " + p.problem);
            return REGISTER_NOT_STORED;
        case State::unknown:
            web::logError("registration outcome unknown (" + ids + "): " + p.problem);
            return kRegisterUnknown;
        case State::stored:
            break;
    }
    // Draws a picture number from 1 to kAvatarPictures. A missing picture or a failed copy only
    // logs a warning, and the registration still counts as done.
    prepare_user_avatar(g_fun_common->randomInteger(1, kAvatarPictures), p.uid);
    if (customer) {
        // The completion runs after both config reads, so it copies uid and nickname to hold its
        // own values whenever it runs.
        auto_add_friend(p.uid, n.nickname,
                        [uid = p.uid, nickname = n.nickname](const std::vector<std::uint32_t>& friends) {
                            announceFriends(uid, nickname, friends);
                        });
    }
    // p.order is narrowed to 16 bits for the kernel message; user.shows is the same signature that
    // was stored.
    g_tcp_client->newUserNotify(kNewUserOperation, p.uid, n.deptid, n.nickname, user.shows,
                                static_cast<std::uint16_t>(p.order));
    return REGISTER_DONE;
}

// A field longer than its column, refused before anything is written.
std::optional<std::string> tooLong(const NewAccount& n) {
    // Measures characters through charCount against the column limits. The account is checked
    // first, and the first field found too long is the one reported.
    if (mysql_util::charCount(n.account) > Tmysql_login::kAccountChars)
        return "account longer than " + std::to_string(Tmysql_login::kAccountChars) + " characters";
    if (mysql_util::charCount(n.nickname) > Tmysql_login::kNameChars)
        return "nickname longer than " + std::to_string(Tmysql_login::kNameChars) + " characters";
    return std::nullopt;
}

}  // namespace

// Example: "12, 0, x,7" gives the pieces 12, 0, x and 7 after trimming; 0 and x both convert to 0
// and are dropped, leaving [12, 7].
std::vector<std::uint32_t> parseFriendIds(const std::string& text) {
    std::vector<std::uint32_t> ids;
    for (const std::string& piece : Tfun_common::splitCommaList(text, " \t\n\r\f\v")) {
        const std::uint32_t id = g_fun_common->tring_to_uint32(piece);
        if (id != 0) ids.push_back(id);
    }
    return ids;
}

// The nickname travels in the caller's completion, which tells the friends.
void auto_add_friend(std::uint32_t uid, [[maybe_unused]] const std::string& nickname,
                     std::function<void(const std::vector<std::uint32_t>&)> done) {
    // The two config reads are nested: autofriends is read only when autofriend is on, and when it
    // is off, done gets an empty list.
    g_mysql_config->loadBoolValue("autofriend", [uid, done = std::move(done)](bool on) {
        if (!on) return done({});
        g_mysql_config->loadStringValue("autofriends", [uid, done](const std::string& text) {
            const std::vector<std::uint32_t> friends = parseFriendIds(text);
            // Edges are requested one by one, and done receives every parsed id whatever those
            // calls do.
            for (const std::uint32_t f : friends) g_mysql_login->add_friend_node(uid, f);
            done(friends);
        });
    });
}

void prepare_user_avatar(int n, std::uint32_t uid) {
    std::string digits = std::to_string(n);
    // Pads to at least three digits, then keeps the last three: 7 becomes 007 and names c007.png,
    // while 1234 becomes 234.
    if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
    digits = digits.substr(digits.size() - 3);
    const std::string source = g_fun_common->getCurrentFilename("frame/photo/c" + digits + ".png");
    const std::string target = g_fun_common->getCurrentFilename("imdata/user/" + std::to_string(uid));
    // Without a source picture no target file is written, and the user simply has no avatar.
    if (!g_fun_common->fileExist(source)) {
        web::logWarn("user " + std::to_string(uid) + " gets no avatar: " + source + " is missing");
        return;
    }
    std::error_code ec;
    // Overwrites any file already at the target and reports failure through ec instead of
    // throwing.
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec)
        web::logWarn("user " + std::to_string(uid) + " gets no avatar: copy to " + target + ": " +
                     ec.message());
}

std::string getSignatureText() {
    // k is drawn before the file is opened, from 0 to kSignatureLines - 1.
    const int k = g_fun_common->randomInteger(0, kSignatureLines - 1);
    std::string chosen = kFallbackSignature;
    const std::string path = g_fun_common->getCurrentFilename("frame/signature/sign.txt");
    std::ifstream list(path);
    if (!list) {
        web::logWarn("no signature list at " + path + "; the fallback signature is used");
        return chosen;
    }
    std::string line;
    for (int number = 0; number <= k && std::getline(list, line); ++number) {
        if (number == k) chosen = Tfun_common::trimmed(line, " \t\r\n");
    }
    return chosen;
}

void registerNew(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    // regswitch defaults to false, so without a stored value registration is off.
    g_mysql_config->loadBoolWithDefaultValue(
        "regswitch", false, [req, callback = std::move(callback)](bool on) {
            if (!on) {
                Json::Value body(Json::objectValue);
                body["code"] = 200;
                body["result"] = REGISTER_SWITCHED_OFF;
                // A switched-off reply is still code 200, with result REGISTER_SWITCHED_OFF (98).
                return callback(newPackedResponse(body, kPackedUnsized));
            }
            // The body is looked at only once the switch is known to be on.
            const auto request = takeBody(*req, readNewAccount);
            if (!request) return callback(request.refusal());
            // Shared and const, so the deferred task reads the same parsed request after this
            // lambda has returned.
            auto account = std::make_shared<const NewAccount>(*request);
            if (account->account.empty() || account->nickname.empty() || account->password.empty())
                return callback(newBadRequestResponse("account, nickname and password are required"));
            if (const auto problem = tooLong(*account)) return callback(newBadRequestResponse(*problem));
            // Only the work that touches the database waits for the main loop; the cheap checks
            // above reply at once.
            deferToMainLoop([account, callback] {
                const int result = registerAccount(*account);
                Json::Value body(Json::objectValue);
                // kRegisterUnknown yields code 500 with a message and no result; every other
                // outcome is code 200 carrying the RegisterResult value.
                body["code"] = result == kRegisterUnknown ? 500 : 200;
                body["action"] = account->action;
                if (result == kRegisterUnknown)
                    body["message"] = "Database error";
                else
                    body["result"] = result;
                body["account"] = account->account;
                callback(newPackedResponse(body, kPackedUnsized));
            });
        });
}

void registerRoutes() {
    web::app().registerHandler("/api/v12/register/new", &registerNew, {web::Post});
}

}  // namespace api_register
