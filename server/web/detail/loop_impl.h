// The asio side of an event loop; included only by the layer's own sources.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>

#include "web/loop.h"

namespace web::detail {

struct LoopImpl {
    boost::asio::io_context io{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
        boost::asio::make_work_guard(io)};
    std::atomic<std::thread::id> thread{};
    // Touched on the loop thread only.
    std::unordered_map<TimerId, std::shared_ptr<boost::asio::steady_timer>> timers;
};

inline boost::asio::io_context& ioOf(EventLoop& loop) {
    return loop.impl().io;
}

}  // namespace web::detail
