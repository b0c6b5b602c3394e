/*
 * Builds and reads the little-endian frames that a test client and the kernel exchange over
 * loopback TCP, and drives one such client. Each frame is a 2-byte total length, four marker
 * bytes, a 4-byte command, the body, and the same markers in reverse order. Body accumulates
 * fields, frame wraps them, and rd16/rd32/rd64 read fields back at fixed offsets. KernelUser
 * connects and logs in, then keeps unread bytes in buffered_ so that readFrame can cut out whole
 * frames. readCommand and sync sit on readFrame and drop every frame that does not match what they
 * wait for.
 */
#include "road_wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace road {

// The text carries no length and ends at one zero byte, so it must hold no zero byte of its own;
// readDelivered stops its content at the first zero.
Body& Body::str(std::string_view s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    return u8(0);
}

// Writes the low n bytes of v, least significant first, and drops the higher bits; v = 0x0102 with
// n = 2 gives the bytes 02 01.
Body& Body::le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
}

Bytes frame(uint32_t command, const Body& body) {
    Body f;
    // The length counts the whole frame: 10 header bytes, the body and 4 trailing markers, so a
    // 6-byte heartbeat body gives 20. It must fit in 16 bits, which allows a body of at most 65521
    // bytes.
    f.u16(static_cast<uint16_t>(10 + body.bytes.size() + 4)).u8(0x1C).u8(0x1D).u8(0x1E).u8(0x1F).u32(command);
    f.bytes.insert(f.bytes.end(), body.bytes.begin(), body.bytes.end());
    f.u8(0x1F).u8(0x1E).u8(0x1D).u8(0x1C);
    return f.bytes;
}

uint16_t rd16(const Bytes& f, std::size_t off) {
    // at() throws std::out_of_range when the offset runs past the frame, so a short frame fails
    // loudly instead of being read as zeros.
    return static_cast<uint16_t>(f.at(off) | (f.at(off + 1) << 8));
}
uint32_t rd32(const Bytes& f, std::size_t off) {
    return rd16(f, off) | (static_cast<uint32_t>(rd16(f, off + 2)) << 16);
}
uint64_t rd64(const Bytes& f, std::size_t off) {
    return rd32(f, off) | (static_cast<uint64_t>(rd32(f, off + 4)) << 32);
}
uint32_t commandOf(const Bytes& f) {
    // The command follows the 2-byte length and the 4 markers; a frame shorter than 10 bytes
    // yields 0.
    return f.size() >= 10 ? rd32(f, 6) : 0;
}

Bytes userLogin(uint32_t uid, uint8_t state, uint32_t login_value) {
    Body b;
    b.u16(203).u32(login_value).u8(1).u8(0).u32(uid).u8(state).u64(0).u8(0).u16(0).u32(0).str("");
    return frame(cmd::login, b);
}

Bytes heartbeat(uint32_t uid) {
    Body b;
    b.u16(200).u32(uid);
    return frame(cmd::heartbeat, b);
}

Bytes statusReport(uint8_t flag_type, uint32_t gid, uint32_t recv_uid, uint32_t status,
                   const std::vector<std::pair<uint64_t, uint32_t>>& pairs, int count) {
    Body b;
    b.u16(200).u8(flag_type).u32(gid).u32(recv_uid).u8(0).u32(status);
    // A negative count writes the real number of pairs. Any other count is written as given, even
    // when it differs from the number of pairs that follow.
    b.u16(static_cast<uint16_t>(count < 0 ? pairs.size() : static_cast<std::size_t>(count)));
    for (const auto& [mid, uid] : pairs) b.u64(mid).u32(uid);
    return frame(cmd::status_report, b);
}

Delivered readDelivered(const Bytes& f) {
    // Body offsets start after the 10-byte header; each read throws if the frame is too short for
    // that field.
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
    // Content stops at the first zero byte and never reaches the last 4 bytes, which are the
    // trailing markers.
    for (std::size_t i = b + 50; i + 4 < f.size() && f[i] != 0; ++i)
        d.content.push_back(static_cast<char>(f[i]));
    return d;
}

KernelUser::KernelUser(uint16_t port, uint32_t uid, uint8_t state, uint32_t login_value) : uid_(uid) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // On a failed connect fd_ stays -1, so send does nothing and readFrame returns nothing at
    // once.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    send(userLogin(uid, state, login_value));
    // Frames of other commands that arrive before the login answer are dropped. The socket id sits
    // 24 bytes into the answer's body.
    if (const auto answer = readCommand(cmd::login)) socket_id_ = rd32(*answer, 10 + 24);
}

KernelUser::~KernelUser() {
    if (fd_ >= 0) ::close(fd_);
}

void KernelUser::send(const Bytes& bytes) {
    std::size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
        // Loops because one send may take only part of the frame. MSG_NOSIGNAL makes a closed peer
        // return an error instead of raising SIGPIPE; on that error the rest of the frame is
        // abandoned.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::optional<Bytes> KernelUser::readFrame(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // A whole frame already buffered is returned before the socket is polled again. A length
        // below 10 is never cut, so later calls run to their deadline.
        if (buffered_.size() >= 2) {
            const std::size_t len = rd16(buffered_, 0);
            if (len >= 10 && buffered_.size() >= len) {
                Bytes f(buffered_.begin(), buffered_.begin() + static_cast<std::ptrdiff_t>(len));
                buffered_.erase(buffered_.begin(), buffered_.begin() + static_cast<std::ptrdiff_t>(len));
                return f;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A passed deadline, a poll timeout or error, and a recv of 0 (peer closed) or less all
        // end the wait with nothing.
        if (fd_ < 0 || left.count() <= 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        uint8_t chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
        if (n <= 0) return std::nullopt;
        buffered_.insert(buffered_.end(), chunk, chunk + n);
    }
}

// Frames of other commands read while waiting are discarded, not kept for later calls.
std::optional<Bytes> KernelUser::readCommand(uint32_t command, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (auto f = readFrame(deadline)) {
        if (commandOf(*f) == command) return f;
    }
    return std::nullopt;
}

// Returns true only once a frame byte-for-byte equal to the heartbeat sent comes back within 5 s.
// By then every frame received before it has been read and dropped.
bool KernelUser::sync() {
    const Bytes probe = heartbeat(uid_);
    send(probe);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (auto f = readFrame(deadline)) {
        if (*f == probe) return true;
    }
    return false;
}

}  // namespace road
