#include "ztlogin/src/api_test.h"

#include <json/value.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/no_destructor.h"
#include "console/ports.h"
#include "web/app.h"
#include "ztlogin/src/blocking_pool.h"
#include "ztlogin/src/fun_config.h"
#include "ztlogin/src/mysql_config.h"
#include "ztlogin/src/reply_utils.h"
#include "ztlogin/src/route_utils.h"

namespace api_test {

namespace {

// Threads for the blocking settings reads: a burst of probes queues here instead of starting a
// thread each, and a slow database holds no more than these.
constexpr std::size_t kLookupThreads = 4;

// Never destroyed, like the database threads it waits on: an exit that joined a read still waiting
// on the database would end the process only when the database answers, long past a stop's bound.
BlockingPool& lookupPool() {
    static zt::NoDestructor<BlockingPool> pool(kLookupThreads);
    return *pool;
}

// The request's "action" as stoi reads its text form; 0 without the member or when the text is no
// number that fits an int.
int readTestAction(const Json::Value& json) {
    const Json::Value& action = json["action"];
    if (action.isNull()) return 0;
    try {
        return std::stoi(action.asString(), nullptr, 10);
    } catch (const std::exception&) {
        // Also an object or array member, which has no text form.
        return 0;
    }
}

// Without a JSON body the action is 0: this route refuses no body.
int requestAction(const web::HttpRequest& req) {
    const auto action = takeBody(req, readTestAction);
    return action ? *action : 0;
}

Json::Value readConfiguration(int runMode) {
    Json::Value config(Json::objectValue);
    config["ssl"] = false;
    config["run_mode"] = runMode;
    config["kernel_addr"] = g_mysql_config->loadStringValue_sync("kerneladdr");
    config["kernel_port"] = g_mysql_config->loadNumberValue_sync("kernelport", IMSVR_KERNEL_PORT);
    config["data_addr"] = g_mysql_config->loadStringValue_sync("dataaddr");
    config["data_port"] = g_mysql_config->loadNumberValue_sync("dataport", IMSVR_DATA_PORT);
    return config;
}

}  // namespace

void getBasicConfig(std::function<void(const Json::Value&)> completion) {
    const int runMode = g_fun_config->GetRunMode();
    lookupPool().post([runMode, completion = std::move(completion)] {
        Json::Value config;
        try {
            config = readConfiguration(runMode);
        } catch (const std::exception&) {
            config = Json::Value();
        }
        web::app().getLoop()->queueInLoop([completion, config] { completion(config); });
    });
}

void test(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    deferToMainLoop([req, callback = std::move(callback)] {
        const int action = requestAction(*req);
        getBasicConfig([action, callback](const Json::Value& config) {
            Json::Value body(Json::objectValue);
            body["code"] = 200;
            body["action"] = action;
            body["config"] = config;
            callback(newJsonResponse(body));
        });
    });
}

void registerRoutes() {
    web::app().registerHandler("/api/v12/test", &test, {web::Post});
}

}  // namespace api_test
