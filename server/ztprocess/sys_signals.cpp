#include "ztprocess/sys_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {
int g_event_pipe[2] = {-1, -1};
}

bool open_signal_events() {
    if (g_event_pipe[0] >= 0) return true;
    if (pipe2(g_event_pipe, O_CLOEXEC) != 0) return false;
    // A full pipe must never block a handler; a lost duplicate record changes nothing.
    fcntl(g_event_pipe[1], F_SETFL, fcntl(g_event_pipe[1], F_GETFL) | O_NONBLOCK);
    return true;
}

void post_signal_event(Signal_event event) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(event);
    if (g_event_pipe[1] >= 0) {
        [[maybe_unused]] const ssize_t n = write(g_event_pipe[1], &byte, 1);
    }
    errno = saved;
}

Signal_event wait_signal_event() {
    for (;;) {
        // The wait is a poll, which a handler always interrupts, and the read only takes what is
        // there: a read blocked under SA_RESTART is resumed behind the handler's back, so a sanitizer
        // that runs handlers only at its next hook would never run this one.
        pollfd ready{g_event_pipe[0], POLLIN, 0};
        const int polled = poll(&ready, 1, -1);
        if (polled < 0 && errno == EINTR) continue;
        if (polled < 0) return Signal_event::watcher_ended;
        unsigned char byte = 0;
        const ssize_t n = read(g_event_pipe[0], &byte, 1);
        if (n == 1) return static_cast<Signal_event>(byte);
        if (n < 0 && errno == EINTR) continue;
        // The channel is gone; nothing can be asked of us any more.
        return Signal_event::watcher_ended;
    }
}

void install_signal_handler(int sig, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(sig, &action, nullptr);
}

void ignore_signal(int sig) {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}
