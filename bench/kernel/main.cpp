// ztkernel load generator: starts the real kernel in a temporary installation and a plain epoll
// forwarder as the reference, drives both over loopback, and prints the figures.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include "bench.h"
#include "forwarder.h"
#include "frames.h"

namespace {

using kb::Options;

constexpr const char* kUsage =
    "usage: ztkernel_bench [--connections N] [--workers N] [--servers N] [--pairs N]\n"
    "                      [--sizes B,B] [--groups N,N] [--seconds S] [--presence-batch-ms MS]\n"
    "                      [--links N,N] [--readers N] [--limit S] [--kernel PATH]\n"
    "                      [--only relay|groups|presence]\n";

// Splits on commas and drops empty items, so "64,,1024" gives {64, 1024}; std::stoll throws on an
// item that is not a number.
template <class T>
std::vector<T> list_of(const std::string& text) {
    std::vector<T> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty()) out.push_back(static_cast<T>(std::stoll(item)));
    return out;
}

// Every option takes a value, so an option given last, an unknown option, or an --only other than
// the three phases makes the parse fail.
bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (arg == "--connections")
            o.connections = std::stoi(value);
        else if (arg == "--workers")
            o.workers = std::stoi(value);
        else if (arg == "--servers")
            o.servers = std::stoi(value);
        else if (arg == "--pairs")
            o.pairs = std::stoi(value);
        else if (arg == "--sizes")
            o.sizes = list_of<size_t>(value);
        else if (arg == "--groups")
            o.groups = list_of<int>(value);
        else if (arg == "--links")
            o.links = list_of<int>(value);
        else if (arg == "--seconds")
            o.seconds = std::stod(value);
        else if (arg == "--presence-batch-ms")
            o.presence_batch_ms = std::stoi(value);
        else if (arg == "--readers")
            o.readers = std::stoi(value);
        else if (arg == "--limit")
            o.limit_seconds = std::stoi(value);
        else if (arg == "--kernel")
            o.kernel_binary = value;
        else if (arg == "--only" && (value == "relay" || value == "groups" || value == "presence"))
            o.only = value;
        else
            return false;
    }
    // Connection counts below 1 are dropped before the checks below.
    std::erase_if(o.links, [](int n) { return n < 1; });
    // With no link counts left, or no sizes, the command line is refused; otherwise servers rise
    // to the largest link count, so --links 1,4 with --servers 2 ends with 4.
    if (o.links.empty() || o.sizes.empty()) return false;
    // Every shape's ztlogin connections are logged in at the start.
    o.servers = std::max(o.servers, *std::max_element(o.links.begin(), o.links.end()));
    return true;
}

// The generator holds every connection itself, and the children inherit the raised limit.
rlim_t raise_descriptor_limit() {
    // The soft limit is raised to the hard one and then read back, so the value returned is the
    // limit in effect even when setrlimit refused the change.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::getrlimit(RLIMIT_NOFILE, &files);
    return files.rlim_cur;
}

int listen_loopback(int& port) {
    // Port 0 lets the system choose the port, which boundPort then reads back; the socket is made
    // non-blocking for the forwarder's epoll threads.
    const int fd = zt::test::listenLoopback(0, 4096);
    if (fd < 0) return -1;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    port = zt::test::boundPort(fd);
    return fd;
}

// Started before any thread of the generator, so the fork copies a single-threaded process.
pid_t start_forwarder(int listen_fd, int threads) {
    const pid_t pid = ::fork();
    // run_forwarder never returns, so only the parent goes past this block, closing its copy of
    // the listening socket; PR_SET_PDEATHSIG kills the child if the generator dies.
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        kb::run_forwarder(listen_fd, threads);
    }
    ::close(listen_fd);
    return pid;
}

