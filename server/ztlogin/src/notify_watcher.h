// The notify directory: a tool outside the system drops INI files there to announce new users and
// departments; each new .ini file becomes a notification for the kernel and is then removed.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "common/mutex.h"
#include "ztlogin/src/watcher/FileWatch.h"

class Ttcp_client;

// Reads one notify file, sends its notification through client and removes the file.
void handleNewIniFile(const std::string& path, Ttcp_client& client);
// The same through g_tcp_client.
void handleNewIniFile(const std::string& path);

// Watches one directory for new .ini files on the watch kit's callback thread, and reads those that
// were dropped there while nothing watched (ztlogin stopped or restarting) once the watch is up.
class Tnotify_watcher {
  public:
    // Throws std::system_error when the directory cannot be watched.
    Tnotify_watcher(const std::string& directory, Ttcp_client& client);

  private:
    // Handles the file once, whichever of the start's reading and the watch reports it first.
    void handle(const std::string& name);

    const std::string directory;
    Ttcp_client& client;
    zt::Mutex mutex_;
    std::set<std::string> in_hand GUARDED_BY(mutex_);
    // Last, so that its threads end before what they use goes.
    std::unique_ptr<filewatch::FileWatch> watch;
};

// Starts the process's one watcher on directory (a second call does nothing). A failure to watch
// is reported on standard error; the server runs on without the watcher.
void setupFileWatcher(const std::string& directory);
