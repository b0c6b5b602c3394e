// The index page: GET / answers public/index.html with the server's version and start time written
// into it for the page's script.
#pragma once

#include <string>

#include "web/http.h"

namespace api_home {

void registerRoutes();

void index(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);

// The page with the first placeholder replaced by the script element that carries the metadata.
std::string insertServerMeta(std::string page, const std::string& version, long long start_ms);

}  // namespace api_home
