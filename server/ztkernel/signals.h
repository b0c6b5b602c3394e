// Process signal set-up: a crash log with a backtrace on fatal faults, an immediate clean exit on
// SIGTERM and SIGINT, and the signals a server must survive ignored.
#pragma once

void on_crash_signal(int signo);
void on_terminate_signal(int signo);

// Raises the core-file limit and installs every handler; call once at start.
void install_signal_handlers();
