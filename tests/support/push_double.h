// A stand-in for the push service: an HTTP server on a free loopback port that records every request
// and answers with a chosen status, or never answers at all.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zt::test {

struct RecordedRequest {
    std::string method;
    std::string target;                                        // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in arrival order
    std::string body;

    // The first value of the header, empty when absent; `count` tells how often it came.
    std::string header(const std::string& lowerName) const;
    int count(const std::string& lowerName) const;
};

class PushDouble {
  public:
    PushDouble();
    ~PushDouble();
    PushDouble(const PushDouble&) = delete;
    PushDouble& operator=(const PushDouble&) = delete;

    std::uint16_t port() const { return port_; }
    // Answer with this status and body from now on.
    void setReply(int status, std::string body);
    // Bytes sent before each answer, as interim answers ("HTTP/1.1 100 Continue\r\n\r\n", the way
    // Node answers an Expect), each in a write of its own; empty: none.
    void setInterim(std::vector<std::string> interim);
    // Accept requests but never answer them.
    void setSilent(bool silent);
    // Close the listener and every connection; the port then refuses connections.
    void stop();

    // Waits until at least n requests arrived; false on time-out.
    bool waitForRequests(std::size_t n, double seconds);
    std::vector<RecordedRequest> requests() const;

  private:
    void acceptLoop();
    void serve(int fd);

    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<RecordedRequest> requests_;
    std::vector<int> openFds_;
    int status_ = 200;
    std::string body_ = "{\"code\":200}";
    bool silent_ = false;
    std::vector<std::string> interim_;
    std::thread acceptThread_;
    std::vector<std::thread> workers_;
};

}  // namespace zt::test
