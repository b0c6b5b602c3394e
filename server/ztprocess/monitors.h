// The program list of config/server.ini: reading it, the configuration watcher, and stopping everything.
#pragma once

#include <string>

inline constexpr const char* server_config_path = "./config/server.ini";

// The daemon's on-started callback: what an earlier ztprocess of this installation left running is
// stopped, then the first program list, then the watcher until it gives up.
void start_monitoring();
// Stops what an earlier ztprocess of this installation started and still runs (it was killed): the
// programs no longer listed, then the listed ones last listed first, so that none runs twice; what
// outlives its wait is killed.
void stop_leftover_programs(const std::string& path);
// Starts, stops or creates monitors after the list in path.
void loadServerConfig(const std::string& path);
// An inotify descriptor watching for path to be written or renamed into place; -1 (told on stderr)
// when no watch could be made.
int open_config_watch(const std::string& path);
// Watches path, starting with the descriptor of open_config_watch (-1: none), and carries out reloads
// and stop requests on the calling thread; returns when the watcher gives up.
void watch_config(const std::string& path, int watch);
void config_watch_thread(const std::string& path, int watch);
void on_config_changed(int sig);
// SIGCHLD: asks the main thread to reap the orphans we inherited.
void on_child_ended(int sig);
// Stops every monitored program, the last started first, each once the one after it has ended (bounded
// by program_stop_wait), and closes the log. Monitors stay in memory until the process ends: their
// threads still refer to them.
void shutdown_monitors();
// The stop requests of SIGUSR2 (run.pid deleted) and SIGINT (run.pid kept); both end the process.
[[noreturn]] void finish_on_sigusr2();
[[noreturn]] void finish_on_sigint();
