#include "ztprocess/monitors.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "ztprocess/fun_monitor.h"
#include "ztprocess/globals.h"
#include "ztprocess/sys_ini.h"
#include "ztprocess/sys_signals.h"

std::unique_ptr<Tsys_path> g_sys_path;
std::unique_ptr<Tsys_log> g_sys_log;
std::unique_ptr<Tsys_daemon> g_sys_daemon;

namespace {

// How long a leftover killed with SIGKILL is given to be gone before the programs start.
constexpr std::chrono::seconds kKilledEndWait{2};

zt::Mutex g_list_mutex;
std::vector<std::unique_ptr<Tfun_monitor>> g_monitors GUARDED_BY(g_list_mutex);

Tfun_monitor* findMonitor(const std::string& name) REQUIRES(g_list_mutex) {
    for (const auto& monitor : g_monitors) {
        if (monitor->name() == name) return monitor.get();
    }
    return nullptr;
}

void say(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

void setNotify(const std::string& name, bool on) {
    if (g_sys_path) set_notify_flag(*g_sys_path, name, on);
}

// The program's exepath as the list gives it (empty: the installation's program of that name).
std::string exepathOf(const Tsys_ini& ini, const std::string& name) {
    std::string exepath;
    ini.GetString(name, "exepath", exepath, 512);
    if (exepath.empty() && g_sys_path) g_sys_path->MakePath(exepath, name);
    return exepath;
}

// The programs the list names, in list order.
std::vector<std::string> listedNames(const Tsys_ini& ini) {
    std::vector<std::string> names;
    const int count = ini.GetInt("ztprocess", "linux", 0);
    for (int i = 1; i <= count; ++i) {
        std::string name;
        ini.GetString("ztprocess", format_text("svr%d", i), name, 128);
        if (!name.empty()) names.push_back(name);
    }
    return names;
}

void applyProgram(const Tsys_ini& ini, const std::string& name) REQUIRES(g_list_mutex) {
    std::string state;
    std::string protect;
    const std::string exepath = exepathOf(ini, name);
    ini.GetString(name, "state", state, 512);
    ini.GetString(name, "protect", protect, 128);
    if (!Tsys_path::FileExists(exepath)) return;
    if (access(exepath.c_str(), X_OK) != 0) {
        const int err = errno;
        if (g_sys_log) {
            g_sys_log->Event(format_text("access(X_OK) .errno:%d error:%s (%s)\n", err, std::strerror(err),
                                         exepath.c_str()));
        }
        return;
    }
    Tfun_monitor* monitor = findMonitor(name);
    if (monitor != nullptr) {
        monitor->SetState(state);
        if (state == "stop") {
            say(format_text("monitor %s stopped.\r\n", name.c_str()));
            monitor->StopProcess();
            setNotify(name, false);
        } else if (state == "run") {
            say(format_text("monitor %s Start 11.\r\n", name.c_str()));
            // A monitor that gave up starts its program anew once the list asks for it again.
            if (monitor->pid() == 0 || monitor->Revive()) {
                monitor->Start();
                say(format_text("monitor %s Start 22.\r\n", name.c_str()));
            }
            setNotify(name, true);
        }
        return;
    }
    if (state == "stop") {
        setNotify(name, false);
    } else if (state == "run") {
        g_monitors.push_back(std::make_unique<Tfun_monitor>(exepath, name, state, protect));
        g_monitors.back()->Start();
        setNotify(name, true);
    }
}

}  // namespace

void loadServerConfig(const std::string& path) {
    say(format_text("loadServerConfig : %s\r\n", path.c_str()));
    const Tsys_ini ini(path);
    if (ini.access_error() != 0 && g_sys_log) {
        // Otherwise nothing would tell why no program starts.
        const std::string relative = path.starts_with("./") ? path.substr(2) : path;
        std::string shown;
        if (!g_sys_path || !g_sys_path->MakePath(shown, relative)) shown = relative;
        g_sys_log->Event(format_text("%s cannot be read and written (%s): no program is listed\r\n",
                                     shown.c_str(), std::strerror(ini.access_error())));
    }
    Restart_pacing pacing;
    pacing.initial = std::chrono::milliseconds(
        ini.GetInt("ztprocess", "restart_delay_ms", static_cast<int>(pacing.initial.count())));
    pacing.max = std::chrono::milliseconds(
        ini.GetInt("ztprocess", "restart_delay_max_ms", static_cast<int>(pacing.max.count())));
    Tfun_monitor::SetPacing(pacing);
    const zt::MutexLock lock(g_list_mutex);
    for (const std::string& name : listedNames(ini)) applyProgram(ini, name);
}

void stop_leftover_programs(const std::string& path) {
    const Tsys_ini ini(path);
    const std::vector<std::string> names = listedNames(ini);
    // Last listed first, as at a stop: ztlogin drains into a kernel that still runs.
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        const std::optional<Program_group> group = read_group_record(*name);
        if (!group) continue;
        const std::vector<Program_process> found = group_processes(*group);
        if (found.empty()) {
            remove_group_record(*name);
            continue;
        }
        if (g_sys_log) {
            g_sys_log->Event(format_text("stopping %s left running by an earlier ztprocess: PID %s\r\n",
                                         name->c_str(), pid_list(found).c_str()));
        }
        signal_group(*group, SIGUSR2);
        if (!wait_group_ended(*group, std::chrono::steady_clock::now() + program_stop_wait)) {
            // Starting beside it would make two of the program.
            if (g_sys_log) {
                g_sys_log->Event(format_text("%s did not end on SIGUSR2 within %lld s: killed PID %s\r\n",
                                             name->c_str(), static_cast<long long>(program_stop_wait.count()),
                                             pid_list(group_processes(*group)).c_str()));
            }
            signal_group(*group, SIGKILL);
            wait_group_ended(*group, std::chrono::steady_clock::now() + kKilledEndWait);
        }
        remove_group_record(*name);
    }
}

