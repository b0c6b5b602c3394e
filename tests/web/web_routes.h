// Routes of the shared test server.
#pragma once

#include "web/app.h"

namespace webtest {
void registerTestRoutes(web::App& app);
}
