// The HTTP server: listeners on an accept loop handing connections round-robin to the I/O loops.
#pragma once

#include <atomic>
#include <cstddef>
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
    // A graceful stop: stops accepting, closes idle connections at once, lets every request already
    // taken run to its answer, answers later ones 503, and closes each connection after its last answer.
    void beginStop(const std::vector<EventLoop*>& ioLoops);
    // HTTP connections not closed yet (WebSocket sessions not counted).
    std::size_t openConnections() const { return shared_.open.load(); }

    // What the connections of every loop share with the server.
    struct Shared {
        std::atomic<bool> stopping{false};
        std::atomic<std::size_t> open{0};
    };
    struct Listener;

  private:
    const ServerConfig& config_;
    const Router& router_;
    Shared shared_;
    std::vector<std::shared_ptr<Listener>> listeners_;
};

}  // namespace web::detail
