// web_test_server, the framework layer's own small server, as a child process in a directory of its
// own with its output in files: for what the layer does as a process (its stop, its memory).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "child_process.h"
#include "temp_dir.h"

namespace zt::test {

class WebServerProcess {
  public:
    // `env` reaches the server (ZT_WEB_STOP_TIMEOUT, ZT_WEB_IDLE_TIMEOUT); port() is 0 when it did not
    // come up.
    using Env = std::map<std::string, std::string>;
    explicit WebServerProcess(const Env& env = {});
    WebServerProcess(const WebServerProcess&) = delete;
    WebServerProcess& operator=(const WebServerProcess&) = delete;
    std::uint16_t port() const { return port_; }
    // Its working directory, which is also its document root.
    const std::string& dir() const { return dir_.path(); }
    ChildProcess& process() { return *child_; }
    std::string out() const { return child_->out(); }
    std::string err() const { return child_->err(); }

    // Requests its handlers have taken so far; -1 when it does not answer.
    int taken() const;
    bool waitTaken(int n) const;
    // The listener is closed once the stop has begun.
    bool waitRefusing() const;

  private:
    TempDir dir_{"zt-web-server"};
    std::unique_ptr<ChildProcess> child_;
    std::uint16_t port_ = 0;
};

}  // namespace zt::test
