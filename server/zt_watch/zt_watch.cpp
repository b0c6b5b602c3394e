// zt-watch: logs in to ztkernel as one user, as a client would, and prints the frames it receives, so
// that relays, actions and presence can be watched from a terminal.
//   zt-watch UID [--host H] [--port P] [--seconds S]
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/ptl_command.h"
#include "protocol/ptl_frame.h"
#include "protocol/ptl_imp_broadcast_state.h"
#include "protocol/ptl_imp_data_client.h"
#include "protocol/ptl_imp_heartbeat.h"
#include "protocol/ptl_imp_login_fast.h"
#include "protocol/ptl_imp_message_action.h"
#include "protocol/ptl_message_status.h"

namespace {

using Clock = std::chrono::steady_clock;

// The kernel counts a user active for 59 s after a heartbeat.
constexpr auto kHeartbeatEvery = std::chrono::seconds(20);
// Values placed in the kind and state fields of the login frame.
constexpr uint8_t kUserKind = 1;
constexpr uint8_t kOnline = 1;

struct Options {
    uint32_t uid = 0;
    std::string host = "127.0.0.1";
    std::string port = "6866";
    double seconds = 0;  // 0: until the connection ends
};

// Any argument that is not an option or an option's value is read as the uid, so the last one
// wins. Parsing fails on an option with no value, a uid with trailing characters, or no uid at
// all. --seconds uses atof, so unreadable text gives 0, which means no time limit.
bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--host" || arg == "--port" || arg == "--seconds") {
            if (++i >= argc) return false;
            if (arg == "--host")
                o.host = argv[i];
            else if (arg == "--port")
                o.port = argv[i];
            else
                o.seconds = std::atof(argv[i]);
        } else {
            char* end = nullptr;
            o.uid = static_cast<uint32_t>(std::strtoul(argv[i], &end, 10));
            if (*end != '\0' || o.uid == 0) return false;
        }
    }
    return o.uid != 0;
}

// Resolves host and port for any address family and tries each address in turn until one connects.
// Returns -1 when resolving fails or no address connects.
int connectTo(const Options& o) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd >= 0) {
        // TCP_NODELAY sends small frames such as heartbeats at once instead of holding them back
        // to combine them.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    return fd;
}

// send may write only part of the buffer, hence the loop. MSG_NOSIGNAL makes a closed peer show up
// here as an error instead of raising SIGPIPE. A return of 0 also ends the loop, so it cannot
// spin.
bool sendAll(int fd, std::span<const uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool sendLogin(int fd, uint32_t uid) {
    Tptl_imp_login_fast_pack login(ptl_cmd::login_fast, 512);
    login.kind = kUserKind;
    login.uid = uid;
    login.state = kOnline;
    return login.pack() && login.Done() && sendAll(fd, login.GetFrame());
}

bool sendHeartbeat(int fd, uint32_t uid) {
    Tptl_imp_heartbeat_pack beat(ptl_cmd::heartbeat, 64);
    beat.uid = uid;
    return beat.pack() && beat.Done() && sendAll(fd, beat.GetFrame());
}

// Dispatches on the command read from the frame: known commands are unpacked and printed, a frame
// that fails to unpack prints nothing, heartbeats print nothing, and any other command prints its
// number and size. The flush makes each line appear at once when output is piped.
void print(const uint8_t* frame, std::size_t n) {
    const uint32_t command = ptl_frame_command(frame, n);
    const int size = static_cast<int>(n);
    if (command == ptl_cmd::login_fast) {
        Tptl_imp_login_fast_unpack r(frame, size);
        if (r.unpack()) std::printf("logged in: uid %u, connection id %u\n", r.uid, r.socket_id);
    } else if (command == ptl_cmd::data) {
        Tptl_imp_data_client_unpack r(frame, size);
        if (r.unpack()) {
            // The temporary string's c_str() stays valid until printf returns, since the temporary
            // lives to the end of the full expression.
            std::printf("message %llu from %u to %u%s: \"%s\" (post numbers %u/%u)\n",
                        static_cast<unsigned long long>(r.server_mid), r.send_uid, r.recv_uid,
                        r.group_gid != 0 ? (" in group " + std::to_string(r.group_gid)).c_str() : "",
                        r.content, r.send_post, r.recv_post);
        }
    } else if (command == ptl_cmd::message_action) {
        Tptl_imp_message_action_unpack r(frame, size);
        if (r.unpack()) {
            // Any status other than revoked or edited is printed as deleted.
            const char* what = r.sync_status == MESSAGE_STATUS_REVOKED  ? "revoked"
                               : r.sync_status == MESSAGE_STATUS_EDITED ? "edited"
                                                                        : "deleted";
            std::printf(
                "message %llu %s by %u%s\n", static_cast<unsigned long long>(r.server_mid), what, r.user_uid,
                r.sync_status == MESSAGE_STATUS_EDITED ? (": \"" + std::string(r.content) + "\"").c_str()
                                                       : "");
        }
    } else if (command == ptl_cmd::broadcast_state) {
        Tptl_imp_broadcast_state_unpack r(frame, size);
        if (r.unpack()) {
            std::printf("presence:");
            for (const Tptl_state_entry& e : r.unpack_states()) std::printf(" %u=%u", e.uid, e.state);
            std::printf("\n");
        }
    } else if (command != ptl_cmd::heartbeat) {
        std::printf("frame %u, %zu bytes\n", command, n);
    }
    std::fflush(stdout);
}

}  // namespace

