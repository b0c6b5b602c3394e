#include "ztprocess/monitors.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "ztprocess/fun_monitor.h"
#include "ztprocess/globals.h"
#include "ztprocess/program_list.h"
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

// The file as messages name it: the full path where the working directory is known.
std::string shownPath(const std::string& path) {
    const std::string relative = path.starts_with("./") ? path.substr(2) : path;
    std::string shown;
    if (!g_sys_path || !g_sys_path->MakePath(shown, relative)) shown = relative;
    return shown;
}

// The programs the list names, in list order.
std::vector<std::string> listedNames(const Tsys_ini& ini) {
    return read_program_list(ini, "", Restart_pacing{}).names;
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
    const std::string shown = shownPath(path);
    if (ini.access_error() != 0) {
        // Otherwise nothing would tell why no program starts.
        if (g_sys_log) {
            g_sys_log->Event(format_text("%s cannot be read and written (%s): no program is listed\r\n",
                                         shown.c_str(), std::strerror(ini.access_error())));
        }
        return;
    }
    const Program_list list = read_program_list(ini, shown, Tfun_monitor::Pacing());
    if (g_sys_log) {
        // The start refuses all of these; here the file was rewritten while the suite runs.
        for (const std::string& problem : list.delay_problems) {
            g_sys_log->Event(problem + ": the delay in use is kept\r\n");
        }
        if (!list.usable()) {
            g_sys_log->Event(list.list_problem + ": the programs are left as they are\r\n");
        } else if (list.names.empty()) {
            g_sys_log->Event(
                format_text("%s lists no program: nothing is started until one is added\r\n", shown.c_str()));
        }
    }
    Tfun_monitor::SetPacing(list.pacing);
    const zt::MutexLock lock(g_list_mutex);
    for (const std::string& name : list.names) applyProgram(ini, name);
}

namespace {

// How often a stop looks again whether what it waits for has ended; each look reads the environment
// of every process of the service user.
constexpr std::chrono::milliseconds kStopPoll{50};

bool waitUntilNone(const std::function<std::vector<Program_process>()>& live,
                   std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (live().empty()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kStopPoll);
    }
}

void addOnce(std::vector<Program_process>& to, const Program_process& process) {
    for (const Program_process& known : to) {
        if (known.pid == process.pid) return;
    }
    to.push_back(process);
}

// Sends sig to each process; a process that could not be signalled (not one that has ended) is logged
// with the reason. Those it was sent to.
std::vector<Program_process> signalEach(const std::string& name,
                                        const std::vector<Program_process>& processes, int sig) {
    std::vector<Program_process> sent;
    std::string failed;
    for (const Program_process& process : processes) {
        const int err = signal_process(process, sig);
        if (err == 0) {
            sent.push_back(process);
        } else if (err != ESRCH) {
            failed += format_text(" %ld (%s)", static_cast<long>(process.pid), std::strerror(err));
        }
    }
    if (!failed.empty() && g_sys_log) {
        const char* abbrev = sigabbrev_np(sig);
        g_sys_log->Event(format_text("%s: SIG%s could not be sent to PID%s\r\n", name.c_str(),
                                     abbrev != nullptr ? abbrev : "?", failed.c_str()));
    }
    return sent;
}

// The records in notify/, by the program each names.
std::vector<std::pair<std::string, Program_group>> groupRecords() {
    std::vector<std::pair<std::string, Program_group>> records;
    std::string dir;
    if (!g_sys_path || !g_sys_path->MakePath(dir, "notify")) return records;
    DIR* notify = opendir(dir.c_str());
    if (notify == nullptr) return records;
    while (const dirent* entry = readdir(notify)) {
        const std::string file = entry->d_name;
        if (file.size() <= 4 || !file.ends_with(".pid")) continue;
        const std::string name = file.substr(0, file.size() - 4);
        if (const auto group = read_group_record(name)) records.emplace_back(name, *group);
    }
    closedir(notify);
    return records;
}

