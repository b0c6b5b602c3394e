// Runs the real ztrepeater from a private directory with its own config/remote.ini, and plays desktop
// servers and viewers over loopback sockets.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "net.h"
#include "temp_dir.h"

namespace rpt_test {

using namespace std::chrono_literals;

class RepeaterProcess {
  public:
    // ini: content of config/remote.ini, or nothing for no config directory at all.
    // env: extra environment for the repeater (waiting-time overrides).
    explicit RepeaterProcess(const std::string* ini, const std::map<std::string, std::string>& env = {});
    ~RepeaterProcess();
    RepeaterProcess(const RepeaterProcess&) = delete;
    RepeaterProcess& operator=(const RepeaterProcess&) = delete;

    // Waits until the listener reports its port; 0 when it did not within the time.
    int port();
    std::string output() const;
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit = 5s) const;
    // Waits for the process to end by itself: its exit code, or -1 when it kept running.
    int exitCode(std::chrono::milliseconds limit = 10s);
    // Sends a signal and waits for the process to end: its exit status, or -1 when it kept running.
    int signalAndWait(int signal, std::chrono::milliseconds limit);
    bool alive();

  private:
    zt::test::TempDir dir_{"ztrepeater-test"};
    std::unique_ptr<zt::test::ChildProcess> process_;
    int port_ = 0;
};

// Content of a remote.ini with a port that is free for now (the listener moves on when it is not).
std::string freePortIni();

// The 250-byte identification block: the text, then NUL bytes.
std::vector<char> block(const std::string& text);

// A connected blocking loopback socket, or -1. source: local address to bind first, if any.
int connectTo(int port, const char* source = nullptr);
bool sendAll(int fd, const void* data, size_t size);
bool sendAll(int fd, const std::string& text);
// Exactly n bytes, or what arrived before the time ran out or the peer closed.
std::string recvExact(int fd, size_t n, std::chrono::milliseconds limit = 5s);
// True when the peer closes (or resets) the connection within the time.
bool closedByPeer(int fd, std::chrono::milliseconds limit = 5s);
// True when nothing arrives within the time (and the connection stays open).
bool staysSilent(int fd, std::chrono::milliseconds limit);
// A loopback port that nothing listens on (bound, never listening, while the holder lives).
using ClosedPort = zt::test::RefusingPort;

// Holds a listening socket on a system-chosen port of all addresses.
class HeldPort {
  public:
    HeldPort();
    ~HeldPort();
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// Closes with a reset instead of an orderly close.
void resetClose(int fd);

// A local stand-in for a desktop server that viewers reach in direct mode: it greets with the
// RFB version text, then echoes every byte.
class EchoDesktop {
  public:
    EchoDesktop();
    ~EchoDesktop();
    EchoDesktop(const EchoDesktop&) = delete;
    EchoDesktop& operator=(const EchoDesktop&) = delete;
    int port() const { return port_; }

  private:
    void serve(int fd);

    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<int> conns_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace rpt_test
