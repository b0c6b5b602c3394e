// The transport of ztlogin's one TCP connection to the kernel: connects and reconnects, keeps the
// link alive with heartbeats, notices silence, queues frames and writes them one at a time, and cuts
// the received bytes into frames for a callback. Every socket operation runs on its own I/O thread;
// other threads only queue frames and read the link's state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Intervals and limits of the link; tests shorten them.
struct Ttcp_socket_options {
    std::chrono::milliseconds heartbeat_interval{24000};
    // The link is taken down when nothing at all was received for longer than this.
    std::chrono::milliseconds silence_limit{60000};
    std::chrono::milliseconds silence_check_interval{5000};
    std::chrono::milliseconds reconnect_delay{2000};
    // An unanswered connect gives up after this, so that the next attempt keeps its 2 s rhythm.
    std::chrono::milliseconds connect_timeout{2000};
    std::size_t queue_limit = 10000;
    // Frames sent while the link is down wait for the next connection, bounded: past either limit
    // (or the queue limit) the oldest are dropped, so a short outage loses nothing and a long one
    // cannot grow without end.
    std::chrono::milliseconds outage_max_age{30000};
    std::size_t outage_max_bytes = 4 * 1024 * 1024;
    // The capacity of the receive ring; reads land in it directly.
    std::size_t receive_size = 1048576;
};

class Ttcp_socket {
  public:
    using ConnectedCallback = std::function<void()>;
    using DisconnectedCallback = std::function<void()>;
    using DataReceivedCallback = std::function<void(const std::vector<uint8_t>& frame)>;
    // After the frames of one read have all gone to the data callback: what it collected from
    // them may be finished now, before the link waits for more.
    using FramesDrainedCallback = std::function<void()>;
    using ErrorCallback = std::function<void(const std::string& text)>;
    using NetworkBrokenCallback = std::function<void()>;
    using FlowControlCallback = std::function<void(bool blocked)>;

    explicit Ttcp_socket(Ttcp_socket_options options = {});
    ~Ttcp_socket();
    Ttcp_socket(const Ttcp_socket&) = delete;
    Ttcp_socket& operator=(const Ttcp_socket&) = delete;

    // Start and end the I/O, send-pump and timer threads.
    void start();
    void stop();

    // Begins a connection (replacing any current one); a failed or lost link is retried by itself.
    void connectToServer(const std::string& host, uint16_t port);
    // Closes the connection without reconnecting; the disconnected callback is not called.
    void disconnect();
    bool isConnected() const;

    // Queues a copy of one frame. While the link is up a full queue drops it; while a wanted link is
    // down it waits for the next connection within the outage bounds; before any connect, or after
    // disconnect, it is dropped.
    void sendData(const void* bytes, int length);
    // Queues a frame ahead of every queued one. Meant for the connected callback, which runs before
    // any write of the new connection starts, so the frame is the first the connection carries.
    void sendDataFirst(const void* bytes, int length);
    std::size_t queuedFrames() const;

    // For a stop: waits until every queued frame has been written; false when the deadline came
    // first or the link is down (or goes down meanwhile), at once then.
    bool flush(std::chrono::steady_clock::time_point deadline);
    // Sends a heartbeat and waits until the kernel has echoed every heartbeat of this connection.
    // The kernel answers one connection's frames in order, so what it sent back for the frames
    // before has been handed to the data callback by then. False on the deadline or a lost link.
    bool awaitEchoes(std::chrono::steady_clock::time_point deadline);

    // Each slot may be empty. Callbacks run on the I/O thread under one recursive mutex, so a
    // callback may send or disconnect; flow control runs on the sending thread under a lock of its own.
    void setConnectedCallback(ConnectedCallback callback);
    void setDisconnectedCallback(DisconnectedCallback callback);
    void setDataReceivedCallback(DataReceivedCallback callback);
    void setFramesDrainedCallback(FramesDrainedCallback callback);
    void setErrorCallback(ErrorCallback callback);
    void setNetworkBrokenCallback(NetworkBrokenCallback callback);
    void setFlowControlCallback(FlowControlCallback callback);

    // Enables the silence check.
    void setHasHeartbeatBack(bool enabled);

    std::string getConnectedHost() const;
    uint16_t getConnectedPort() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
