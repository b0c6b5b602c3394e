/*
 * Starts web_test_server in a temporary directory and reads its port from its first output line;
 * the query methods then ask it over HTTP, each wait bounded at 20 seconds.
 */
#include "web_server_process.h"

#include <cstdlib>

#include "http_client.h"
#include "test_env.h"
#include "wait.h"

namespace zt::test {

WebServerProcess::WebServerProcess(const Env& env) {
    ChildSpec spec;
    spec.argv = {binaryPath("web_test_server")};
    spec.dir = dir_.path();
    spec.outFile = "out.txt";
    spec.errFile = "err.txt";
    spec.env = env;
    child_ = std::make_unique<ChildProcess>(std::move(spec));
    // Stops waiting at the first line or at the server's exit; empty output gives port 0.
    waitUntil([this] { return out().find('\n') != std::string::npos || !child_->running(); }, 20);
    port_ = static_cast<std::uint16_t>(std::atoi(out().c_str()));
}

int WebServerProcess::taken() const {
    const auto r = httpRequest(port_, "GET", "/taken");
    return r ? std::atoi(r->body.c_str()) : -1;
}

bool WebServerProcess::waitTaken(int n) const {
    return waitUntil([&] { return taken() >= n; }, 20);
}

bool WebServerProcess::waitRefusing() const {
    return waitUntil([&] { return !HttpConnection(port_).connected(); }, 20);
}

}  // namespace zt::test
