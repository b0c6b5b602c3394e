// Signals are only recorded by their handlers; a normal thread picks the records up and does the work.
#pragma once

enum class Signal_event : unsigned char {
    reload = 1,       // the program list is to be read again
    stop_remove_pid,  // SIGUSR2: stop every program, delete run.pid, exit
    stop_keep_pid,    // SIGINT: stop every program, exit
    watcher_ended,    // the configuration watcher gave up
    child_ended,      // SIGCHLD: an orphan this process inherited may wait to be reaped
};

// Creates the record channel; call once before any handler is installed.
bool open_signal_events();
// Async-signal-safe.
void post_signal_event(Signal_event event);
// Blocks until an event is recorded.
Signal_event wait_signal_event();

// Installs handler for sig with SA_RESTART, so that blocking calls of other threads go on.
void install_signal_handler(int sig, void (*handler)(int));
void ignore_signal(int sig);
