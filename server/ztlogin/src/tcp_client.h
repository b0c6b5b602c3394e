// The kernel link as the rest of ztlogin sees it: logs this server into the kernel after every
// connect, offers one operation per outgoing record, and hands every received frame to the
// dispatcher. Every operation may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "console/ports.h"
#include "protocol/ptl_imp_message_action.h"
#include "ztlogin/src/tcp_socket.h"

// Decodes UTF-8 into one wide character per code point.
std::wstring utf8_to_wstring(const std::string& text);
uint32_t getCurrentProcessId();

class Ttcp_client {
  public:
    using FrameHandler = std::function<void(Ttcp_client& client, const std::vector<uint8_t>& frame)>;
    using DrainedHandler = std::function<void(Ttcp_client& client)>;

    explicit Ttcp_client(Ttcp_socket_options options = {});
    ~Ttcp_client();
    Ttcp_client(const Ttcp_client&) = delete;
    Ttcp_client& operator=(const Ttcp_client&) = delete;

    // Starts the link and waits up to 1 s for it; a kernel that is not up yet is reached later by
    // the link's own reconnects.
    bool connect(const std::string& host, uint16_t port);
    void disconnect();
    bool isConnected() const;

    // The key sent in every log-in; without one the installation's key (serverKey()) is used.
    void setServerKey(std::string key);

    // The dispatcher of the kernel's requests. Runs on the link's I/O thread; it may send.
    void setFrameHandler(FrameHandler handler);
    // Called on the I/O thread once the frames of one read have all gone to the frame handler.
    void setDrainedHandler(DrainedHandler handler);
    // The socket's data callback: frames longer than 9 bytes go to the dispatcher.
    void onSocketData(const std::vector<uint8_t>& frame);

    // A finished frame straight to the kernel (the dispatcher's answers).
    void sendFrame(const void* bytes, int length);
    Ttcp_socket& socket() { return *socket_; }

    void loginToKernel();
    void transferData(uint32_t client_mid, uint32_t socket_id, uint32_t group_gid, uint32_t send_time,
                      uint32_t send_uid, uint32_t recv_uid, uint64_t ref_mid, uint64_t server_mid,
                      uint32_t send_post, uint32_t recv_post, uint8_t data_action,
                      const std::string& pushtext, const std::string& content);
    // Builds the frame without sending it: callers enclose it with dataBridge.
    std::shared_ptr<Tptl_imp_message_action_pack> messageAction(uint32_t user_uid, uint32_t group_gid,
                                                                uint64_t server_mid, uint32_t send_uid,
                                                                uint32_t recv_uid, uint32_t send_post,
                                                                uint32_t recv_post, uint32_t sync_status,
                                                                bool other_side, const std::string& content);
    void dataBridge(uint32_t socket_id, uint32_t group_gid, uint32_t send_uid, uint32_t recv_uid,
                    const void* bytes, int length);
    void newUserNotify(uint8_t operate, uint32_t uid, uint32_t did, const std::string& name,
                       const std::string& show, uint16_t order);
    void newDeptNotify(uint8_t operate, uint32_t did, uint32_t pid, const std::string& name, uint16_t order);
    void updateFriendList(uint32_t uid, bool add, bool notice, const std::string& text,
                          const std::vector<uint32_t>& uids);
    void initFriendList(uint32_t uid, uint32_t login_value, const std::vector<uint32_t>& uids, bool publish,
                        uint8_t state);
    void transferMarketRequest(uint32_t event_id, uint32_t answer_uid, uint32_t uid,
                               const std::string& request_name, const std::string& request_message);
    void transferMarketResponse(uint32_t ruid, uint32_t auid, uint8_t astate, const std::string& aname,
                                bool allow);

  private:
    void onSocketDrained();
    void onSocketConnected();
    void onSocketDisconnected();
    void onNetworkBroken();
    void forgetPresenceRows();
    void onSocketError(const std::string& text);
    std::string currentKey() const;

    std::unique_ptr<Ttcp_socket> socket_;
    std::atomic<bool> logged_in{false};
    mutable zt::Mutex mutex_;
    std::string server_key_ GUARDED_BY(mutex_);
    std::shared_ptr<const FrameHandler> frame_handler_ GUARDED_BY(mutex_);
    std::shared_ptr<const DrainedHandler> drained_handler_ GUARDED_BY(mutex_);
};

extern Ttcp_client* g_tcp_client;

// Where the kernel listens: config/ztkernel.ini [ztkernel] addr and port, read as the kernel reads
// them; 127.0.0.1 and IMSVR_KERNEL_PORT for what is missing, and for a port that is none (with a
// warning). Throws zt::ConfigError naming the file and the line when a line is malformed.
struct Tkernel_address {
    std::string host = "127.0.0.1";
    uint16_t port = IMSVR_KERNEL_PORT;
};
Tkernel_address readKernelAddress(const std::string& ini_path);

// The link's settings from config/ztlogin.ini [ztlogin]: how long (kernel_outage_max_age, seconds)
// and how much (kernel_outage_max_bytes) the link keeps for the kernel while it is down; what is
// missing or not positive keeps its default.
Ttcp_socket_options readKernelLinkOptions(const std::string& ini_path);
