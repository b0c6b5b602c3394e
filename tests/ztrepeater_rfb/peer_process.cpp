/*
 * Starts peer programs as process-group children logging to a shared file, waits for their exit
 * codes, and reads a child's output line by line from a pipe or a log file, each wait bounded by a
 * deadline. LineReader creates a pipe, hands its write end to a child through Redirect, and must
 * drop its own copy before reading.
 */
#include "peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "wait.h"

namespace rfb_test {

namespace {

// Clamped to 0 because poll treats a negative timeout as waiting forever.
int remainingMs(std::chrono::steady_clock::time_point end) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

zt::test::ChildSpec peerSpec(const std::vector<std::string>& argv, const Redirect& redirect) {
    zt::test::ChildSpec spec;
    spec.argv = argv;
    // Both streams go to one log, appended, so repeated runs of the same tool keep earlier output.
    spec.outFile = spec.errFile = redirect.log;
    spec.append = true;
    spec.stdoutFd = redirect.stdout_fd;
    spec.passFd = redirect.pass_fd;
    spec.nullStdin = true;
    spec.ownGroup = true;
    spec.stopGrace = 3;
    return spec;
}

}  // namespace

PeerProcess::PeerProcess(const std::vector<std::string>& argv, const Redirect& redirect)
    : child_(peerSpec(argv, redirect)) {}

PeerProcess::~PeerProcess() = default;

std::optional<int> PeerProcess::waitExit(std::chrono::milliseconds limit) {
    const auto status = child_.wait(std::chrono::duration<double>(limit).count());
    if (!status) return std::nullopt;
    return zt::test::ChildProcess::exitCode(*status);
}

bool runToEnd(const std::vector<std::string>& argv, const std::string& log, std::chrono::milliseconds limit) {
    PeerProcess child(argv, Redirect{log});
    return child.started() && child.waitExit(limit) == 0;
}

LineReader::LineReader() {
    int fds[2] = {-1, -1};
    // When pipe2 fails both ends stay -1 and nextLine returns nothing at once.
    if (pipe2(fds, O_CLOEXEC) == 0) {
        read_ = fds[0];
        write_ = fds[1];
    }
}

LineReader::~LineReader() {
    forgetWriteEnd();
    if (read_ >= 0) close(read_);
}

// Without closing this copy, read never sees end of file after the child exits, and nextLine waits
// out its whole limit.
void LineReader::forgetWriteEnd() {
    if (write_ >= 0) close(write_);
    write_ = -1;
}

std::optional<std::string> LineReader::nextLine(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // text_ keeps everything read and consumed_ marks the next unread line; with "a\nb" it
        // returns "a" and leaves "b" until its newline arrives.
        const auto newline = text_.find('\n', consumed_);
        if (newline != std::string::npos) {
            std::string line = text_.substr(consumed_, newline - consumed_);
            consumed_ = newline + 1;
            return line;
        }
        pollfd pfd{read_, POLLIN, 0};
        if (read_ < 0 || poll(&pfd, 1, remainingMs(end)) <= 0) return std::nullopt;
        char chunk[4096];
        const ssize_t n = read(read_, chunk, sizeof(chunk));
        // End of file or an error ends the wait, so a last line without a newline is never
        // returned.
        if (n <= 0) return std::nullopt;
        text_.append(chunk, static_cast<size_t>(n));
    }
}

bool LineReader::waitForLine(const std::string& line, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // Lines that do not match are consumed and lost to later calls.
    while (const auto next = nextLine(std::chrono::milliseconds(remainingMs(end)))) {
        if (*next == line) return true;
    }
    return false;
}

bool waitForLog(const std::string& file, const std::string& text, std::chrono::milliseconds limit) {
    // The whole file is read again on each check.
    return zt::test::waitUntil([&] { return readFile(file).find(text) != std::string::npos; },
                               std::chrono::duration<double>(limit).count());
}

}  // namespace rfb_test