// The wait reaps the killed child, so no zombie stays behind.
void stop_child(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (!parse(argc, argv, opt)) {
        std::cerr << kUsage;
        return 2;
    }
    // By default the kernel binary is taken from the directory of the generator's own executable.
    if (opt.kernel_binary.empty())
        opt.kernel_binary =
            (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ztkernel").string();
    // Checked before the forwarder or the kernel is started, so a mismatch exits with 1 and leaves
    // nothing to stop.
    if (!kb::offsets_hold()) {
        std::cerr << "the field offsets of the generator disagree with the protocol library" << std::endl;
        return 1;
    }
    const rlim_t files = raise_descriptor_limit();
    // Two descriptors are kept back for each pair and for each ztlogin connection, plus 100 spare:
    // a limit of 65536 with 1000 pairs and 4 servers leaves 65536 - 2000 - 8 - 100 = 63428
    // connections.
    const int room = static_cast<int>(files) - 2 * opt.pairs - 2 * opt.servers - 100;
    if (opt.connections > room) {
        std::cerr << "descriptor limit " << files << ": connections lowered to " << room << std::endl;
        opt.connections = room;
    }
    // Each pair takes two connections, so there are never more pairs than half the connections.
    opt.pairs = std::min(opt.pairs, opt.connections / 2);

    int forwarder_port = 0;
    const int listen_fd = listen_loopback(forwarder_port);
    if (listen_fd < 0) return 1;
    const pid_t forwarder = start_forwarder(listen_fd, opt.workers);

    kb::KernelSetup setup;
    setup.binary = opt.kernel_binary;
    setup.port = kb::freePort();
    setup.workers = opt.workers;
    setup.server_key = kb::kServerKey;
    // Nothing of a run of seconds may be swept as idle or counted inactive.
    setup.env = {{"ZTKERNEL_ACTIVE_WINDOW_MS", "3600000"},
                 {"ZTKERNEL_IDLE_LIMIT_MS", "3600000"},
                 {"ZTKERNEL_IDLE_SWEEP_MS", "3600000"}};
    if (opt.presence_batch_ms > 0)
        setup.env["ZTKERNEL_PRESENCE_BATCH_MS"] = std::to_string(opt.presence_batch_ms);
    kb::KernelProcess kernel(setup);
    // If the kernel does not report that it started within 15 s, its status and output are printed
    // and the forwarder, already running, is killed.
    if (!kernel.wait_started(std::chrono::seconds(15))) {
        std::cerr << "ztkernel did not start (" << kernel.exit_text() << "):\n"
                  << kernel.output() << std::endl;
        stop_child(forwarder);
        return 1;
    }

    // A run that hangs is ended whole rather than left holding ports and processes.
    const pid_t kernel_pid = kernel.pid();
    // The thread is detached and, after killing both children itself, ends the process with
    // std::_Exit(3), which runs no destructors.
    std::thread([limit = opt.limit_seconds, forwarder, kernel_pid] {
        std::this_thread::sleep_for(std::chrono::seconds(limit));
        std::fprintf(stderr, "time limit of %d s reached; stopping\n", limit);
        ::kill(kernel_pid, SIGKILL);
        ::kill(forwarder, SIGKILL);
        std::_Exit(3);
    }).detach();

    std::printf(
        "ztkernel load generator: %d connections, %d kernel workers, %d ztlogin connections, %u CPUs "
        "(shared), loopback\n",
        opt.connections, opt.workers, opt.servers, std::thread::hardware_concurrency());
    std::printf("descriptor limit %llu for the generator and the kernel (inherited)\n",
                static_cast<unsigned long long>(files));
    std::fflush(stdout);

    int code = 0;
    {
        // The Bench lives only in this block, so it is destroyed before the forwarder is killed
        // below.
        kb::Bench bench(opt, kernel, setup.port, forwarder_port, forwarder);
        kb::phase_connections(bench);
        std::fflush(stdout);
        const bool all = opt.only.empty();
        // Office mode announces the log-ins in one batch to every user; a single phase run
        // right after them waits for it, so that it measures its own load alone.
        if (opt.only == "relay" || opt.only == "groups") {
            // Without a batch option 4000 ms is assumed: the first broadcast is awaited for up to
            // batch + 2000 ms, then until the broadcast count holds still for 300 ms, at most 20
            // s.
            const int batch_ms = opt.presence_batch_ms > 0 ? opt.presence_batch_ms : 4000;
            kb::wait_for([&] { return bench.collector.broadcast_frames() > 0; },
                         std::chrono::milliseconds(batch_ms + 2000));
            kb::wait_quiet([&] { return bench.collector.broadcast_frames(); }, std::chrono::milliseconds(300),
                           std::chrono::seconds(20));
        }
        // Heartbeats are measured only in a full run, never with --only.
        if (all) kb::phase_heartbeats(bench);
        std::fflush(stdout);
        if (all || opt.only == "relay") kb::phase_relay(bench);
        std::fflush(stdout);
        if (all || opt.only == "groups") kb::phase_groups(bench);
        std::fflush(stdout);
        if (all || opt.only == "presence") kb::phase_presence(bench);

        std::printf("\n[faults]\n");
        // A kernel that ended is reported by its status, its output is printed, and the exit code
        // becomes 1.
        const bool alive = kernel.alive();
        std::printf("  ztkernel                 %s\n", alive ? "running" : kernel.exit_text().c_str());
        std::printf(
            "  connections closed by the kernel: %llu user, %llu ztlogin; bad frames %llu; "
            "undelivered notices %llu\n",
            static_cast<unsigned long long>(bench.collector.closed_users),
            static_cast<unsigned long long>(bench.collector.closed_servers),
            static_cast<unsigned long long>(bench.collector.bad_frames),
            static_cast<unsigned long long>(bench.collector.offline_notices));
        if (!alive) {
            std::printf("%s\n", kernel.output().c_str());
            code = 1;
        }
    }
    stop_child(forwarder);
    return code;
}
