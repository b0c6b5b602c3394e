// One installation for the road tests: a temporary directory holding the configuration, the real
// ztkernel and ztlogin started there as child processes, the push double, the private database of
// the run mode, and a blocking HTTP client.
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "push_double.h"
#include "web/orm/db_client.h"

namespace road {

// A program started in a directory, its output in files there.
class Child {
  public:
    Child(const std::string& program, const std::string& dir, const std::string& name);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    bool running();
    void kill(int signo);
    // Waits for the end after the signal; false on time-out.
    bool stop(int signo, double seconds);
    std::string out() const;
    std::string err() const;

  private:
    std::string dir_;
    std::string name_;
    pid_t pid_ = -1;
};

struct HttpAnswer {
    int status = 0;
    std::string contentType;
    std::string body;
    Json::Value json;                                          // null unless the body parsed
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

    // The first value of the header (lower-case name), empty when absent.
    std::string header(const std::string& lowerName) const;
};

// One request with a raw body (none for an empty content type); nothing when the server did not answer.
std::optional<HttpAnswer> httpRequest(std::uint16_t port, const std::string& method, const std::string& path,
                                      const std::string& body = "", const std::string& contentType = "");
// POST of a raw body with the given content type.
std::optional<HttpAnswer> httpPost(std::uint16_t port, const std::string& path, const std::string& body,
                                   const std::string& contentType = "application/json");

class Installation {
  public:
    // The installation's ztlogin program: the real one, or the stand-in with the same start-up.
    static std::string loginProgram();

    struct Options {
        int runmode = 0;
        int db_threads = 4;  // ztlogin's database connections
        // A database of the installation's own, with the schema and no rows, dropped at the end:
        // for tests that change settings or count every user.
        bool private_database = false;
        // More "key=value" lines for the [ztlogin] section of config/ztlogin.ini.
        std::string login_settings;
    };

    explicit Installation(int runmode = 0, int db_threads = 4);
    explicit Installation(const Options& options);
    ~Installation();
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    // False when no database was configured or a program did not come up.
    bool ready() const { return ready_; }
    const std::string& problem() const { return problem_; }

    std::uint16_t kernelPort() const { return kernel_port_; }
    std::uint16_t httpPort() const { return http_port_; }
    zt::test::PushDouble& push() { return *push_; }
    web::orm::DbClientPtr db() const { return db_; }
    // The installation directory, ztlogin's working directory.
    const std::string& dir() const { return dir_; }
    const std::string& databaseName() const { return database_; }

    void stopKernel();
    void startKernel();

    // POST /api/v12/kernel/data with the JSON body.
    std::optional<HttpAnswer> postMessage(const Json::Value& body);

    // Waits until ztlogin's link is logged in to the kernel and its dispatcher writes presence.
    bool waitLinkUp(double seconds);

    // Ids no other test process uses; a group with its tables, members and muted members.
    static std::uint32_t freshUid();
    std::uint32_t makeGroup(const std::vector<std::uint32_t>& members,
                            const std::vector<std::uint32_t>& muted);

    // Polls pred until it holds or the time runs out.
    template <typename Pred>
    bool waitFor(Pred pred, double seconds = 10);

    std::string logs() const;

  private:
    bool ready_ = false;
    std::string problem_;
    std::string dir_;
    int runmode_ = 0;
    std::string database_;
    bool private_database_ = false;
    std::uint16_t kernel_port_ = 0;
    std::uint16_t http_port_ = 0;
    std::unique_ptr<zt::test::PushDouble> push_;
    web::orm::DbClientPtr db_;
    std::unique_ptr<Child> kernel_;
    std::unique_ptr<Child> login_;
};

template <typename Pred>
bool Installation::waitFor(Pred pred, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

}  // namespace road
