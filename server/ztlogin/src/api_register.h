// Self-registration: when the operator allows it, a person creates an account from the client; the
// new user gets default limits, a stock avatar, a signature line and a department place (office mode)
// or the configured automatic friends (customer mode), and the kernel is told.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "web/http.h"

namespace api_register {

// "result" of a registration reply.
enum RegisterResult : int {
    REGISTER_NOT_STORED = 0,
    REGISTER_DONE = 1,
    REGISTER_SWITCHED_OFF = 98,
    REGISTER_ACCOUNT_EXISTS = 99,
};

// Stock avatar pictures are numbered from 1 to this.
inline constexpr int kAvatarPictures = 136;
// Only this many lines of the signature list can be drawn.
inline constexpr int kSignatureLines = 100;

void registerRoutes();

// POST /api/v12/register/new. The switch is read first; the registration itself runs on the main
// loop 0.02 s later, one after another.
void registerNew(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);

// Reads autofriend and autofriends, adds both friend edges for every listed id and calls done with the
// ids whose edges were requested.
void auto_add_friend(std::uint32_t uid, const std::string& nickname,
                     std::function<void(const std::vector<std::uint32_t>&)> done);
// Copies stock picture n (c001.png to c136.png in frame/photo) to imdata/user/<uid>.
void prepare_user_avatar(int n, std::uint32_t uid);
// A line drawn from frame/signature/sign.txt, or the fallback signature.
std::string getSignatureText();

// The ids of an autofriends text: comma-separated, blanks trimmed, pieces that are not plain decimal
// numbers (or are 0) left out, in text order.
std::vector<std::uint32_t> parseFriendIds(const std::string& text);

}  // namespace api_register