// Exits with 2 on bad arguments and 1 when it cannot connect, log in or follow the stream. It
// exits with 0 when the time runs out, the connection ends or a heartbeat cannot be sent.
int main(int argc, char** argv) {
    Options opt;
    if (!parse(argc, argv, opt)) {
        std::fprintf(stderr, "usage: zt-watch UID [--host H] [--port P] [--seconds S]\n");
        return 2;
    }
    const int fd = connectTo(opt);
    if (fd < 0) {
        std::fprintf(stderr, "zt-watch: cannot connect to %s:%s\n", opt.host.c_str(), opt.port.c_str());
        return 1;
    }
    if (!sendLogin(fd, opt.uid)) return 1;

    const auto start = Clock::now();
    // The first heartbeat goes out kHeartbeatEvery after login, not at once.
    auto nextBeat = start + kHeartbeatEvery;
    std::vector<uint8_t> buffer;
    for (;;) {
        const auto now = Clock::now();
        if (opt.seconds > 0 && now - start >= std::chrono::duration<double>(opt.seconds)) break;
        if (now >= nextBeat) {
            if (!sendHeartbeat(fd, opt.uid)) break;
            nextBeat = now + kHeartbeatEvery;
        }
        pollfd p{fd, POLLIN, 0};
        // The 200 ms timeout wakes the loop to check the deadline and the heartbeat even when
        // nothing arrives.
        if (::poll(&p, 1, 200) < 0) break;
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        uint8_t chunk[65536];
        const ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
        if (got <= 0) {
            std::printf("the kernel closed the connection\n");
            break;
        }
        // One recv may hold part of a frame or several frames, so the bytes gather in buffer.
        buffer.insert(buffer.end(), chunk, chunk + got);
        // Drains every whole frame at the front of the buffer. With 100 bytes buffered and a first
        // frame of 60, that frame is printed and the remaining 40 bytes are checked again; an
        // incomplete rest waits for the next recv.
        for (;;) {
            const auto state = ptl_check_frame(buffer.data(), buffer.size());
            if (state == Tptl_frame_state::incomplete) break;
            // Any state other than valid or incomplete means the frame boundaries are lost, so the
            // tool gives up.
            if (state != Tptl_frame_state::valid) {
                std::fprintf(stderr, "zt-watch: the stream is out of step\n");
                ::close(fd);
                return 1;
            }
            const std::size_t n = ptl_frame_length(buffer.data(), buffer.size());
            print(buffer.data(), n);
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        }
    }
    ::close(fd);
    return 0;
}
