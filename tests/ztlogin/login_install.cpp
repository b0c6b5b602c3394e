/*
 * Builds a throwaway ztlogin installation in a temporary directory and runs it as a child process
 * for tests. The constructor places the binary and picks the HTTP port, which writeStandardConfig
 * then writes into the INI files alongside the database and push ports. start launches the program
 * with its output captured in files in that directory. Waiting, stopping and reading output each
 * depend on start having run first.
 */
#include "login_install.h"

#include <csignal>
#include <filesystem>

#include "net.h"
#include "test_env.h"

namespace fs = std::filesystem;

namespace zt::test {

// A hard link is tried first, and a full copy is made if linking fails. The port is picked here so
// that configuration written later can name it.
LoginInstall::LoginInstall() {
    fs::create_directories(dir_ / "config");
    // A copy, not a symbolic link: the program finds its base directory through its own path.
    const std::string exe = binaryPath("ztlogin");
    std::error_code ec;
    fs::create_hard_link(exe, dir_ / "ztlogin", ec);
    if (ec) fs::copy_file(exe, dir_ / "ztlogin");
    httpPort_ = freePort();
}

LoginInstall::~LoginInstall() = default;

void LoginInstall::writeFile(const std::string& relative, const std::string& text) const {
    dir_.write(relative, text);
}

std::string LoginInstall::readFile(const std::string& relative) const {
    return zt::test::readFile(dir_ / relative);
}

bool LoginInstall::exists(const std::string& relative) const {
    return fs::exists(dir_ / relative);
}

// The worker count and server key are fixed, and the run mode of 0 matches the db name that is
// written.
void LoginInstall::writeStandardConfig(const std::string& dbHost, unsigned dbPort, const std::string& dbUser,
                                       std::uint16_t pushPort) {
    writeFile("config/ztlogin.ini", "[ztlogin]\naddr=127.0.0.1\nport=" + std::to_string(httpPort_) + "\n");
    writeFile("config/mysql.ini", "[mysql]\nhost=" + dbHost + "\nport=" + std::to_string(dbPort) + "\nuser=" +
                                      dbUser + "\npswd=\nrunmode=0\ndb=zeltra_office\nthreads=2\n");
    writeFile("config/server.ini",
              "[worker]\nztlogin=2\n[security]\nserver_key=0123456789abcdef0123456789abcdef\n");
    writeFile("config/ztpush.ini", "[ztpush]\nport=" + std::to_string(pushPort) + "\n");
}

// argv[0] is the installed binary, so the program resolves its base directory to this
// installation. A second call replaces the previous child process object.
void LoginInstall::start(const std::vector<std::string>& args, unsigned long maxFileSize,
                         const std::map<std::string, std::string>& env) {
    ChildSpec spec;
    spec.argv = {dir_ / "ztlogin"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.dir = dir_.path();
    spec.outFile = "stdout.txt";
    spec.errFile = "stderr.txt";
    spec.maxFileSize = maxFileSize;
    spec.env = env;
    program_ = std::make_unique<ChildProcess>(std::move(spec));
}

// Returns false if start has not run. Waiting stops early once the child has stopped running.
bool LoginInstall::waitUntilListening(double seconds) {
    return program_ && waitListening(httpPort_, seconds, [this] { return program_->running(); });
}

// Returns nullopt when nothing has started or the child has not exited within the given number of
// seconds.
std::optional<int> LoginInstall::waitForExit(double seconds) {
    if (!program_) return std::nullopt;
    const auto status = program_->wait(seconds);
    if (!status) return std::nullopt;
    return ChildProcess::exitCode(*status);
}

// Sends SIGTERM, then gives the child up to 30 seconds to exit before giving up.
std::optional<int> LoginInstall::stop() {
    if (!program_) return std::nullopt;
    program_->kill(SIGTERM);
    return waitForExit(30);
}

std::string LoginInstall::out() const {
    return readFile("stdout.txt");
}
std::string LoginInstall::err() const {
    return readFile("stderr.txt");
}

}  // namespace zt::test
