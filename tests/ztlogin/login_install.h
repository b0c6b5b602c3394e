// A temporary installation of ztlogin: its own directory with the program, config/ and temp/, the
// program started there as a child process, and a small blocking HTTP client to talk to it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zt::test {

struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string header(const std::string& lowerName) const {
        const auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
};

// Sends the raw request text (which should ask for Connection: close) and reads the reply to its end.
std::optional<HttpReply> rawHttp(std::uint16_t port, const std::string& request);
std::optional<HttpReply> httpGet(std::uint16_t port, const std::string& target,
                                 const std::string& extraHeaders = "");

// A port that was free a moment ago.
std::uint16_t freePort();

class LoginInstall {
  public:
    LoginInstall();
    ~LoginInstall();
    LoginInstall(const LoginInstall&) = delete;
    LoginInstall& operator=(const LoginInstall&) = delete;

    const std::string& dir() const { return dir_; }
    std::uint16_t httpPort() const { return httpPort_; }
    void writeFile(const std::string& relative, const std::string& text) const;
    std::string readFile(const std::string& relative) const;
    bool exists(const std::string& relative) const;

    // config/ztlogin.ini on the free HTTP port, config/mysql.ini on the given database (office mode)
    // and config/ztpush.ini on the push port.
    void writeStandardConfig(const std::string& dbHost, unsigned dbPort, const std::string& dbUser,
                             std::uint16_t pushPort);

    // Starts the program with the base directory as working directory.
    void start(const std::vector<std::string>& args = {});
    // Waits until the HTTP port answers; false when the program ended first or the time ran out.
    bool waitUntilListening(double seconds);
    // The exit code once the program ended, nothing on time-out.
    std::optional<int> waitForExit(double seconds);
    // SIGTERM, then the exit code.
    std::optional<int> stop();
    std::string out() const;
    std::string err() const;
    pid_t pid() const { return pid_; }

  private:
    std::string dir_;
    std::uint16_t httpPort_ = 0;
    std::optional<int> reap(int status);

    pid_t pid_ = -1;
    std::optional<int> exitCode_;
};

}  // namespace zt::test
