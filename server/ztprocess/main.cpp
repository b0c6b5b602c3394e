// ztprocess: started once in the installation directory, it becomes a daemon and starts, watches and
// restarts the programs listed in config/server.ini.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ztprocess/fun_monitor.h"
#include "ztprocess/globals.h"
#include "ztprocess/monitors.h"
#include "ztprocess/program_list.h"
#include "ztprocess/sys_app.h"
#include "ztprocess/sys_signals.h"

namespace {

void on_sigusr1(int sig) {
    Tsys_daemon::OnSignal(sig);
}
// A start that comes while the stop runs must see it at once, not once the main thread takes it up;
// nor may a program start meanwhile (the main thread may still be stopping leftovers). Marked in this
// order: a stop seen from outside has already barred the starts.
void on_sigusr2(int) {
    Tfun_monitor::MarkShutdown();
    Tsys_daemon::MarkStopping();
    post_signal_event(Signal_event::stop_remove_pid);
}
void on_sigint(int) {
    Tfun_monitor::MarkShutdown();
    Tsys_daemon::MarkStopping();
    post_signal_event(Signal_event::stop_keep_pid);
}

std::string userName(uid_t uid) {
    if (const passwd* entry = getpwuid(uid)) return entry->pw_name;
    std::string name = "#";
    name += std::to_string(uid);
    return name;
}

// The installation runs as the user who owns config/ (the install gives it to the service user). A
// start by anybody else, root by hand typically, would leave files in that user's folders that the
// suite could no longer write: refused before anything is written.
bool startedAsInstallationUser() {
    std::string config;
    if (!g_sys_path->MakePath(config, "config")) return true;
    struct stat st {};
    if (stat(config.c_str(), &st) != 0 || st.st_uid == geteuid()) return true;
    const std::string dir = config.substr(0, config.size() - std::string("/config").size());
    const std::string user = userName(st.st_uid);
    std::fprintf(stderr,
                 "ztprocess: this installation runs as %s (the owner of %s), not as %s: start it as that "
                 "user, for instance sudo -u %s sh -c 'cd %s && exec ./ztprocess'\n",
                 user.c_str(), config.c_str(), userName(geteuid()).c_str(), user.c_str(), dir.c_str());
    return false;
}

// A start that cannot run says why on standard error, where the operator sees it, and in the log, with
// its own start line before and the closing line after.
int refuseStart(const std::string& why) {
    std::fputs(why.c_str(), stderr);
    std::fflush(stderr);
    g_sys_log->Event(format_text("ztprocess Start PID: %lu \r\n", static_cast<unsigned long>(getpid())));
    g_sys_log->Event(why);
    shutdown_monitors();
    return 1;
}

// A program list that cannot be used leaves a daemon that starts nothing, or one that ends at once
// since there is no file to watch: either way nothing would run after a start that looked right.
// Empty when the list can be used.
std::string unusableProgramList() {
    int err = 0;
    struct stat st {};
    if (stat(server_config_path, &st) != 0) {
        err = errno;
    } else if (!S_ISREG(st.st_mode)) {
        err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    } else if (access(server_config_path, R_OK | W_OK) != 0) {
        err = errno;
    }
    std::string shown;
    if (!g_sys_path->MakePath(shown, "config/server.ini")) shown = "config/server.ini";
    if (err != 0) {
        return format_text("%s cannot be read and written (%s): nothing is started\r\n", shown.c_str(),
                           std::strerror(err));
    }
    // A list without its count, or a count or delay that is no number, would start nothing, start for
    // minutes or restart without a pause.
    const Program_list list = read_program_list(Tsys_ini(server_config_path), shown, Restart_pacing{});
    std::vector<std::string> problems = list.delay_problems;
    if (!list.usable()) problems.push_back(list.list_problem);
    std::string why;
    for (std::size_t i = 0; i < problems.size(); ++i) {
        why += problems[i] + (i + 1 == problems.size() ? ": nothing is started\r\n" : "\r\n");
    }
    return why;
}

void banner(int before, const char* mark, int after) {
    std::printf("ztprocess %s%s%s\r\n", std::string(before, '-').c_str(), mark,
                std::string(after, '-').c_str());
}

}  // namespace

int main(int argc, char** argv) {
    banner(26, "111", 34);
    if (Tsys_app::CheckVersionArg(argc, argv)) return 0;
    g_sys_path = std::make_unique<Tsys_path>();
    banner(22, "222", 38);
    if (!startedAsInstallationUser()) return 1;

    std::string log_path;
    g_sys_path->MakePath(log_path, "ztprocess.log");
    std::printf("%s", log_path.c_str());
    Tsys_path::MakeFileDir(log_path);
    g_sys_log = std::make_unique<Tsys_log>();
    g_sys_log->Open(log_path, false);
    g_sys_log->Write("\r\n-------------333-------------------------------- Running\r\n");

    open_signal_events();
    ignore_signal(SIGPIPE);
    // SIGCHLD keeps its default: each monitor waits for its own program and is told how it ended.
    install_signal_handler(SIGINT, on_sigint);

    g_sys_daemon = std::make_unique<Tsys_daemon>("run.pid", start_monitoring);
    if (const pid_t stopping = g_sys_daemon->StoppingInstance(); stopping != 0) {
        // Refused rather than taken for a running copy: that start would end at once and leave nothing
        // running once the copy is gone.
        return refuseStart(format_text(
            "ztprocess: the copy of this daemon that runs as PID %ld is stopping: nothing is started; "
            "start again once it has ended\r\n",
            static_cast<long>(stopping)));
    }
    if (!g_sys_daemon->CheckInstance()) {
        g_sys_log->Event(format_text("ztprocess Start PID: %lu \r\n", static_cast<unsigned long>(getpid())));
        shutdown_monitors();
        return 0;
    }
    if (const std::string why = unusableProgramList(); !why.empty()) return refuseStart(why);
    std::string log_out;
    if (g_sys_path->MakePath(log_out, "log/ztprocess.out")) g_sys_daemon->SetTerminalOutput(log_out);
    std::string dir;
    g_sys_path->MakePath(dir, "/");
    install_signal_handler(SIGUSR1, on_sigusr1);
    install_signal_handler(SIGUSR2, on_sigusr2);
    // Returns in the daemon only, once monitoring has ended. The start line names the daemon's own pid,
    // so it is written there.
    g_sys_daemon->init_daemon(dir);
    Tsys_daemon::MarkStopping();
    std::printf("\ng_sys_daemon init_daemon \r\n");
    shutdown_monitors();
    g_sys_daemon->EmptyPidFile();
    // Monitor threads may still run; they must not see the objects go.
    std::fflush(stdout);
    _exit(0);
}
