// Process signal set-up: a crash log with a backtrace on fatal faults, a stop request on SIGTERM,
// SIGINT and SIGUSR2 (the supervisor's stop), and the signals a server must survive ignored.
#pragma once

void on_crash_signal(int signo);
// Only records the request; the main thread carries the stop out.
void on_terminate_signal(int signo);

// Raises the core-file limit and installs every handler; call once at start.
void install_signal_handlers();
// Blocks until a stop signal has come (also one that came before the call).
void wait_for_stop_signal();