// What earlier runs of ztprocess of this installation left running, by program: whatever carries the
// installation's identity, and the members of a recorded group whose leader still runs and carries
// it (a member may keep its environment from being read). A group number alone names nothing: a copy
// of the installation holds the records of the original, and a number outlives its group.
std::map<std::string, std::vector<Program_process>> leftovers() {
    const Start_identity mine = Tfun_monitor::Identity();
    std::map<std::string, std::vector<Program_process>> found;
    for (const Started_process& process : installation_processes(mine.installation)) {
        if (process.identity.run != mine.run) addOnce(found[process.identity.program], process.process);
    }
    for (const auto& [name, group] : groupRecords()) {
        const Program_process leader{group.pgid, group.start_time};
        if (!process_live(leader)) continue;
        const auto identity = process_identity(group.pgid);
        if (!identity || identity->installation != mine.installation || identity->run == mine.run) continue;
        auto& of_program = found[identity->program];
        for (const Program_process& member : group_processes(group)) addOnce(of_program, member);
    }
    for (auto it = found.begin(); it != found.end();)
        it = it->second.empty() ? found.erase(it) : std::next(it);
    return found;
}

std::vector<Program_process> leftoversOf(const std::string& name) {
    auto all = leftovers();
    const auto it = all.find(name);
    return it == all.end() ? std::vector<Program_process>{} : std::move(it->second);
}

void stopLeftover(const std::string& name, const std::vector<Program_process>& found) {
    if (g_sys_log) {
        g_sys_log->Event(format_text("stopping %s left running by an earlier ztprocess: PID %s\r\n",
                                     name.c_str(), pid_list(found).c_str()));
    }
    // Nothing that could not be asked to stop will stop: no wait for it.
    if (signalEach(name, found, SIGUSR2).empty()) return;
    // What it starts meanwhile is of it too: the wait is over once nothing of the program runs.
    if (waitUntilNone([&] { return leftoversOf(name); },
                      std::chrono::steady_clock::now() + program_stop_wait))
        return;
    // Starting beside it would make two of the program.
    const std::vector<Program_process> killed = signalEach(name, leftoversOf(name), SIGKILL);
    if (!killed.empty() && g_sys_log) {
        g_sys_log->Event(format_text("%s did not end on SIGUSR2 within %lld s: killed PID %s\r\n",
                                     name.c_str(), static_cast<long long>(program_stop_wait.count()),
                                     pid_list(killed).c_str()));
    }
    waitUntilNone([&] { return leftoversOf(name); }, std::chrono::steady_clock::now() + kKilledEndWait);
}

}  // namespace

void stop_leftover_programs(const std::string& path) {
    const Tsys_ini ini(path);
    const std::vector<std::string> names = listedNames(ini);
    const auto found = leftovers();
    // Programs no longer listed first; then the listed ones, last listed first, as at a stop: ztlogin
    // drains into a kernel that still runs.
    std::vector<std::string> order;
    for (const auto& [name, processes] : found) {
        if (std::find(names.begin(), names.end(), name) == names.end()) order.push_back(name);
    }
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        if (found.count(*name) != 0 && std::find(order.begin(), order.end(), *name) == order.end())
            order.push_back(*name);
    }
    for (const std::string& name : order) stopLeftover(name, found.at(name));
    // Each start writes its own record; these name only what has ended or was not ours.
    for (const auto& [name, group] : groupRecords()) remove_group_record(name);
    for (const std::string& name : names) remove_group_record(name);
}

