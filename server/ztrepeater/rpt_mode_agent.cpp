/*
 * Runs the repeater's listening thread and the first steps of every accepted connection. The
 * listener binds from the configured port upward, accepts connections, and starts a detached
 * thread per connection that runs handle_connection. That thread counts a peer as a desktop server
 * when a full kBlockSize block arrives within 100 ms, and otherwise as a viewer, which is sent
 * kGreeting and must then send its own block. An "ID:n" block registers the peer in the node list,
 * which decides whether it waits for a partner or is relayed. A "host:port" block from a viewer
 * makes the repeater connect there itself and relay without the list. Stop_agent_listenerThread
 * and the listener share listen_sock_ under listen_mutex_.
 */
#include "ztrepeater/rpt_mode_agent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "ztrepeater/rpt_timing.h"
#include "ztrepeater/ztrepeater.h"

namespace {

// Sent to a connection that stayed silent, before its block is read; kGreetingSize is its 12
// characters without the terminator.
constexpr char kGreeting[] = "RFB 000.000\n";
constexpr size_t kGreetingSize = 12;
// How long handle_connection waits for an unrequested block before treating the peer as a viewer.
constexpr unsigned kServerBlockDelayMs = 100;
constexpr int kLastPort = 65535;
// Time a viewer has, after the greeting, to send its complete block.
constexpr unsigned kViewerBlockDelayMs = 500;

// Small handshake and relay writes go out at once instead of being held back; a failure is
// ignored.
void setNoDelay(int sock) {
    const int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// Later reads and writes go through poll with time limits (ReadExact, sendSome, the relay loop),
// which rely on calls that return instead of blocking.
void setNonBlocking(int sock) {
    fcntl(sock, F_SETFL, fcntl(sock, F_GETFL, 0) | O_NONBLOCK);
}

bool isDotted(const std::string& host) {
    return !host.empty() &&
           std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// IPv4 only; every failure path prints the same failure line before returning false.
bool resolve(const std::string& host, in_addr& address) {
    if (isDotted(host)) {
        if (inet_aton(host.c_str(), &address) != 0) return true;
        std::printf("Failed to resolve hostname.\n");
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        std::printf("getaddrinfo: %s\n", gai_strerror(rc));
        std::printf("Failed to resolve hostname.\n");
        return false;
    }
    bool ok = false;
    // The first IPv4 entry wins; later entries are ignored.
    for (const addrinfo* it = found; it != nullptr; it = it->ai_next) {
        if (it->ai_family == AF_INET) {
            address = reinterpret_cast<const sockaddr_in*>(it->ai_addr)->sin_addr;
            ok = true;
            break;
        }
    }
    freeaddrinfo(found);
    if (!ok) std::printf("Failed to resolve hostname.\n");
    return ok;
}

}  // namespace

// Both thread entries do nothing for a null node or a node without owner; Register and
// serve_viewer set the owner.
void agent_do_repeater_wait(const rpt_node_ptr& node) {
    if (node && node->owner != nullptr) node->owner->do_repeater_wait(node);
}

void agent_do_repeater(const rpt_node_ptr& node) {
    if (node && node->owner != nullptr) node->owner->do_repeater(node);
}

// port_ is the bind cursor that moves upward on conflicts; configured_port_ keeps the starting
// port for the rescan and the log.
void Trpt_mode_agent::Start_agent_listenerThread(int port) {
    port_ = port;
    configured_port_ = port;
    active_ = true;
    Start();
}

// Taking the lock keeps the listener from closing the socket between the check and the shutdown;
// listen_sock_ is 0 whenever no socket is open.
void Trpt_mode_agent::Stop_agent_listenerThread() {
    {
        const zt::MutexLock lock(listen_mutex_);
        active_ = false;
        // Wakes a pending accept; the listener closes the socket itself once it has left accept.
        if (listen_sock_ > 0) shutdown(listen_sock_, SHUT_RDWR);
    }
    Stop();
}

// Sleeps in 50 ms steps and stops early once inactive, so a stop is not held up; 1000 ms is at
// most 20 steps.
void Trpt_mode_agent::pause_while_active(unsigned milliseconds) const {
    for (unsigned waited = 0; waited < milliseconds && IsActive(); waited += 50) Sleep(50);
}

// Connects without blocking, waits up to connect_timeout_ms for the socket to become writable,
// then reads SO_ERROR to learn whether the connect succeeded.
int Trpt_mode_agent::open_connection(const std::string& host, uint16_t port) {
    in_addr address{};
    if (!resolve(host, address)) return -1;
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        std::printf("connect() failed.\n");
        return -1;
    }
    setNoDelay(sock);
    setNonBlocking(sock);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr = address;
    int rc = connect(sock, reinterpret_cast<const sockaddr*>(&target), sizeof(target));
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd pfd{sock, POLLOUT, 0};
        do {
            rc = poll(&pfd, 1, static_cast<int>(rpt_timing().connect_timeout_ms));
        } while (rc < 0 && errno == EINTR);
        int error = 0;
        socklen_t len = sizeof(error);
        // poll returns 1 once the connect finished either way, and only an SO_ERROR of 0 means
        // success; a timeout leaves rc at 0 from poll and is turned into -1 here.
        if (rc == 1 && getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0)
            rc = 0;
        else
            rc = -1;
    }
    // Any failed connect closes the new socket so nothing is left open.
    if (rc != 0) {
        std::printf("connect() failed.\n");
        close(sock);
        return -1;
    }
    return sock;
}

