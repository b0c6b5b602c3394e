// Group routes: the summary panel of a group for one member, and member additions and removals in
// bulk. The kernel is not told of member changes here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "web/http.h"
#include "web/task.h"

namespace api_group {

// The controller's routes, POST only.
void registerRoutes();

// POST /api/v12/group/general.
web::Task<web::HttpResponsePtr> groupGeneral(web::HttpRequestPtr req);
// POST /api/v12/group/adduser: new members start at the group's newest message.
web::Task<web::HttpResponsePtr> groupMemberAdd(web::HttpRequestPtr req);
// POST /api/v12/group/deluser.
web::Task<web::HttpResponsePtr> groupMemberDel(web::HttpRequestPtr req);

// The user ids of a member list text such as "17+42+108", in text order with duplicates kept;
// pieces that are no 32-bit number other than 0 are left out.
std::vector<std::uint32_t> parseMemberList(const std::string& text);

}  // namespace api_group
