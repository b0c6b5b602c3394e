// The kernel's network layer: one listener, a pool of epoll workers that accept, read, cut frames
// and flush output, a sweep of connections that never sent a valid frame, and the processing pool
// that the valid frames go to.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/mutex.h"
#include "ztkernel/client_context.h"
#include "ztkernel/message_processor.h"

class EPOLLServer {
  public:
    using MessageCallback = std::function<void(const ConnectionPtr&, const char*, size_t)>;
    using DisconnectCallback =
        std::function<void(uint32_t id, uint32_t uid, uint32_t login_value, uint32_t server_pid)>;

    EPOLLServer(int port, int n);
    ~EPOLLServer();
    EPOLLServer(const EPOLLServer&) = delete;
    EPOLLServer& operator=(const EPOLLServer&) = delete;

    void SetMessageCallback(MessageCallback callback);
    // Called on a processing thread once the frames that came before the close were handled.
    void SetDisconnectCallback(DisconnectCallback callback) { disconnect_callback_ = std::move(callback); }
    // Called on a processing thread after each run of frames it handled. Call before Start.
    void SetRunEndCallback(MessageProcessor::RunEnd callback) { run_end_callback_ = std::move(callback); }
    // False when the listener could not be set up; StartError() then says which step failed and why.
    bool Start();
    const std::string& StartError() const { return start_error_; }
    void Stop();
    // The stop of the process: accepts no more connections and reads no more frames (what arrives is
    // dropped), handles the frames already read, and waits until every connection's output has been
    // written and taken by its peer. False when the deadline came first.
    bool Drain(std::chrono::steady_clock::time_point deadline);

    // Sends or queues the bytes; false when the connection is closed or failed.
    bool SendData(const ConnectionPtr& conn, const char* data, size_t length);

    int worker_count() const { return worker_count_; }

  private:
    void WorkerThread();
    void SweepThread();
    void HandleAccept();
    void HandleRead(const ConnectionPtr& conn) REQUIRES(conn->io_mutex);
    bool HandleWrite(const ConnectionPtr& conn);
    bool MarkVerified(const ConnectionPtr& conn);
    void SweepPending();
    void CloseClient(const ConnectionPtr& conn, bool notify) EXCLUDES(mutex_);
    // Shuts the socket and forgets the connection; hands back its held connections and, when it
    // is to be reported, the disconnect callback.
    DisconnectCallback DetachClient(const ConnectionPtr& conn, bool notify,
                                    std::vector<std::weak_ptr<ClientContext>>& waiters) REQUIRES(mutex_);
    ConnectionPtr Find(uint32_t id);
    // Readability while no hold is set, writability while output is queued; send_mutex held.
    bool Rearm(const ClientContext& conn) REQUIRES(conn.send_mutex);
    void AcceptOverLimit();

    // Flow control: a connection is not read while one of its ReadHold bits is set.
    // Sets the input hold unless the frames were handled down meanwhile; true when it holds.
    bool HoldInput(const ConnectionPtr& conn);
    // Holds the connection whose frame is being handled until the server's queue drains.
    void HoldFeeder(const ConnectionPtr& server);
    void Release(const ConnectionPtr& conn, ReadHold hold);
    void ReleaseWaiters(std::vector<std::weak_ptr<ClientContext>>& waiters);
    // Lifts holds whose server went away without draining (it was destroyed unclosed).
    void ReleaseStaleHolds(const std::vector<ConnectionPtr>& held);
    void FrameHandled(const ConnectionPtr& conn, size_t length);

    const int listen_port_;
    const int worker_count_;
    std::atomic<bool> running_{false};
    std::atomic<bool> draining_{false};
    std::string start_error_;
    int listen_fd_ = -1;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    int spare_fd_ = -1;
    zt::Mutex spare_mutex_;
    std::vector<std::thread> workers_;
    std::thread sweeper_;
    zt::Mutex sweep_mutex_;
    zt::CondVar sweep_wake_;
    DisconnectCallback disconnect_callback_;
    MessageProcessor::RunEnd run_end_callback_;
    std::shared_ptr<ConnectionIds> ids_;
    zt::Mutex mutex_;
    // The server mutex: taken before a connection's send_mutex, never after it.
    std::unordered_map<uint32_t, ConnectionPtr> pending_ GUARDED_BY(mutex_);
    std::unordered_map<uint32_t, std::weak_ptr<ClientContext>> index_ GUARDED_BY(mutex_);
    MessageProcessor processor_{2};
};
