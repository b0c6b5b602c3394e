// A temporary installation of ztlogin: its own directory with the program, config/ and temp/, and
// the program started there as a child process.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace zt::test {

class LoginInstall {
  public:
    LoginInstall();
    ~LoginInstall();
    LoginInstall(const LoginInstall&) = delete;
    LoginInstall& operator=(const LoginInstall&) = delete;

    const std::string& dir() const { return dir_.path(); }
    std::uint16_t httpPort() const { return httpPort_; }
    void writeFile(const std::string& relative, const std::string& text) const;
    std::string readFile(const std::string& relative) const;
    bool exists(const std::string& relative) const;

    // config/ztlogin.ini on the free HTTP port, config/mysql.ini on the given database (office mode)
    // and config/ztpush.ini on the push port.
    void writeStandardConfig(const std::string& dbHost, unsigned dbPort, const std::string& dbUser,
                             std::uint16_t pushPort);

    // Starts the program with the base directory as working directory; maxFileSize, when not 0, limits
    // the files it writes (see ChildSpec); env is set over the inherited environment.
    void start(const std::vector<std::string>& args = {}, unsigned long maxFileSize = 0,
               const std::map<std::string, std::string>& env = {});
    // Waits until the HTTP port answers; false when the program ended first or the time ran out.
    bool waitUntilListening(double seconds);
    // The exit code once the program ended, nothing on time-out.
    std::optional<int> waitForExit(double seconds);
    // SIGTERM, then the exit code.
    std::optional<int> stop();
    std::string out() const;
    std::string err() const;
    pid_t pid() const { return program_ ? program_->pid() : -1; }

  private:
    TempDir dir_{"ztlogin-test"};
    std::uint16_t httpPort_ = 0;
    std::unique_ptr<ChildProcess> program_;
};

}  // namespace zt::test
