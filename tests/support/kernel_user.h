// Frames that user clients send to the kernel and read from it, written field by field from the
// record layouts, and a blocking user connection to the kernel.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame_writer.h"

namespace zt::test {

using namespace std::chrono_literals;

// A test frame of the peer kind (0 asks for the answer).
Bytes testFrame(uint8_t kind);
Bytes userLogin(uint32_t uid, uint8_t state, uint32_t login_value = 0);
// The log-in of a ztlogin server with its id and the shared key.
Bytes serverLogin(uint32_t pid, std::string_view key);
// The log-in of the directory peer (kind 100); the uid field is carried but names no user.
Bytes peerLogin(uint32_t uid = 0);
Bytes heartbeat(uint32_t uid);
// Between the kernel and the ztlogin server that writes the presence rows: the start of a term, an
// offline notice, and the confirmation of the notices numbered first_seq on in the term.
Bytes presenceTerm(uint32_t term);
Bytes offlineNotice(uint32_t uid);
Bytes presenceAck(uint32_t term, uint32_t first_seq, const std::vector<uint32_t>& uids);
// A user's presence change (sync_user, mode 0).
Bytes presenceChange(uint32_t uid, uint8_t state);
// The (uid, state) entries of a broadcast_state frame.
std::vector<std::pair<uint32_t, uint8_t>> broadcastStates(const Bytes& f);
// flag_type 1 for group messages; pairs of (server mid, sender).
Bytes statusReport(uint8_t flag_type, uint32_t gid, uint32_t recv_uid, uint32_t status,
                   const std::vector<std::pair<uint64_t, uint32_t>>& pairs, int count = -1);

// A data_client frame as the kernel delivers it.
struct Delivered {
    uint32_t client_mid = 0, group_gid = 0, send_uid = 0, recv_uid = 0;
    uint64_t ref_mid = 0, server_mid = 0, send_time = 0;
    uint32_t send_post = 0, recv_post = 0;
    std::string content;
};
Delivered readDelivered(const Bytes& f);

// One user connection to the kernel.
class KernelUser {
  public:
    KernelUser(uint16_t port, uint32_t uid, uint8_t state = 1, uint32_t login_value = 0);
    ~KernelUser();
    KernelUser(const KernelUser&) = delete;
    KernelUser& operator=(const KernelUser&) = delete;

    // The connection id of the kernel's log-in answer; 0 when none came.
    uint32_t socketId() const { return socket_id_; }
    uint32_t uid() const { return uid_; }
    int fd() const { return fd_; }
    void send(const Bytes& bytes);
    std::optional<Bytes> readCommand(uint32_t command, std::chrono::milliseconds limit = 5s);
    // No frame of the command within the span.
    bool neverGets(uint32_t command, std::chrono::milliseconds span) { return !readCommand(command, span); }
    // The commands of every frame that arrives within the span, in arrival order.
    std::vector<uint32_t> commandsWithin(std::chrono::milliseconds span);
    // Heartbeat and its echo: everything sent before has been handled by the kernel.
    bool sync();

  private:
    std::optional<Bytes> readFrame(std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    uint32_t uid_ = 0;
    uint32_t socket_id_ = 0;
    Bytes buffered_;
};

}  // namespace zt::test
