// A small server on the framework layer for the benchmark: one JSON route, GET /json.
#include <json/value.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "web/app.h"
#include "web/log.h"

int main(int argc, char** argv) {
    // Port and thread count come from the first and second arguments, 8080 and 1 when absent; atoi
    // gives 0 for text that is not a number.
    const int port = argc > 1 ? std::atoi(argv[1]) : 8080;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 1;
    web::setLogLevel(web::LogLevel::Warn);
    web::app()
        .addListener("127.0.0.1", static_cast<std::uint16_t>(port))
        .setThreadNum(static_cast<std::size_t>(threads))
        .setIdleConnectionTimeout(600)
        .registerHandler("/json",
                         [](const web::HttpRequestPtr&, web::ResponseCallback&& callback) {
                             // Every request gets the same body, built anew per call.
                             Json::Value body;
                             body["code"] = 200;
                             body["message"] = "Hello, World!";
                             callback(web::HttpResponse::newHttpJsonResponse(body));
                         },
                         {web::Get});
    // run blocks while serving; an exception from it ends the process with status 1 after printing
    // its message.
    try {
        web::app().run();
    } catch (const std::exception& e) {
        std::cerr << "bench server: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
