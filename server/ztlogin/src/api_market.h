// The friend market: finding a user, friend requests and their answers, removing a friend. Requests
// and answers are stored and handed to the kernel, which passes them to the other user's connections.
#pragma once

#include "web/http.h"

namespace api_market {

// The controller's routes, POST only.
void registerRoutes();

// Each handler reads the body on the I/O thread and answers from the callback of its last database
// call.
void marketSearch(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
void marketRequest(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
void marketResponse(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
void marketDelete(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
// Acknowledged only: nothing is stored or sent.
void marketBlock(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);

}  // namespace api_market