void start_monitoring() {
    // What the programs leave behind when they end comes back to us, not to init: a stop finds it
    // among our children, and it is reaped here.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::vector<char> cwd(4096);
    const std::string installation = getcwd(cwd.data(), cwd.size()) != nullptr ? cwd.data() : "";
    Tfun_monitor::SetIdentity(installation, run_of(getpid()));
    install_signal_handler(SIGCHLD, on_child_ended);
    stop_leftover_programs(server_config_path);
    // Watched before the programs start: a list written as soon as they run is not missed.
    const int watch = open_config_watch(server_config_path);
    // A stop that came meanwhile waits for the loop below; the programs would only be started to be
    // stopped again.
    if (!Tfun_monitor::ShutdownBegun()) loadServerConfig(server_config_path);
    watch_config(server_config_path, watch);
}

namespace {
std::atomic<bool> g_reap_posted{false};
}

void on_child_ended(int) {
    // One record at a time: a program that keeps ending must not fill the channel the stop requests
    // go through.
    if (!g_reap_posted.exchange(true)) post_signal_event(Signal_event::child_ended);
}

void on_config_changed(int sig) {
    if (sig == SIGUSR1) post_signal_event(Signal_event::reload);
}

void watch_config(const std::string& path, int watch) {
    install_signal_handler(SIGUSR1, on_config_changed);
    std::thread watcher(config_watch_thread, path, watch);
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
            case Signal_event::child_ended:
                g_reap_posted.store(false);
                reap_orphans();
                break;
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

int open_config_watch(const std::string& path) {
    // The directory is watched, not the file: an editor that writes a new file and renames it over the
    // old one leaves a watch on the file behind. A change counts once its writer has closed the file or
    // renamed it into place, so a reload never reads a half-written list.
    std::string dir = ".";
    Tsys_path::GetDir(path, dir, false);
    const int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0) {
        std::perror("inotify_init");
        return -1;
    }
    if (!Tsys_path::PathExists(path)) {
        errno = ENOENT;
        std::perror("inotify_add_watch");
        close(fd);
        return -1;
    }
    if (inotify_add_watch(fd, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
        std::perror("inotify_add_watch");
        close(fd);
        return -1;
    }
    return fd;
}

void config_watch_thread(const std::string& path, int watch) {
    const std::string file_name =
        path.substr(static_cast<std::size_t>(Tsys_path::LastIndexOf(path, "/") + 1));
    for (int fd = watch; fd >= 0;) {
        watchOnce(fd, file_name);
        close(fd);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        fd = open_config_watch(path);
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
    std::vector<std::string> not_ended;
    for (auto monitor = monitors.rbegin(); monitor != monitors.rend(); ++monitor) {
        (*monitor)->StopProcess();
        if (waitUntilNone([&] { return (*monitor)->Processes(); },
                          std::chrono::steady_clock::now() + program_stop_wait)) {
            remove_group_record((*monitor)->name());
            continue;
        }
        not_ended.push_back((*monitor)->name());
        if (g_sys_log) {
            g_sys_log->Event(format_text("%s did not end within %lld s of SIGUSR2\r\n",
                                         (*monitor)->name().c_str(),
                                         static_cast<long long>(program_stop_wait.count())));
        }
    }
    // What programs left behind that is of no program any more: it carries no identity, or it came up
    // once its program's wait was over.
    const auto rest = [&] {
        std::vector<Program_process> out = orphan_processes();
        const Start_identity mine = Tfun_monitor::Identity();
        for (const Started_process& found : installation_processes(mine.installation)) {
            if (found.identity.run == mine.run &&
                std::find(not_ended.begin(), not_ended.end(), found.identity.program) == not_ended.end())
                addOnce(out, found.process);
        }
        return out;
    };
    if (const std::vector<Program_process> left = rest(); !left.empty()) {
        signalEach("left behind by the programs", left, SIGUSR2);
        if (!waitUntilNone(rest, std::chrono::steady_clock::now() + program_stop_wait) && g_sys_log) {
            g_sys_log->Event(
                format_text("PID %s, left behind by the programs, did not end within %lld s of "
                            "SIGUSR2\r\n",
                            pid_list(rest()).c_str(), static_cast<long long>(program_stop_wait.count())));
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
