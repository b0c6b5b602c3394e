// Profile views and settings edits: a user's profile card with the viewer's remark, a user's network
// text, and one setting change at a time (own name or signature, remarks, a group's texts and switches).
#pragma once

#include "web/http.h"
#include "web/task.h"

namespace api_edit {

// The controller's routes, POST only.
void registerRoutes();

// POST /api/v12/edit/setting. Reads the request on the I/O thread and leaves the work to the main
// loop 0.02 s later; answers before the changes are stored.
void editSetting(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);

// POST /api/v12/view/user: the profile of flag_id with the remark that uid keeps on him.
web::Task<web::HttpResponsePtr> viewUser(web::HttpRequestPtr req);

// POST /api/v12/view/net: the stored pcinfo text of uid, answered from the database callback.
void viewNet(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);

}  // namespace api_edit
