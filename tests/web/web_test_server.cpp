// A server on the framework layer that prints its port and runs until a stop signal. With an argument,
// it first lowers its descriptor limit (soft and hard) to that number.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "web/app.h"

int main(int argc, char** argv) {
    if (argc > 1) {
        const rlim_t files = std::strtoul(argv[1], nullptr, 10);
        const rlimit limit{files, files};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            std::perror("setrlimit");
            return 2;
        }
    }
    auto& app = web::app();
    app.addListener("127.0.0.1", 0).setThreadNum(2).setIdleConnectionTimeout(60);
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
