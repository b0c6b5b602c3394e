/*
 * Builds a test installation in a temporary directory: picks free ports and the database, writes
 * the config files the programs read, starts ztkernel and then ztlogin, and counts it ready only
 * once ztlogin's kernel link writes presence for a probe user. A failure at any step leaves its
 * reason in problem_. requireReady() turns that into a skip when no database is configured, and
 * into a failure otherwise. The destructor stops the programs first and then drops a private
 * database.
 */
#include "installation.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include "db_config.h"
#include "kernel_user.h"
#include "net.h"
#include "test_env.h"
#include "unique_ids.h"

namespace fs = std::filesystem;

namespace zt::test {

namespace {

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
// requireReady() compares problem_ with this text to tell a missing database from other failures.
constexpr const char* kNoDatabase = "no private database";

Installation::Options plainOptions(int runmode, int db_threads) {
    Installation::Options options;
    options.runmode = runmode;
    options.db_threads = db_threads;
    return options;
}

}  // namespace

std::string Installation::loginProgram() {
    return binaryPath("ztlogin");
}

Installation::Installation(int runmode, int db_threads) : Installation(plainOptions(runmode, db_threads)) {}

Installation::Installation(const Options& options)
    : runmode_(options.runmode),
      private_database_(options.private_database),
      kernel_env_(options.kernel_env) {
    const int runmode = options.runmode;
    const auto settings = dbSettings();
    // Without database settings nothing else is set up, dir_ and push_ included.
    if (!settings) {
        problem_ = kNoDatabase;
        return;
    }
    dir_ = std::make_unique<TempDir>("zt-road");
    push_ = std::make_unique<PushDouble>();
    kernel_port_ = freePort();
    http_port_ = freePort();
    // Run mode 0 uses the office database and any other mode the market one, unless a private
    // database replaces it below.
    database_ = runmode == 0 ? "zeltra_office" : "zeltra_market";
    if (private_database_) {
        // The process id plus the temporary directory's own suffix keeps parallel installations
        // apart: pid 1234 gives "zt_own_1234_" followed by what comes after "zt-road." in the
        // directory name.
        database_ = "zt_own_" + std::to_string(::getpid()) + "_" +
                    fs::path(dir_->path()).filename().string().substr(std::string("zt-road.").size());
        if (!createSchemaDatabase(*settings, database_)) {
            problem_ = "could not create database " + database_;
            return;
        }
    }
    db_ = web::orm::DbClient::newMysqlClient(dbConfig(*settings, "road", database_));

    dir_->write("config/ztkernel.ini",
                "[ztkernel]\naddr=127.0.0.1\nport=" + std::to_string(kernel_port_) + "\n");
    dir_->write("config/server.ini",
                "[worker]\nztkernel=3\nztlogin=2\n[security]\nserver_key=" + std::string(kKey) + "\n");
    // login_db_port and login_db_user override the tests' port and account. The password follows
    // the user, so a given user always comes with login_db_password. The private database is named
    // under db= in run mode 0 and under dbex= otherwise.
    dir_->write(
        "config/mysql.ini",
        "[mysql]\nhost=" + settings->host +
            "\nport=" + std::to_string(options.login_db_port != 0 ? options.login_db_port : settings->port) +
            "\nuser=" + (options.login_db_user.empty() ? settings->user : options.login_db_user) +
            "\npswd=" + (options.login_db_user.empty() ? settings->password : options.login_db_password) +
            (options.login_db_timeout > 0 ? "\ntimeout=" + std::to_string(options.login_db_timeout) : "") +
            "\nrunmode=" + std::to_string(runmode) + "\nthreads=" + std::to_string(options.db_threads) +
            (private_database_ ? (runmode == 0 ? "\ndb=" : "\ndbex=") + database_ : std::string()) + "\n");
    dir_->write("config/ztlogin.ini", "[ztlogin]\naddr=127.0.0.1\nport=" + std::to_string(http_port_) + "\n" +
                                          options.login_settings + "\n");
    dir_->write("config/ztpush.ini", "[ztpush]\nport=" + std::to_string(push_->port()) + "\n");
    for (auto [file, text] : options.config_texts) {
        // Every "{kernel_port}" is replaced; 13 is the placeholder's length.
        for (std::size_t at; (at = text.find("{kernel_port}")) != std::string::npos;)
            text.replace(at, 13, std::to_string(kernel_port_));
        dir_->write(file, text);
    }
    fs::create_directories(*dir_ / "temp");
    // A copy, not a link: the program finds its base directory through its own path.
    std::error_code ec;
    fs::create_hard_link(loginProgram(), *dir_ / "ztlogin", ec);
    // When the hard link cannot be made, the binary is copied instead.
    if (ec) fs::copy_file(loginProgram(), *dir_ / "ztlogin");

    // The kernel comes first: ztlogin only counts as up once its link to the kernel is logged in.
    startKernel();
    // startKernel() resets kernel_ and sets problem_ when ztkernel did not listen, leaving ready_
    // false.
    if (!kernel_) return;
    ready_ = startLogin();
}

bool Installation::startLoginOnly() {
    login_ = startProgram(*dir_ / "ztlogin", "ztlogin");
    // Besides the port, the wait is given whether ztlogin still runs.
    if (!waitListening(http_port_, 30, [this] { return login_->running(); })) {
        problem_ = "ztlogin did not come up: " + login_->err();
        return false;
    }
    return true;
}

void Installation::stopLogin() {
    if (login_) login_->stop(SIGKILL, 10);
    login_.reset();
}

bool Installation::startLogin() {
    if (!startLoginOnly()) return false;
    if (!waitLinkUp(20)) {
        problem_ = "the kernel link did not come up";
        return false;
    }
    return true;
}

// The old process is killed before the new one starts, so the two never hold the HTTP port
// together.
bool Installation::restartLogin() {
    stopLogin();
    return startLogin();
}

Installation::~Installation() {
    // The programs go first, while the database connection is still there to drop a private
    // database.
    login_.reset();
    kernel_.reset();
    push_.reset();
    if (private_database_ && db_) {
        try {
            // Failures are ignored, so the destructor does not throw.
            db_->execSqlSync("DROP DATABASE IF EXISTS `" + database_ + "`");
        } catch (const std::exception&) {
        }
    }
}

bool Installation::requireReady() const {
    if (ready_) return true;
    // The failure branch wraps FAIL() in a void lambda, because FAIL() expands to a value-less
    // return and this function returns bool.
    if (problem_ == kNoDatabase) {
        skipOrFail(problem_);
    } else {
        // Fatal, so that a SetUp that calls this keeps the test body from running.
        [this] { FAIL() << problem_ << "\n" << logs(); }();
    }
    return false;
}

std::unique_ptr<ChildProcess> Installation::startProgram(const std::string& program, const std::string& name,
                                                         const std::map<std::string, std::string>& env) {
    // Each program runs in the installation directory, with its output in <name>.out and
    // <name>.err, the files logs() reads.
    ChildSpec spec;
    spec.argv = {program};
    spec.env = env;
    spec.dir = dir_->path();
    spec.outFile = name + ".out";
    spec.errFile = name + ".err";
    spec.append = true;
    return std::make_unique<ChildProcess>(std::move(spec));
}

void Installation::stopKernel() {
    if (kernel_) kernel_->stop(SIGKILL, 10);
    kernel_.reset();
}

void Installation::startKernel() {
    // Unlike ztlogin, ztkernel runs from the build's binary path, with kernel_env as its
    // environment.
    kernel_ = startProgram(binaryPath("ztkernel"), "ztkernel", kernel_env_);
    if (!waitListening(kernel_port_, 30, [this] { return kernel_->running(); })) {
        problem_ = "ztkernel did not come up: " + kernel_->err();
        kernel_.reset();
    }
}

std::optional<HttpAnswer> Installation::postMessage(const Json::Value& body) {
    Json::StreamWriterBuilder writer;
    return httpPost(http_port_, "/api/v12/kernel/data", Json::writeString(writer, body));
}

bool Installation::waitLinkUp(double seconds) {
    // A user's log-in reaches ztlogin as a presence write once the link is logged in: a copy of
    // the log-in in office mode, a friend-list request in customer mode.
    const std::uint32_t probe = freshUid();
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        {
            // Each attempt logs the probe in anew; the user is gone before the pause, so the next
            // attempt is a fresh log-in.
            KernelUser user(kernel_port_, probe, 3);
            const bool written = waitFor(
                [&] {
                    return !db_->execSqlSync("SELECT state FROM zelt_mem_state WHERE uid = ?", probe).empty();
                },
                1.0);
            if (written) {
                // The row is removed so the probe leaves no presence behind.
                db_->execSqlSync("DELETE FROM zelt_mem_state WHERE uid = ?", probe);
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

std::uint32_t Installation::freshUid() {
    return uniqueId();
}

std::uint32_t Installation::makeGroup(const std::vector<std::uint32_t>& members,
                                      const std::vector<std::uint32_t>& muted) {
    // The new group's id comes from the insert's auto-increment id.
    const auto gid = static_cast<std::uint32_t>(
        db_->execSqlSync("INSERT INTO zelt_group (name) VALUES (?)", std::string("road")).insertId());
    const std::string g = std::to_string(gid);
    // The per-group tables are named after the id: gid 42 gives zelt_msg_group_42 and
    // zelt_msg_group_42_status.
    db_->execSqlSync("CREATE TABLE IF NOT EXISTS zelt_msg_group_" + g +
                     " (mid BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, send_uid INT UNSIGNED NOT NULL, "
                     "content TEXT NOT NULL, send_time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
                     "ref_mid BIGINT UNSIGNED DEFAULT NULL, PRIMARY KEY (mid)) DEFAULT CHARSET=utf8mb4");
    db_->execSqlSync(
        "CREATE TABLE IF NOT EXISTS zelt_msg_group_" + g +
        "_status (mid BIGINT UNSIGNED NOT NULL, recv_uid INT UNSIGNED NOT NULL, "
        "status INT UNSIGNED NOT NULL DEFAULT 0, "
        "sent_time DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP, delivered_time DATETIME, "
        "read_time DATETIME, edited_time DATETIME, revoked_time DATETIME, deleted_time DATETIME, "
        "PRIMARY KEY (mid, recv_uid))");
    for (const std::uint32_t uid : members)
        db_->execSqlSync("INSERT INTO zelt_groupuser (gid, uid) VALUES (?, ?)", gid, uid);
    for (const std::uint32_t uid : muted)
        db_->execSqlSync("INSERT INTO zelt_mute (uid, flag_type, flag_id, mute_rule) VALUES (?, 1, ?, 2)",
                         uid, gid);
    return gid;
}

std::string Installation::logs() const {
    // Empty when the constructor stopped before making the directory.
    if (!dir_) return {};
    return "ztlogin:\n" + loginLogs() + "\nztkernel:\n" + readFile(*dir_ / "ztkernel.out") +
           readFile(*dir_ / "ztkernel.err");
}

std::string Installation::loginLogs() const {
    if (!dir_) return {};
    return readFile(*dir_ / "ztlogin.out") + readFile(*dir_ / "ztlogin.err");
}

}  // namespace zt::test