// One call sets up the listening socket, serves accepts while active, then releases the socket;
// every setup failure pauses up to a second and returns, and port_ keeps its value between calls.
void Trpt_mode_agent::virtual_thread_proc() {
    if (!IsActive()) {
        Sleep(50);
        return;
    }
    int listen_sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_sock < 0) {
        pause_while_active(1000);
        return;
    }
    {
        // Published under the lock so that a stop can shut the socket down to wake a blocked
        // accept.
        const zt::MutexLock lock(listen_mutex_);
        listen_sock_ = listen_sock;
    }
    // Closes the socket and resets listen_sock_ in one locked step, so a stop never shuts down a
    // descriptor number that has already been closed.
    const auto release = [&] {
        const zt::MutexLock lock(listen_mutex_);
        close(listen_sock);
        listen_sock_ = 0;
    };
    setNoDelay(listen_sock);
    const int one = 1;
    // Lets the port be bound again while connections from an earlier socket are still closing.
    setsockopt(listen_sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    bool bound = false;
    // Upwards to the last port and no further: past it a bind to port 0 would take a random one.
    for (; port_ <= kLastPort && IsActive(); ++port_) {
        address.sin_port = htons(static_cast<uint16_t>(port_));
        if (bind(listen_sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            bound = true;
            break;
        }
    }
    // When every port up to 65535 failed, the cursor goes back to the configured port so the next
    // call scans again, e.g. from 5900; during a stop nothing is rewound.
    if (!bound && IsActive()) {
        std::printf("No port from %d to %d could be bound; trying again from %d\n", configured_port_,
                    kLastPort, configured_port_);
        port_ = configured_port_;
    }
    // After a successful bind port_ still names the bound port, so a failed listen is retried on
    // the same port.
    if (!bound || listen(listen_sock, 10) != 0) {
        release();
        pause_while_active(1000);
        return;
    }
    socklen_t length = sizeof(address);
    // Reads back the bound port, which differs from the configured one when lower ports were
    // taken, e.g. 5901 when 5900 was busy.
    getsockname(listen_sock, reinterpret_cast<sockaddr*>(&address), &length);
    const int actual = ntohs(address.sin_port);
    if (actual != configured_port_) {
        std::printf("Listening on port %d instead of the configured port %d\n", actual, configured_port_);
    }
    std::printf("Repeater listening on port %d\n", actual);

    while (IsActive()) {
        sockaddr_in peer{};
        socklen_t peer_length = sizeof(peer);
        const int sock = accept4(listen_sock, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
        if (sock < 0) {
            // A stop's shutdown makes accept fail; the inactive state then ends the loop instead
            // of logging an error.
            if (!IsActive()) break;
            std::printf("Got socket_accept error: %d \n", sock);
            // Out of descriptors and the like: give the system a moment instead of spinning.
            if (errno != EINTR && errno != ECONNABORTED) pause_while_active(100);
            continue;
        }
        std::printf("Got socket_accept: %d \n", sock);
        // A connection accepted while a stop is under way is closed instead of served.
        if (!IsActive()) {
            close(sock);
            break;
        }
        char ip[INET_ADDRSTRLEN] = {};
        // The dotted IPv4 text fits the 16-byte buffer, the same size as tag_vnc_node::ip.
        inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof(ip));
        try {
            // The address text is copied into the lambda because ip is local to this loop pass.
            std::thread([this, sock, text = std::string(ip)] { handle_connection(sock, text); }).detach();
        } catch (const std::system_error&) {
            close(sock);
            pause_while_active(100);
        }
    }
    std::printf("Finished loop: %d\n", 1);
    active_ = false;
    release();
}

// ReadExact returns 1 only when all kBlockSize bytes arrived in time; a timeout, a close or an
// error all lead to serve_viewer. The extra zeroed byte keeps the block terminated for
// ParseDisplay.
void Trpt_mode_agent::handle_connection(int sock, const std::string& ip) {
    setNonBlocking(sock);
    std::printf("Got socket_accept 11: %d \n", sock);
    setNoDelay(sock);
    std::printf("Got socket_accept 22: %d \n", sock);
    char block[kBlockSize + 1] = {};
    if (ReadExact(sock, block, kBlockSize, kServerBlockDelayMs) >= 0) {
        serve_server(sock, ip, block);
    } else {
        serve_viewer(sock, ip);
    }
}

void Trpt_mode_agent::serve_server(int sock, const std::string& ip, const char* block) {
    std::printf("Got Server IP: %s \n", ip.c_str());
    std::printf("Got socket_accept 44: %d \n", sock);
    std::printf("Got socket_accept 66: %d \n", sock);
    const int one = 1;
    // Keepalive probes cover a server that may wait a long time for its viewer.
    setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
    std::string name;
    int32_t number = 0;
    // A server must announce "ID:n"; a block without a colon gives an empty name and is closed as
    // well.
    if (!ParseDisplay(block, name, number) || name != "ID") {
        close(sock);
        return;
    }
    tag_vnc_node tmpl;
    tmpl.id = number;
    tmpl.is_server = true;
    tmpl.sock = sock;
    std::snprintf(tmpl.ip, sizeof(tmpl.ip), "%s", ip.c_str());
    register_and_serve(tmpl, "Server");
}

// refused means the identifier is already in the list, so the list did not take the socket and it
// is closed here; paired turns this thread into the relay, waiting into the waiting thread.
void Trpt_mode_agent::register_and_serve(const tag_vnc_node& tmpl, const char* role) {
    const auto reg = list_.Register(tmpl, this);
    switch (reg.outcome) {
        case Trpt_node_list::Outcome::refused:
            std::printf("%s id %d already registered, connection closed\n", role, static_cast<int>(tmpl.id));
            close(tmpl.sock);
            return;
        case Trpt_node_list::Outcome::paired:
            agent_do_repeater(reg.node);
            return;
        case Trpt_node_list::Outcome::waiting:
            agent_do_repeater_wait(reg.node);
            return;
    }
}

void Trpt_mode_agent::serve_viewer(int sock, const std::string& ip) {
    std::printf("Got socket_accept 33: %d - %s \n", sock, ip.c_str());
    if (WriteExact(sock, kGreeting, kGreetingSize) < 0) {
        close(sock);
        return;
    }
    std::printf("Got socket_accept 44: %d \n", sock);
    std::printf("Got socket_accept 55: %d \n", sock);
    char block[kBlockSize + 1] = {};
    // Anything but a full block within 500 ms closes the viewer.
    if (ReadExact(sock, block, kBlockSize, kViewerBlockDelayMs) != 1) {
        close(sock);
        return;
    }
    std::string name;
    int32_t number = 0;
    if (!ParseDisplay(block, name, number)) {
        close(sock);
        return;
    }

    // "ID:12" registers a viewer that waits for server 12; any other name, such as "host:5901", is
    // treated as a target to connect to.
    if (name == "ID") {
        tag_vnc_node tmpl;
        tmpl.id = number;
        tmpl.is_server = false;
        tmpl.sock = sock;
        // One socket serves as the viewer's input and output; on pairing Register copies the
        // missing side from the partner.
        tmpl.viewer_in = sock;
        tmpl.viewer_out = sock;
        std::snprintf(tmpl.ip, sizeof(tmpl.ip), "%s", ip.c_str());
        register_and_serve(tmpl, "Viewer");
        return;
    }

    // Cut to 16 bits, "host:70000" would reach port 4464 of that host.
    if (number < 0 || number > UINT16_MAX) {
        close(sock);
        return;
    }
    // A viewer whose target cannot be reached is closed.
    const int remote = open_connection(name, static_cast<uint16_t>(number));
    if (remote < 0) {
        close(sock);
        return;
    }
    // This node gets id 0, no partner and no list entry, so the relay skips Wait_handoff, Sweep
    // would skip it and Finish_relay finds no entry pointing at it.
    auto node = std::make_shared<tag_vnc_node>();
    node->id = 0;
    node->viewer_in = sock;
    node->viewer_out = sock;
    node->sock = remote;
    node->owner = this;
    std::snprintf(node->ip, sizeof(node->ip), "%s", ip.c_str());
    agent_do_repeater(node);
}
