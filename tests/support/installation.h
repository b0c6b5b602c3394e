// One installation for end-to-end tests of ztlogin: a temporary directory holding the
// configuration, the real ztkernel and ztlogin started there as child processes, the push double,
// the private database of the run mode, and a blocking HTTP client.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "http_client.h"
#include "push_double.h"
#include "temp_dir.h"
#include "wait.h"
#include "web/orm/db_client.h"

namespace zt::test {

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
        // Environment of ztkernel, e.g. its limit overrides.
        std::map<std::string, std::string> kernel_env;
        // The port ztlogin reaches the database on, e.g. a TcpRelay's to cut; 0: the database's own.
        std::uint16_t login_db_port = 0;
        // The account ztlogin logs in to the database with (a DbAccount's); empty: the tests' own.
        std::string login_db_user;
        std::string login_db_password;
        // Seconds of ztlogin's database time-out (mysql.ini timeout); 0: its default.
        int login_db_timeout = 0;
        // Texts that replace config files ("config/ztkernel.ini" and the like) after they are written;
        // "{kernel_port}" in them stands for the kernel's port.
        std::map<std::string, std::string> config_texts;
    };

    explicit Installation(int runmode = 0, int db_threads = 4);
    explicit Installation(const Options& options);
    ~Installation();
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    // False when no database was configured or a program did not come up.
    bool ready() const { return ready_; }
    const std::string& problem() const { return problem_; }
    // For SetUp or the top of a test: true when ready, else the test is skipped (no database) or
    // failed (a program did not come up, or ZT_REQUIRE_DB is set) with the logs, and the caller
    // returns.
    bool requireReady() const;

    std::uint16_t kernelPort() const { return kernel_port_; }
    std::uint16_t httpPort() const { return http_port_; }
    PushDouble& push() { return *push_; }
    web::orm::DbClientPtr db() const { return db_; }
    // The installation directory, ztlogin's working directory.
    const std::string& dir() const { return dir_->path(); }
    const std::string& databaseName() const { return database_; }

    void stopKernel();
    void startKernel();
    // ztlogin killed (nothing it held in memory survives) and started again; false when it did not
    // come back with its kernel link.
    bool restartLogin();
    // ztlogin killed, and started again without waiting for its kernel link (the kernel may be
    // down); false when its listener did not come up.
    void stopLogin();
    bool startLoginOnly();
    // The running ztlogin, to signal it and wait for its end.
    ChildProcess& loginProcess() { return *login_; }

    // POST /api/v12/kernel/data with the JSON body.
    std::optional<HttpAnswer> postMessage(const Json::Value& body);

    // Waits until ztlogin's link is logged in to the kernel and its dispatcher writes presence.
    bool waitLinkUp(double seconds);

    // Ids no other test process uses, in this run or an earlier one (see unique_ids.h); a group with
    // its tables, members and muted members.
    static std::uint32_t freshUid();
    std::uint32_t makeGroup(const std::vector<std::uint32_t>& members,
                            const std::vector<std::uint32_t>& muted);

    // Polls pred until it holds or the time runs out.
    template <typename Pred>
    bool waitFor(Pred pred, double seconds = 10) {
        return waitUntil(pred, seconds, std::chrono::milliseconds(50));
    }

    std::string logs() const;
    // What ztlogin wrote so far: its standard output, then its standard error.
    std::string loginLogs() const;

  private:
    std::unique_ptr<ChildProcess> startProgram(const std::string& program, const std::string& name,
                                               const std::map<std::string, std::string>& env = {});
    // Starts ztlogin and waits for its listener and kernel link; false with problem_ set otherwise.
    bool startLogin();

    bool ready_ = false;
    std::string problem_;
    std::unique_ptr<TempDir> dir_;
    int runmode_ = 0;
    std::string database_;
    bool private_database_ = false;
    std::map<std::string, std::string> kernel_env_;
    std::uint16_t kernel_port_ = 0;
    std::uint16_t http_port_ = 0;
    std::unique_ptr<PushDouble> push_;
    web::orm::DbClientPtr db_;
    std::unique_ptr<ChildProcess> kernel_;
    std::unique_ptr<ChildProcess> login_;
};

}  // namespace zt::test
