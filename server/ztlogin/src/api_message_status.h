// Status queries of stored messages: the status bits of a batch of direct messages, and the status
// times of one message or the readers of a group message.
#pragma once

#include "web/http.h"
#include "web/task.h"

namespace api_message_status {

// The controller's routes, POST only.
void registerRoutes();

// POST /api/v12/sync/status/get: (mid, status) of the listed messages from uid to flag_id.
web::Task<web::HttpResponsePtr> syncMessageStatusGet(const web::HttpRequestPtr& req);
// POST /api/v12/sync/status/detail: one status row, or the readers of a group message.
web::Task<web::HttpResponsePtr> syncMessageStatusDetail(const web::HttpRequestPtr& req);

}  // namespace api_message_status
