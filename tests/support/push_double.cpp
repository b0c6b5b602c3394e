/*
 * Runs a loopback HTTP/1.1 server for tests. The constructor opens a listener and starts
 * acceptLoop, which gives each accepted connection a worker thread running serve. serve reads one
 * request at a time with readRequest, appends it to requests_ under mutex_ and wakes
 * waitForRequests, then answers from settings copied under that lock. Setters may run while
 * connections are being served: keepBodies_ and readDelay_ are read before a request is read, and
 * the reply settings are read once it has arrived. stop() must end the accept thread before it
 * touches workers_, because otherwise only that thread changes the list.
 */
#include "push_double.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "net.h"

namespace zt::test {

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    // The length runs from the first kept character to the last one that is not a space, tab or
    // CR. For example, "  value \r" gives b=2 and a last index of 6, so the length is 5 and the
    // result is "value".
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// Reads one request, or false when the peer closes first. Without `keepBody` the body's bytes are
// counted and dropped as they come.
bool readRequest(int fd, std::string& buffer, RecordedRequest& request, bool keepBody) {
    // buffer persists between calls on one connection, so bytes that arrive after this request
    // stay in it for the next call. headerEnd stays npos until the blank line has been seen.
    std::size_t headerEnd = std::string::npos;
    std::size_t contentLength = 0;
    std::size_t dropped = 0;  // body bytes counted and dropped
    while (true) {
        if (headerEnd == std::string::npos) {
            headerEnd = buffer.find("\r\n\r\n");
            if (headerEnd != std::string::npos) {
                // The request line ends at the first CRLF. That CRLF lies at or before headerEnd,
                // because headerEnd itself is a CRLF.
                std::size_t lineEnd = buffer.find("\r\n");
                const std::string first = buffer.substr(0, lineEnd);
                const auto sp1 = first.find(' ');
                // Without a second space, sp2 is npos and the target takes the rest of the line.
                const auto sp2 = first.find(' ', sp1 + 1);
                request.method = first.substr(0, sp1);
                request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
                std::size_t at = lineEnd + 2;
                while (at < headerEnd) {
                    // Every header line's end is found at or before headerEnd, so the loop stops
                    // at the blank line. Lines without a colon are skipped.
                    const std::size_t end = buffer.find("\r\n", at);
                    const std::string line = buffer.substr(at, end - at);
                    const auto colon = line.find(':');
                    if (colon != std::string::npos) {
                        request.headers.emplace_back(lower(line.substr(0, colon)),
                                                     trim(line.substr(colon + 1)));
                    }
                    at = end + 2;
                }
                const std::string length = request.header("content-length");
                // A missing or unparsable length counts as 0, so the request is treated as having
                // no body.
                contentLength = length.empty() ? 0 : std::strtoul(length.c_str(), nullptr, 10);
                // Erasing up to the blank line leaves buffer starting at the first body byte.
                buffer.erase(0, headerEnd + 4);
            }
        }
        if (headerEnd != std::string::npos) {
            if (!keepBody) {
                // When the body is dropped, only what is still owed is taken. For example, with a
                // Content-Length of 100000 and 65536 bytes buffered, 65536 are dropped, and the
                // next pass takes at most 34464.
                const std::size_t take = std::min(buffer.size(), contentLength - dropped);
                buffer.erase(0, take);
                dropped += take;
            }
            if ((keepBody ? buffer.size() : dropped) >= contentLength) {
                if (keepBody) {
                    request.body = buffer.substr(0, contentLength);
                    // Only the body is erased, so bytes of a pipelined next request remain in
                    // buffer.
                    buffer.erase(0, contentLength);
                }
                request.bodySize = contentLength;
                return true;
            }
        }
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        // Both an error and a close end the connection, and a partly read request is discarded. A
        // shutdown from stop() makes a blocked recv return here.
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

// Sleeps for `delay`, in steps, so that a stop need not wait for all of it.
void pause(std::chrono::milliseconds delay, const std::atomic<bool>& stopping) {
    const auto until = std::chrono::steady_clock::now() + delay;
    // Checks stopping every 10 ms, so a stop waits at most about that long. A zero or negative
    // delay returns at once.
    while (!stopping && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

std::string RecordedRequest::header(const std::string& lowerName) const {
    // A linear search that returns the first match, so a repeated header yields its earliest
    // value.
    for (const auto& [name, value] : headers)
        if (name == lowerName) return value;
    return {};
}

int RecordedRequest::count(const std::string& lowerName) const {
    return static_cast<int>(
        std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == lowerName; }));
}

PushDouble::PushDouble() {
    listenFd_ = listenLoopback();
    if (listenFd_ < 0) throw std::runtime_error("push double: cannot listen");
    // port_ is set before the accept thread starts, so port() is valid as soon as construction
    // ends.
    port_ = boundPort(listenFd_);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

PushDouble::~PushDouble() {
    stop();
}

void PushDouble::setReply(int status, std::string body) {
    const std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
}

void PushDouble::setInterim(std::vector<std::string> interim) {
    const std::lock_guard lock(mutex_);
    interim_ = std::move(interim);
}

void PushDouble::setReplyHeaders(std::vector<std::string> lines) {
    const std::lock_guard lock(mutex_);
    replyHeaders_ = std::move(lines);
}

void PushDouble::setSilent(bool silent) {
    const std::lock_guard lock(mutex_);
    silent_ = silent;
}

void PushDouble::setDelay(std::chrono::milliseconds delay) {
    const std::lock_guard lock(mutex_);
    delay_ = delay;
}

void PushDouble::setReadDelay(std::chrono::milliseconds delay) {
    const std::lock_guard lock(mutex_);
    readDelay_ = delay;
}

void PushDouble::setKeepBodies(bool keep) {
    const std::lock_guard lock(mutex_);
    keepBodies_ = keep;
}

void PushDouble::stop() {
    // exchange makes a second call, such as the destructor's after an explicit stop(), return at
    // once.
    if (stopping_.exchange(true)) return;
    ::shutdown(listenFd_, SHUT_RDWR);
    // acceptLoop polls with a 100 ms timeout and checks stopping_, so this join finishes within
    // about that time. The listener is closed only afterwards, so the thread never uses a closed
    // descriptor.
    if (acceptThread_.joinable()) acceptThread_.join();
    ::close(listenFd_);
    {
        const std::lock_guard lock(mutex_);
        // Shutdown, not close: each worker's blocked recv returns and the worker closes its own
        // descriptor, so no descriptor is closed twice.
        for (const int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    // The accept thread has ended, so nothing else changes workers_ now.
    for (auto& w : workers_)
        if (w.thread.joinable()) w.thread.join();
}

bool PushDouble::waitForRequests(std::size_t n, double seconds) {
    std::unique_lock lock(mutex_);
    // The predicate is checked under the lock, so requests recorded before the call count at once.
    return arrived_.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return requests_.size() >= n; });
}

std::vector<RecordedRequest> PushDouble::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t PushDouble::requestCount() const {
    const std::lock_guard lock(mutex_);
    return requests_.size();
}

void PushDouble::reapWorkers() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done.load()) {
            // done is set only after serve has returned, so this join waits at most for the thread
            // to exit.
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void PushDouble::acceptLoop() {
    while (!stopping_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 100 ms timeout lets the loop notice stopping_ without a connection arriving.
        if (::poll(&p, 1, 100) <= 0) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // A load of many short connections must not keep a thread for each.
        reapWorkers();
        const std::lock_guard lock(mutex_);
        // Checked under the lock because stop() may have begun after the loop's own check. The new
        // connection is then closed rather than served.
        if (stopping_) {
            ::close(fd);
            break;
        }
        // Recording the descriptor lets stop() shut it down to unblock the worker.
        openFds_.push_back(fd);
        Worker& w = workers_.emplace_back();
        // The reference to w stays valid because std::list elements do not move when other
        // elements are added or erased.
        w.thread = std::thread([this, fd, &w] {
            serve(fd);
            w.done.store(true);
        });
    }
}

void PushDouble::serve(int fd) {
    std::string buffer;
    while (!stopping_) {
        RecordedRequest request;
        bool keepBodies;
        std::chrono::milliseconds readDelay;
        {
            const std::lock_guard lock(mutex_);
            keepBodies = keepBodies_;
            readDelay = readDelay_;
        }
        // The read delay counts from the previous answer, or from the connection opening, because
        // it runs before each read.
        pause(readDelay, stopping_);
        if (!readRequest(fd, buffer, request, keepBodies)) break;
        // Taken before the lock so that the answer delay counts from the request's arrival.
        const auto arrived = std::chrono::steady_clock::now();
        int status;
        std::string body;
        bool silent;
        std::vector<std::string> interim;
        std::string extraHeaders;
        std::chrono::milliseconds delay;
        {
            const std::lock_guard lock(mutex_);
            requests_.push_back(request);
            status = status_;
            body = body_;
            silent = silent_;
            interim = interim_;
            for (const std::string& line : replyHeaders_) extraHeaders += line + "\r\n";
            delay = delay_;
        }
        arrived_.notify_all();
        // The guard's destructor decrements the count on every way out of this iteration, the
        // breaks included, so unanswered() never stays too high.
        ++unanswered_;
        struct Answered {
            std::atomic<std::size_t>& n;
            ~Answered() { --n; }
        } answered{unanswered_};
        // Only the rest of the delay is slept. For example, with a delay of 500 ms and 30 ms
        // already gone, the pause lasts 470 ms. Past the deadline, the negative remainder returns
        // at once.
        pause(delay - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                            arrived),
              stopping_);
        if (silent) {
            // The silent mode reads and drops input until the peer closes or stop() shuts the
            // socket, then ends the connection without any answer.
            char c;
            while (!stopping_ && ::recv(fd, &c, 1, 0) > 0) {
            }
            break;
        }
        bool sent = true;
        for (const std::string& part : interim) {
            sent = ::send(fd, part.data(), part.size(), MSG_NOSIGNAL) >= 0;
            if (!sent) break;
            // Apart, so that the reader meets the final answer in a read of its own.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!sent) break;
        const std::string reply = "HTTP/1.1 " + std::to_string(status) +
                                  " Reply\r\nContent-Type: application/json\r\nX-Push-Double: yes\r\n" +
                                  extraHeaders + "Content-Length: " + std::to_string(body.size()) +
                                  "\r\n\r\n" + body;
        // Content-Length comes from the body, so the client knows where the answer ends on a
        // connection that stays open.
        if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
    }
    const std::lock_guard lock(mutex_);
    // The descriptor is removed under the lock before it is closed, so stop() never shuts down a
    // number the system has already given to another socket.
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
    ::close(fd);
}

}  // namespace zt::test
