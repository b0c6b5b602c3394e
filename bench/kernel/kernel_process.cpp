/*
 * Runs the kernel binary as a child in a temporary directory of its own. The constructor writes
 * the three config files there, then starts the binary in that directory with its stdout and
 * stderr captured to files. wait_started and exit_text read the child's output and status, while
 * rss_kib, cpu_seconds and open_descriptors read /proc for any process id.
 */
#include "kernel_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "wait.h"

namespace kb {

namespace fs = std::filesystem;

KernelProcess::KernelProcess(const KernelSetup& setup) {
    // The server key is in server.ini: readable by the owner only.
    for (const auto& [file, text] :
         {std::pair{"config/ztkernel.ini", "[ztkernel]\nport=" + std::to_string(setup.port) + "\n"},
          std::pair{"config/server.ini", "[worker]\nztkernel=" + std::to_string(setup.workers) +
                                             "\n[security]\nserver_key=" + setup.server_key + "\n"},
          std::pair{"config/mysql.ini", "[mysql]\nrunmode=" + std::to_string(setup.runmode) + "\n"}}) {
        // Every file, not only the one with the key, is left readable and writable by the owner
        // alone.
        fs::permissions(dir_.write(file, text), fs::perms::owner_read | fs::perms::owner_write);
    }
    zt::test::ChildSpec spec;
    spec.argv = {setup.binary};
    spec.dir = dir_.path();
    spec.env = setup.env;
    spec.outFile = "stdout.txt";
    spec.errFile = "stderr.txt";
    spec.dieWithParent = true;
    spec.stopGrace = 2;
    process_ = std::make_unique<zt::test::ChildProcess>(std::move(spec));
}

// process_ is declared after dir_, so it is destroyed first and the child goes before its
// directory does.
KernelProcess::~KernelProcess() = default;

bool KernelProcess::alive() {
    return process_->running();
}

std::string KernelProcess::exit_text() const {
    const auto status = process_->status();
    if (!status) return "running";
    if (WIFSIGNALED(*status)) return "killed by signal " + std::to_string(WTERMSIG(*status));
    return "exited with code " + std::to_string(WEXITSTATUS(*status));
}

std::string KernelProcess::output() const {
    return process_->out() + process_->err();
}

// The wait ends early when the child exits, and the final started() check turns such an exit into
// false; the limit is passed as seconds, so 1500 ms becomes 1.5.
bool KernelProcess::wait_started(std::chrono::milliseconds limit) {
    const auto started = [&] { return process_->out().find("Started on port") != std::string::npos; };
    return zt::test::waitUntil([&] { return started() || !alive(); },
                               std::chrono::duration<double>(limit).count()) &&
           started();
}

long rss_kib(pid_t pid) {
    // std::stol skips the spaces after "VmRSS:" and stops at the unit, so "   1234 kB" gives 1234;
    // a missing line or file gives -1.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The last ')' is used because the process name may itself hold spaces or parentheses; an
    // unreadable file leaves the text empty and returns 0.
    const size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) return 0;
    // After the parenthesised name the state is field 3; utime and stime are fields 14 and 15.
    std::istringstream rest(text.substr(name_end + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i >= 14) ticks += std::stod(field);
    // utime and stime are counted in clock ticks: 250 ticks at 100 per second make 2.5 s.
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int open_descriptors(pid_t pid) {
    std::error_code ec;
    int n = 0;
    // An error opening or reading the fd directory ends the count, so an unreadable directory
    // gives 0.
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++n;
    return n;
}

}  // namespace kb