void start_monitoring() {
    stop_leftover_programs(server_config_path);
    loadServerConfig(server_config_path);
    watch_config(server_config_path);
}

void on_config_changed(int sig) {
    if (sig == SIGUSR1) post_signal_event(Signal_event::reload);
}

void watch_config(const std::string& path) {
    install_signal_handler(SIGUSR1, on_config_changed);
    std::thread watcher(config_watch_thread, path);
    for (;;) {
        switch (wait_signal_event()) {
            case Signal_event::reload:
                loadServerConfig(server_config_path);
                break;
            case Signal_event::stop_remove_pid:
                finish_on_sigusr2();
            case Signal_event::stop_keep_pid:
                finish_on_sigint();
            case Signal_event::watcher_ended:
                watcher.join();
                return;
        }
    }
}

namespace {

bool isConfigEvent(const inotify_event& event, const std::string& file_name) {
    return (event.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) != 0 && event.len > 0 && file_name == event.name;
}

// Waits on one watch of the file's directory; false when the watch itself went away.
bool watchOnce(int fd, const std::string& file_name) {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bool changed = false;
        bool gone = false;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (isConfigEvent(*event, file_name)) changed = true;
            if ((event->mask & IN_IGNORED) != 0) gone = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        if (changed) raise(SIGUSR1);
        if (gone) return false;
    }
}

}  // namespace

void config_watch_thread(const std::string& path) {
    // The directory is watched, not the file: an editor that writes a new file and renames it over the
    // old one leaves a watch on the file behind. A change counts once its writer has closed the file or
    // renamed it into place, so a reload never reads a half-written list.
    std::string dir = ".";
    Tsys_path::GetDir(path, dir, false);
    const std::string file_name =
        path.substr(static_cast<std::size_t>(Tsys_path::LastIndexOf(path, "/") + 1));
    for (;;) {
        const int fd = inotify_init1(IN_CLOEXEC);
        if (fd < 0) {
            std::perror("inotify_init");
            break;
        }
        if (!Tsys_path::PathExists(path)) {
            errno = ENOENT;
            std::perror("inotify_add_watch");
            close(fd);
            break;
        }
        if (inotify_add_watch(fd, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
            std::perror("inotify_add_watch");
            close(fd);
            break;
        }
        watchOnce(fd, file_name);
        close(fd);
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    post_signal_event(Signal_event::watcher_ended);
}

void shutdown_monitors() {
    Tfun_monitor::BeginShutdown();
    // Monitors are never removed before the process ends, so the pointers outlast the waits below.
    std::vector<const Tfun_monitor*> monitors;
    {
        const zt::MutexLock lock(g_list_mutex);
        for (const auto& monitor : g_monitors) monitors.push_back(monitor.get());
    }
    // The reverse of the start order, each once the one started after it has ended: ztlogin drains
    // into a kernel that still runs.
    for (auto monitor = monitors.rbegin(); monitor != monitors.rend(); ++monitor) {
        const Program_group group = (*monitor)->StopProcess();
        if (wait_group_ended(group, std::chrono::steady_clock::now() + program_stop_wait)) {
            remove_group_record((*monitor)->name());
            continue;
        }
        if (g_sys_log) {
            g_sys_log->Event(format_text("%s did not end within %lld s of SIGUSR2\r\n",
                                         (*monitor)->name().c_str(),
                                         static_cast<long long>(program_stop_wait.count())));
        }
    }
    if (g_sys_log) g_sys_log->Close();
}

void finish_on_sigusr2() {
    shutdown_monitors();
    // The service user cannot delete run.pid in a folder of root's: emptied, it names no process.
    if (g_sys_daemon) g_sys_daemon->EmptyPidFile();
    std::string path = "run.pid";
    if (g_sys_daemon) path = g_sys_daemon->pid_file();
    if (g_sys_path) g_sys_path->MakePath(path, path);
    Tsys_daemon::RemovePidFile(SIGUSR2, path);
}

void finish_on_sigint() {
    shutdown_monitors();
    if (g_sys_daemon) g_sys_daemon->EmptyPidFile();
    std::fflush(stdout);
    _exit(0);
}
