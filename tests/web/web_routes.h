// Routes of the shared test server.
#pragma once

#include <cstddef>
#include <string>

#include "web/app.h"

namespace webtest {
void registerTestRoutes(web::App& app);
// The body of /large?kb=: `kb` KiB in lines of eight bytes, each its own offset in hex, so that a
// misplaced byte shows where it came from.
std::string largeBody(std::size_t kb);
}  // namespace webtest
