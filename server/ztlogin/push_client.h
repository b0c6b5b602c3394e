// The push service: forwarding of the /api/v12/ requests that no controller serves, and push requests
// for users who are not online. Both reach 127.0.0.1 at the port of config/ztpush.ini.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "web/http.h"

// A request that the push service leaves unanswered this long fails as a broken transfer.
inline constexpr double kPushTimeoutSeconds = 30.0;

// Answers through the callback exactly once, on the main loop: the push service's answer unchanged,
// or 500 "Forwarding failed" when the transfer fails.
void forwardToNode(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);

// Returns at once; `done` receives true when the push service answered with status 200.
void sendPushViaNode(std::uint32_t sender_uid, std::uint32_t recv_uid, const std::string& push_text,
                     bool mute, std::function<void(bool)> done = {});
