// The client's start: the fast log-in, which hands over in one packed reply everything a client needs
// to catch up with the server, and the routes that store and remove a device's push token.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "web/http.h"
#include "web/task.h"

namespace Json {
class Value;
}

namespace api_app {

// The controller's routes, POST only.
void registerRoutes();

// POST /api/v12/app/login/fast.
web::Task<web::HttpResponsePtr> appFastLogin(const web::HttpRequestPtr& req);
// POST /api/v12/app/token/update.
web::Task<web::HttpResponsePtr> appTokenUpdate(const web::HttpRequestPtr& req);
// POST /api/v12/app/token/delete.
web::Task<web::HttpResponsePtr> appTokenDelete(const web::HttpRequestPtr& req);

// What a fast log-in asks, as read from its body.
struct FastLoginRequest {
    std::uint32_t action = 0;
    std::uint32_t uid = 0;
    std::uint32_t userver = 0;
    std::string kernel_addr;
    std::uint32_t kernel_port = 0;
    std::string data_addr;
    std::uint32_t data_port = 0;
    std::uint32_t local_postmid = 0;
    std::uint32_t local_hid = 0;
    bool check_relation = false;
    std::uint32_t attrver = 0;
    std::string token;
    std::uint32_t devtype = 0;
    // The client's mark per group (gid, last_mid), in body order, duplicates kept.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> gid_list;
};

// Throws Json::LogicError for a field (or a gid_list element) that cannot be read as text.
FastLoginRequest readFastLoginRequest(const Json::Value& body);

}  // namespace api_app
