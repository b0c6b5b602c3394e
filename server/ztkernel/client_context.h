// One accepted connection: its socket, the bytes of an unfinished frame, the queued output and
// what the log-in made of it. Shared by every holder; the last one to let go closes the socket.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "ztkernel/connection_ids.h"

struct OutputChunk {
    std::vector<char> bytes;
    size_t offset = 0;
};

// What keeps a connection from being read; it is read again once no hold is left.
enum ReadHold : unsigned {
    // Too many of its frames wait for processing.
    kHoldInput = 1u << 0,
    // Its frames feed a ztlogin server whose output is full.
    kHoldOutput = 1u << 1,
};

class ClientContext {
  public:
    ClientContext(std::shared_ptr<ConnectionIds> ids, int fd, std::string peer_ip, int peer_port);
    ~ClientContext();
    ClientContext(const ClientContext&) = delete;
    ClientContext& operator=(const ClientContext&) = delete;

    const uint32_t id;
    std::atomic<uint32_t> uid{0};
    std::atomic<uint32_t> login_value{0};
    // -1 once closed.
    int fd GUARDED_BY(send_mutex);
    const std::string peer_ip;
    const int peer_port;
    std::atomic<uint32_t> server_pid{0};
    // A refused server log-in is logged once a connection, however often it is sent again.
    std::atomic<bool> refusal_logged{false};

    // Used only by the worker that holds io_mutex.
    std::array<char, 4096> recv_buffer GUARDED_BY(io_mutex){};
    std::vector<char> assembly_buffer GUARDED_BY(io_mutex);

    std::deque<OutputChunk> send_queue GUARDED_BY(send_mutex);
    size_t queued_bytes GUARDED_BY(send_mutex) = 0;
    // Bytes sent straight into the socket since the output bound was last checked.
    size_t sent_unchecked GUARDED_BY(send_mutex) = 0;
    // Connections not read until this one's queue drains (only a ztlogin server has any).
    std::vector<std::weak_ptr<ClientContext>> output_waiters GUARDED_BY(send_mutex);
    // The server this connection was last held for, so a hold outlives no server.
    std::weak_ptr<ClientContext> held_for GUARDED_BY(send_mutex);
    zt::Mutex send_mutex;

    // ReadHold bits; changed under send_mutex, read by the worker between reads.
    std::atomic<unsigned> read_holds{0};
    // Cost of the frames read and not yet handled.
    std::atomic<size_t> input_cost{0};

    // Serialises the readiness events of this connection between the epoll workers.
    zt::Mutex io_mutex;

    // Steady-clock milliseconds of the last log-in or heartbeat.
    std::atomic<int64_t> last_active;
    // Written under the server mutex.
    std::atomic<bool> verified{false};
    const int64_t created_at_ms;

    // False from the moment the socket is closed or condemned; a closed socket is never active.
    bool is_open() const { return open_.load(std::memory_order_acquire); }
    void mark_closed() { open_.store(false, std::memory_order_release); }

  private:
    std::shared_ptr<ConnectionIds> ids_;
    std::atomic<bool> open_{true};
};

using ConnectionPtr = std::shared_ptr<ClientContext>;
