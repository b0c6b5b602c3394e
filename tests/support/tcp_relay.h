// Passes the connections made to one loopback port through to another, byte for byte, so that a
// program left on its default port reaches the private database; cut, it plays a database that went
// down.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zt::test {

class TcpRelay {
  public:
    // Listens on 127.0.0.1:from; listening() is false when the port is taken.
    TcpRelay(std::uint16_t from, std::uint16_t to);
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;
    bool listening() const { return listenFd_ >= 0; }
    std::uint16_t port() const { return from_; }
    // The local ports of the relay's own connections to the target, one per relayed connection
    // (as the target sees them: its peers' ports).
    std::vector<std::uint16_t> upstreamPorts();
    // Closes every relayed connection and, until restore(), every new one at once; returns once the
    // relayed ones are closed.
    void cut();
    void restore() { cut_ = false; }
    // The next client bytes that hold marker are passed to the target, and then that connection is
    // closed on both sides before any answer can come back: a statement that reached the server and
    // whose answer was lost. With refuseAfter, every new connection is refused from then on, until
    // restore(). fired() tells whether it happened.
    void cutAfterForwarding(const std::string& marker, bool refuseAfter);
    bool fired() const { return fired_; }
    // The client bytes that hold marker, or those `later` writes after them on the same connection,
    // are held back until passHeld(): the target sees nothing of them meanwhile. With cutClient the
    // client's side of that connection is closed at once (the answer is lost before the statement
    // has even reached the server) and the target's side once the bytes have gone on; without it the
    // connection carries on after them. holding() waits up to the given time for the bytes to be
    // held; heldPort() is then the held connection's port at the target (its peer's port there).
    void holdForwarding(const std::string& marker, bool cutClient, int later = 0);
    bool holding(double seconds);
    std::uint16_t heldPort();
    void passHeld();

  private:
    void acceptLoop();
    void pump(int client, int server);
    // Holds the bytes, when the hold falls on them, until passHeld(); false when the relay is torn
    // down or cut meanwhile. countdown: the connection's writes still to pass before the hold, -1
    // before its marker.
    bool holdIfMarked(std::string_view bytes, int& client, int server, int& countdown);

    int listenFd_ = -1;
    const std::uint16_t from_;
    const std::uint16_t to_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> cut_{false};
    std::atomic<bool> fired_{false};
    std::atomic<int> relaying_{0};  // pumps still running
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> pumps_;       // guarded by mutex_
    std::vector<std::uint16_t> upstream_;  // guarded by mutex_
    std::string marker_;                   // guarded by mutex_; empty when not armed
    bool refuseAfter_ = false;             // guarded by mutex_
    std::string holdMarker_;               // guarded by mutex_; empty when not armed
    bool holdCutsClient_ = false;          // guarded by mutex_
    int holdLater_ = 0;                    // guarded by mutex_
    std::uint16_t heldPort_ = 0;           // guarded by mutex_
    enum class Hold { none, holding, passing };
    Hold hold_ = Hold::none;  // guarded by mutex_
    std::condition_variable holdChanged_;
};

}  // namespace zt::test
