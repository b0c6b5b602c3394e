// The process's web::app() run on a thread of its own, listening on a free loopback port, for tests
// that serve from inside the test process. Header-only: only tests that link zt_web include it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "web/app.h"
#include "web/log.h"

namespace zt::test {

class AppThread {
  public:
    // `setup` registers routes and controllers before the application starts.
    explicit AppThread(const std::function<void(web::App&)>& setup, std::size_t threads = 2) {
        web::setLogLevel(web::LogLevel::Fatal);
        auto& app = web::app();
        app.addListener("127.0.0.1", 0).setThreadNum(threads);
        setup(app);
        std::promise<void> started;
        auto ready = started.get_future();
        app.getLoop()->queueInLoop([&started] { started.set_value(); });
        thread_ = std::thread([] { web::app().run(); });
        if (ready.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            throw std::runtime_error("server did not start");
        port_ = app.listeningPorts().at(0);
    }
    ~AppThread() {
        web::app().quit();
        if (thread_.joinable()) thread_.join();
    }
    AppThread(const AppThread&) = delete;
    AppThread& operator=(const AppThread&) = delete;

    std::uint16_t port() const { return port_; }

  private:
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace zt::test
