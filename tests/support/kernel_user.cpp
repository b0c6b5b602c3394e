/*
 * Builds the frames exchanged with the kernel through FrameWriter and frame(), and reads a few
 * answers back at fixed offsets. KernelUser keeps one blocking loopback connection that logs in
 * from its constructor and stores the connection id of the answer. All reads go through readFrame,
 * which leaves the bytes past the current frame in buffered_. So readCommand, commandsWithin and
 * sync share one stream, and each frame is returned to just one of them.
 */
#include "kernel_user.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net.h"

namespace zt::test {

namespace {
Bytes login(uint32_t login_value, uint8_t kind, uint32_t uid, uint8_t state, std::string_view key) {
    FrameWriter b;
    // Only the login value, kind, uid, state and key vary between callers; the other fields are
    // 203 and zeros.
    b.u16(203).u32(login_value).u8(kind).u8(0).u32(uid).u8(state).u64(0).u8(0).u16(0).u32(0).str(key);
    return frame(cmd::login, b);
}
}  // namespace

Bytes testFrame(uint8_t kind) {
    return frame(cmd::test, FrameWriter().u16(201).u8(0).u8(kind).u8(0).u32(0).u16(0));
}

Bytes userLogin(uint32_t uid, uint8_t state, uint32_t login_value) {
    return login(login_value, 1, uid, state, "");
}

Bytes presenceChange(uint32_t uid, uint8_t state) {
    FrameWriter body;
    body.u16(200).u32(uid).u32(0).u32(0).u8(0).u16(0).u8(0).u8(state).str("").str("");
    return frame(cmd::sync_user, body);
}

std::vector<std::pair<uint32_t, uint8_t>> broadcastStates(const Bytes& f) {
    std::vector<std::pair<uint32_t, uint8_t>> out;
    if (f.size() < B(6)) return out;
    const uint16_t count = rd16(f, B(4));
    // Five-byte entries (a uid, then a state byte) start at B(6). The loop stops at count or at
    // the first entry that would run past the frame, so a count of 3 over a frame holding two
    // whole entries gives two pairs.
    for (size_t i = 0; i < count && B(6) + 5 * i + 5 <= f.size(); ++i)
        out.emplace_back(rd32(f, B(6) + 5 * i), f[B(6) + 5 * i + 4]);
    return out;
}

Bytes serverLogin(uint32_t pid, std::string_view key) {
    return login(0, 101, pid, 0, key);
}

Bytes peerLogin(uint32_t uid) {
    return login(0, 100, uid, 1, "");
}

Bytes presenceTerm(uint32_t term) {
    FrameWriter b;
    b.u16(200).u32(term);
    return frame(cmd::presence_term, b);
}

Bytes offlineNotice(uint32_t uid) {
    FrameWriter b;
    b.u16(200).u32(uid).u8(0);
    return frame(cmd::offline, b);
}

Bytes presenceAck(uint32_t term, uint32_t first_seq, const std::vector<uint32_t>& uids) {
    FrameWriter b;
    b.u16(200).u32(term).u32(first_seq).u16(static_cast<uint16_t>(uids.size()));
    for (const uint32_t uid : uids) b.u32(uid);
    return frame(cmd::presence_ack, b);
}

Bytes heartbeat(uint32_t uid) {
    FrameWriter b;
    b.u16(200).u32(uid);
    return frame(cmd::heartbeat, b);
}

Bytes statusReport(uint8_t flag_type, uint32_t gid, uint32_t recv_uid, uint32_t status,
                   const std::vector<std::pair<uint64_t, uint32_t>>& pairs, int count) {
    FrameWriter b;
    b.u16(200).u8(flag_type).u32(gid).u32(recv_uid).u8(0).u32(status);
    // A negative count writes pairs.size(); any other count is written as given, so count 5 with
    // three pairs announces five and carries three.
    b.u16(static_cast<uint16_t>(count < 0 ? pairs.size() : static_cast<std::size_t>(count)));
    for (const auto& [mid, uid] : pairs) b.u64(mid).u32(uid);
    return frame(cmd::status_report, b);
}

Delivered readDelivered(const Bytes& f) {
    constexpr std::size_t b = 10;
    Delivered d;
    d.client_mid = rd32(f, b + 2);
    d.group_gid = rd32(f, b + 6);
    d.send_uid = rd32(f, b + 10);
    d.recv_uid = rd32(f, b + 14);
    d.ref_mid = rd64(f, b + 18);
    d.server_mid = rd64(f, b + 26);
    d.send_time = rd64(f, b + 34);
    d.send_post = rd32(f, b + 42);
    d.recv_post = rd32(f, b + 46);
    // Content ends at the first zero byte and never takes the frame's last four bytes.
    for (std::size_t i = b + 50; i + 4 < f.size() && f[i] != 0; ++i)
        d.content.push_back(static_cast<char>(f[i]));
    return d;
}

KernelUser::KernelUser(uint16_t port, uint32_t uid, uint8_t state, uint32_t login_value) : uid_(uid) {
    fd_ = connectLoopback(port);
    // On a failed connect no log-in is sent and socketId() stays 0; every later read returns
    // nothing.
    if (fd_ < 0) return;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    send(userLogin(uid, state, login_value));
    // Frames of other commands that arrive before the log-in answer are dropped.
    if (const auto answer = readCommand(cmd::login)) socket_id_ = rd32(*answer, 10 + 24);
}

KernelUser::~KernelUser() {
    if (fd_ >= 0) ::close(fd_);
}

void KernelUser::send(const Bytes& bytes) {
    std::size_t done = 0;
    // Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE,
    // and an error leaves the rest unsent without a report.
    while (fd_ >= 0 && done < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::optional<Bytes> KernelUser::readFrame(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (buffered_.size() >= 2) {
            const std::size_t len = rd16(buffered_, 0);
            // The first two bytes give the whole frame's length; a frame is taken only once all of
            // it is buffered.
            if (len >= 10 && buffered_.size() >= len) {
                Bytes f(buffered_.begin(), buffered_.begin() + static_cast<std::ptrdiff_t>(len));
                buffered_.erase(buffered_.begin(), buffered_.begin() + static_cast<std::ptrdiff_t>(len));
                return f;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (fd_ < 0 || left.count() <= 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        // A timeout, a poll error or a closed connection ends the read with nothing; the deadline
        // bounds the whole wait, not each poll.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        uint8_t chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
        if (n <= 0) return std::nullopt;
        buffered_.insert(buffered_.end(), chunk, chunk + n);
    }
}

std::optional<Bytes> KernelUser::readCommand(uint32_t command, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (auto f = readFrame(deadline)) {
        // Frames of other commands are consumed and lost, so a later call cannot find them.
        if (commandOf(*f) == command) return f;
    }
    return std::nullopt;
}

std::vector<uint32_t> KernelUser::commandsWithin(std::chrono::milliseconds span) {
    std::vector<uint32_t> commands;
    const auto deadline = std::chrono::steady_clock::now() + span;
    while (auto f = readFrame(deadline)) commands.push_back(commandOf(*f));
    return commands;
}

bool KernelUser::sync() {
    const Bytes probe = heartbeat(uid_);
    send(probe);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (auto f = readFrame(deadline)) {
        // Frames before the echo are discarded; the result is false after five seconds without it.
        if (*f == probe) return true;
    }
    return false;
}

}  // namespace zt::test
