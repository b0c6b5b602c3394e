// The probe a client sends to see that the API server answers; its reply tells where the kernel and
// the data server are and in which run mode the system works, read afresh from the settings table.
#pragma once

#include <functional>

#include "web/http.h"

namespace Json {
class Value;
}

namespace api_test {

// POST /api/v12/test.
void registerRoutes();

// Reads the request on the I/O thread and leaves the work to the main loop 0.02 s later.
void test(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);

// The client configuration, or JSON null when the lookup failed, handed to `completion` on the
// main loop. The blocking reads run on a small pool of threads, never on an event loop.
void getBasicConfig(std::function<void(const Json::Value&)> completion);

}  // namespace api_test
