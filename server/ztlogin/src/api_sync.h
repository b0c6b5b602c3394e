// History sync: what a device lacks of a user's direct history or of a group's history, with the
// actions taken on those messages since; clearing a conversation; a member's group bookmark.
#pragma once

#include "web/http.h"
#include "web/task.h"

namespace api_sync {

// The controller's routes, POST only.
void registerRoutes();

// POST /api/v12/sync/user: the user's direct messages in a post-number window and his newer actions.
web::Task<web::HttpResponsePtr> syncUser(web::HttpRequestPtr req);
// POST /api/v12/sync/group: a group's messages after the device's mark and the member's bookmark.
web::Task<web::HttpResponsePtr> syncGroup(web::HttpRequestPtr req);
// POST /api/v12/sync/clear: a direct conversation is deleted, a group's history hidden from all.
web::Task<web::HttpResponsePtr> syncClear(web::HttpRequestPtr req);
// POST /api/v12/group/syncmid: how far a member has synchronised a group.
web::Task<web::HttpResponsePtr> groupReportedSyncMID(web::HttpRequestPtr req);

}  // namespace api_sync
