// Server-side sending: outside systems inject text messages in the name of a sender, to listed users,
// a department, all users or the users online, with query or form parameters. Each message is stored
// and handed to the kernel like a posted direct message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "web/http.h"
#include "web/task.h"

namespace api_sdk {

// GET and POST of /api/v12/sdk/auth, /api/v12/sdk/send and /api/v12/sdk/broadcast.
void registerRoutes();

web::Task<web::HttpResponsePtr> sdkAuthGet(web::HttpRequestPtr req);
web::Task<web::HttpResponsePtr> sdkAuth(web::HttpRequestPtr req);
web::Task<web::HttpResponsePtr> sdkSendGet(web::HttpRequestPtr req);
web::Task<web::HttpResponsePtr> sdkSend(web::HttpRequestPtr req);
web::Task<web::HttpResponsePtr> sdkBroadcastGet(web::HttpRequestPtr req);
web::Task<web::HttpResponsePtr> sdkBroadcast(web::HttpRequestPtr req);

// The actions GET and POST share; the HTTP status of each reply equals its "code".
web::Task<web::HttpResponsePtr> authAction(web::HttpRequestPtr req);
web::Task<web::HttpResponsePtr> sendAction(web::HttpRequestPtr req);
web::Task<web::HttpResponsePtr> broadcastAction(web::HttpRequestPtr req);

// The recipients of a `recv` text: cut at each comma, each piece a number; 0 and what is not a number
// dropped, order and repeats kept.
std::vector<std::uint32_t> parseRecipients(const std::string& recv);

// Stores and frames one message to each recipient in turn; returns the recipients whose message was
// not stored (nothing was framed for them).
web::Task<std::vector<std::uint32_t>> sendToUsers(std::uint32_t sender, std::vector<std::uint32_t> recipients,
                                                  std::string text);

}  // namespace api_sdk
