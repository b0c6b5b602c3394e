/*
 * Speaks WebSocket directly on socket calls. wsOpenRaw reads the response head byte by byte, so a
 * WsFrameReader built on the returned fd starts at the first frame byte; sendWhileTaken writes
 * without blocking so a test sees how much a slow server takes.
 */
#include "ws_raw.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net.h"

namespace zt::test {

namespace {
using Clock = std::chrono::steady_clock;

// Clamped at 0 because a negative poll timeout waits forever.
int millisLeft(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Length field: 7 bits below 126, else 126 and 16 big-endian bits, else 127 and 64; maskBit goes
// into the first byte. Example: 300 with 0x80 gives 0xFE 0x01 0x2C.
void appendLength(std::string& out, std::uint64_t length, std::uint8_t maskBit) {
    if (length < 126) {
        out += static_cast<char>(maskBit | length);
    } else if (length <= 0xffff) {
        out += static_cast<char>(maskBit | 126);
        for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>(length >> shift & 0xff);
    } else {
        out += static_cast<char>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(length >> shift & 0xff);
    }
}
}  // namespace

int wsOpenRaw(std::uint16_t port, const std::string& target, int receiveBuffer) {
    const int fd = connectLoopback(port, receiveBuffer);
    if (fd < 0) return -1;
    const std::string upgrade =
        "GET " + target +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(upgrade.size())) {
        ::close(fd);
        return -1;
    }
    // Byte by byte, so that nothing after the head is taken from the frames that follow.
    std::string head;
    const auto until = Clock::now() + std::chrono::seconds(10);
    // Ends once the head closes with its blank line.
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        pollfd p{fd, POLLIN, 0};
        char c = 0;
        // Gives up on time-out, end of stream, error or a head past 8192 bytes.
        if (::poll(&p, 1, millisLeft(until)) != 1 || ::recv(fd, &c, 1, 0) != 1 || head.size() > 8192) {
            ::close(fd);
            return -1;
        }
        head += c;
    }
    // Only a 101 status line counts as an upgrade.
    if (head.rfind("HTTP/1.1 101", 0) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string wsClientFrame(std::string_view payload, bool binary) {
    static constexpr unsigned char kMask[4] = {0x5a, 0x17, 0xc3, 0x8e};
    std::string frame;
    // FIN set with opcode 2 or 1: the whole message as one frame.
    frame += static_cast<char>(0x80 | (binary ? 0x2 : 0x1));
    appendLength(frame, payload.size(), 0x80);
    for (const unsigned char m : kMask) frame += static_cast<char>(m);
    const std::size_t at = frame.size();
    frame.append(payload);
    // Masks the payload: each byte XORed with the key byte at its index mod 4.
    for (std::size_t i = 0; i < payload.size(); ++i)
        frame[at + i] = static_cast<char>(frame[at + i] ^ kMask[i % 4]);
    return frame;
}

std::size_t sendWhileTaken(int fd, const std::string& bytes, std::chrono::milliseconds stall) {
    std::size_t sent = 0;
    auto lastTaken = Clock::now();
    // The stall clock restarts whenever bytes are taken, so a slow reader keeps the send going.
    while (sent < bytes.size() && Clock::now() - lastTaken < stall) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            lastTaken = Clock::now();
            continue;
        }
        // EAGAIN, EINTR and a zero count wait up to 20 ms for room; another error ends with the
        // count so far.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 20);
    }
    return sent;
}

bool WsFrameReader::fill(std::size_t want, Clock::time_point until) {
    char chunk[64 * 1024];
    // May read past want; the surplus stays in buffer_ for the next frame.
    while (buffer_.size() < want) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, millisLeft(until)) != 1) return false;
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        received_ += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> WsFrameReader::next(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    std::string message;
    for (;;) {
        if (!fill(2, until)) return std::nullopt;
        const auto b0 = static_cast<unsigned char>(buffer_[0]);
        const auto b1 = static_cast<unsigned char>(buffer_[1]);
        std::size_t head = 2;
        std::uint64_t length = b1 & 0x7f;
        // 126 and 127 announce a 2- or 8-byte big-endian length after the two head bytes.
        const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (!fill(head + extra, until)) return std::nullopt;
        if (extra > 0) {
            length = 0;
            for (std::size_t i = 0; i < extra; ++i)
                length = length << 8 | static_cast<unsigned char>(buffer_[2 + i]);
            head += extra;
        }
        if (b1 & 0x80) head += 4;  // a server never masks; taken over all the same
        if (!fill(head + length, until)) return std::nullopt;
        const std::string payload = buffer_.substr(head, length);
        buffer_.erase(0, head + length);
        const unsigned opcode = b0 & 0x0f;
        // A close frame ends with nothing; ping and pong payloads are dropped, not added.
        if (opcode == 0x8) return std::nullopt;
        if (opcode == 0x9 || opcode == 0xa) continue;
        message += payload;
        // Without FIN the loop reads the next fragment and appends it.
        if (b0 & 0x80) return message;
    }
}

}  // namespace zt::test
