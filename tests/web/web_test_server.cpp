// A server on the framework layer that prints its port and runs until a stop signal.
#include <cstdio>
#include <iostream>

#include "web/app.h"

int main() {
    auto& app = web::app();
    app.addListener("127.0.0.1", 0).setThreadNum(2);
    app.registerHandler("/", [](const web::HttpRequestPtr&, web::ResponseCallback&& cb) {
        cb(web::HttpResponse::newHttpResponse());
    });
    app.getLoop()->queueInLoop([] {
        std::printf("%u\n", static_cast<unsigned>(web::app().listeningPorts().at(0)));
        std::fflush(stdout);
    });
    app.run();
    return 0;
}
