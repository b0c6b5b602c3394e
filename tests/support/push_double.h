// A stand-in for the push service: an HTTP server on a free loopback port that records every request
// and answers with a chosen status and body, late, or never at all.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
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
    std::string body;                                          // empty when bodies are not kept
    std::size_t bodySize = 0;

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
    // Header lines ("Name: value", without the line end) added to each answer from now on.
    void setReplyHeaders(std::vector<std::string> lines);
    // Accept requests but never answer them.
    void setSilent(bool silent);
    // Each answer leaves this long after its request arrived.
    void setDelay(std::chrono::milliseconds delay);
    // Each request is read only this long after the answer before it on its connection (or after the
    // connection opened), as a busy service takes its input late.
    void setReadDelay(std::chrono::milliseconds delay);
    // Off: a request's body is read and counted but not kept, so that a load of large bodies costs
    // the test process nothing.
    void setKeepBodies(bool keep);
    // Close the listener and every connection; the port then refuses connections.
    void stop();

    // Waits until at least n requests arrived; false on time-out.
    bool waitForRequests(std::size_t n, double seconds);
    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;
    // Requests read whose answer has not been sent yet.
    std::size_t unanswered() const { return unanswered_.load(); }

  private:
    void acceptLoop();
    void serve(int fd);
    // Joins the workers whose connection has ended.
    void reapWorkers();

    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };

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
    std::vector<std::string> replyHeaders_;
    std::chrono::milliseconds delay_{0};
    std::chrono::milliseconds readDelay_{0};
    bool keepBodies_ = true;
    std::atomic<std::size_t> unanswered_{0};
    std::thread acceptThread_;
    std::list<Worker> workers_;  // touched by the accept thread, and by stop() once it has ended
};

}  // namespace zt::test
