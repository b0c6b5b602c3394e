#include "ztkernel/signals.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace {

constexpr int kMaxFrames = 50;
// The stop signal's self-pipe: the handler writes a byte, the main thread waits for it.
int g_stop_pipe[2] = {-1, -1};

void write_text(int fd, const char* text) {
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(fd, text, left);
        if (n <= 0) return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

// Decimal text without the C library's formatting, which is not safe inside a signal handler.
void write_number(int fd, int value) {
    char digits[16];
    int pos = sizeof(digits);
    digits[--pos] = '\0';
    const bool negative = value < 0;
    unsigned magnitude = negative ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
        digits[--pos] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0 && pos > 1);
    if (negative) digits[--pos] = '-';
    write_text(fd, digits + pos);
}

void install(int signo, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(signo, &action, nullptr);
}

}  // namespace

void on_crash_signal(int signo) {
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    const int fd = ::open("crash.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        write_text(fd, "Signal ");
        write_number(fd, signo);
        write_text(fd, ", core dump will follow\n");
        ::backtrace_symbols_fd(frames, count, fd);
        ::close(fd);
    }
    install(signo, SIG_DFL);
    ::raise(signo);
}

void on_terminate_signal(int) {
    const int saved = errno;
    if (g_stop_pipe[1] < 0) ::_exit(0);
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_stop_pipe[1], &byte, 1);
    errno = saved;
}

void wait_for_stop_signal() {
    char byte = 0;
    for (;;) {
        const ssize_t n = ::read(g_stop_pipe[0], &byte, 1);
        if (n == 1 || (n < 0 && errno != EINTR)) return;
    }
}

void install_signal_handlers() {
    const struct rlimit unlimited { RLIM_INFINITY, RLIM_INFINITY };
    ::setrlimit(RLIMIT_CORE, &unlimited);

    // backtrace loads its unwinder on first use; doing that here keeps the handler free of allocation.
    void* primer[1];
    ::backtrace(primer, 1);

    for (const int signo : {SIGSEGV, SIGABRT, SIGFPE}) install(signo, on_crash_signal);
    if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        // Only the writing end may never block; the main thread waits on the reading end.
        ::fcntl(g_stop_pipe[0], F_SETFL, ::fcntl(g_stop_pipe[0], F_GETFL) & ~O_NONBLOCK);
    } else {
        g_stop_pipe[0] = g_stop_pipe[1] = -1;
    }
    for (const int signo : {SIGTERM, SIGINT, SIGUSR2}) install(signo, on_terminate_signal);
    for (const int signo : {SIGHUP, SIGQUIT, SIGPIPE}) install(signo, SIG_IGN);
}
