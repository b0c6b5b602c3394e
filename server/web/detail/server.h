// The HTTP server: listeners on an accept loop handing connections round-robin to the I/O loops.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "web/detail/router.h"
#include "web/loop.h"

namespace web::detail {

class HttpServer {
  public:
    HttpServer(const ServerConfig& config, const Router& router);
    ~HttpServer();

    // Binds address:port and starts accepting on `acceptLoop`; returns the bound port. Throws
    // std::runtime_error when the address cannot be bound.
    std::uint16_t listen(const std::string& address, std::uint16_t port, EventLoop* acceptLoop,
                         const std::vector<EventLoop*>& ioLoops);
    // Stops accepting; open connections end with their loops.
    void stop();

    struct Listener;

  private:
    const ServerConfig& config_;
    const Router& router_;
    std::vector<std::shared_ptr<Listener>> listeners_;
};

}  // namespace web::detail
