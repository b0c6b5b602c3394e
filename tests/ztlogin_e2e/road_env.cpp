#include "road_env.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "road_wire.h"
#include "test_env.h"

namespace fs = std::filesystem;

namespace road {

namespace {

// Written as the [security] server_key into the config/server.ini of every installation.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// Binds a loopback socket to port 0 so the kernel picks a free port, reads the number back with
// getsockname and closes the socket. The port is therefore only likely to be free still when a
// child binds it later.
std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Returns a connected loopback socket that the caller must close, or -1 when nothing accepts on
// the port. A failed connect closes its own socket.
int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Tries to connect every 30 ms until a connection succeeds, closing each probe connection at once.
// It returns false early once the child has exited, so a program that crashes does not cost the
// whole time-out.
bool waitListening(std::uint16_t port, Child& child, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (!child.running()) return false;
        const int fd = connectTo(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return false;
}

// Creates any missing parent directories, then replaces the whole content of the file.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::trunc) << text;
}

// Reads a whole file into a string; a missing or unreadable file yields an empty string, so err(),
// out() and logs() still work for a program that wrote nothing.
std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The schema of db/ loaded into a new database of that name.
bool createSchemaDatabase(const zt::test::DbSettings& settings, const std::string& name) {
    // No dbname is set on this admin connection because the database does not exist yet; the USE
    // statement below points the connection at it once it is created.
    web::orm::DbConfig c;
    c.name = "schema";
    c.host = settings.host;
    c.port = settings.port;
    c.user = settings.user;
    c.passwd = settings.password;
    c.characterSet = "utf8mb4";
    c.connectionNumber = 1;
    c.timeout = 20;
    try {
        const auto admin = web::orm::DbClient::newMysqlClient(c);
        admin->execSqlSync("CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci");
        admin->execSqlSync("USE `" + name + "`");
        // Files are applied in name order, so a file may rely on tables created by a file whose
        // name sorts before it.
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(fs::path(zt::test::sourceDir()) / "db"))
            if (entry.path().extension() == ".sql") files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) {
            std::string text;
            std::istringstream lines(slurp(file));
            // Whole lines starting with -- are dropped before splitting, so a semicolon inside
            // such a comment line cannot cut a statement. Comments that follow code on the same
            // line are kept.
            for (std::string line; std::getline(lines, line);)
                if (line.rfind("--", 0) != 0) text += line + "\n";
            std::size_t start = 0;
            // Splits the text at every semicolon. For "CREATE TABLE a (x INT);\n\nCREATE TABLE b
            // (y INT);\n" it sends two statements, and the whitespace-only piece between them is
            // skipped. Text after the last semicolon is never sent.
            for (std::size_t end; (end = text.find(';', start)) != std::string::npos; start = end + 1) {
                const std::string statement = text.substr(start, end - start);
                if (statement.find_first_not_of(" \t\r\n") != std::string::npos)
                    admin->execSqlSync(statement);
            }
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// Only the forked child changes into dir, points stdout and stderr at name.out and name.err there
// (opened for append), and execs the program with no arguments and the inherited environment. Exit
// code 126 means chdir failed and 127 means execv failed. The parent only keeps the pid, which is
// -1 when fork fails.
Child::Child(const std::string& program, const std::string& dir, const std::string& name)
    : dir_(dir), name_(name) {
    pid_ = ::fork();
    if (pid_ == 0) {
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        const int out = ::open((name + ".out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int err = ::open((name + ".err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
}

// Sends SIGKILL and waits up to 10 s, so a child is not left running after its owner ends. A child
// that was already reaped has pid -1 and is skipped.
Child::~Child() {
    if (pid_ > 0) stop(SIGKILL, 10);
}

// Reaps the child without blocking. Once waitpid reports it, pid_ becomes -1, so later calls, kill
// and the destructor no longer touch a pid that the system may hand to another process.
bool Child::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

// Does nothing once the child has been reaped or if it never started.
void Child::kill(int signo) {
    if (pid_ > 0) ::kill(pid_, signo);
}

// Sends the signal, then polls running() every 20 ms. Returns true once the child is reaped, and
// false when the time runs out while it is still alive.
bool Child::stop(int signo, double seconds) {
    kill(signo);
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (running()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Rereads the whole file on each call; because the file is opened for append, this includes output
// from earlier children with the same name in this directory.
std::string Child::out() const {
    return slurp(fs::path(dir_) / (name_ + ".out"));
}
std::string Child::err() const {
    return slurp(fs::path(dir_) / (name_ + ".err"));
}

// Linear search, so the first of duplicate headers wins. The argument must be lower case because
// stored names are lowered.
std::string HttpAnswer::header(const std::string& lowerName) const {
    for (const auto& [name, value] : headers)
        if (name == lowerName) return value;
    return {};
}

// Sends one request with Connection: close and reads until the server closes the connection or 30
// s pass without data. Returns std::nullopt when the connection fails or when no blank line ending
// the headers arrives.
std::optional<HttpAnswer> httpRequest(std::uint16_t port, const std::string& method, const std::string& path,
                                      const std::string& body, const std::string& contentType) {
    const int fd = connectTo(port);
    if (fd < 0) return std::nullopt;
    // The receive time-out ends the read loop after 30 s of silence, instead of blocking on a
    // server that never closes.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!contentType.empty()) request += "Content-Type: " + contentType + "\r\n";
    // POST always carries a Content-Length, 0 for an empty body. Other methods send one only when
    // there is a body.
    if (!body.empty() || method == "POST")
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string data;
    char chunk[8192];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        // 0 means the server closed the connection; a negative value means an error or the receive
        // time-out. Either way, whatever was read so far is parsed.
        if (n <= 0) break;
        data.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto headEnd = data.find("\r\n\r\n");
    if (headEnd == std::string::npos) return std::nullopt;
    HttpAnswer answer;
    // The status is the number after the first space: "HTTP/1.1 404 Not Found" gives 404.
    answer.status = std::atoi(data.c_str() + data.find(' ') + 1);
    std::istringstream head(data.substr(0, headEnd));
    std::string line;
    std::getline(head, line);  // the status line
    while (std::getline(head, line)) {
        // getline splits on \n only, so the \r that ends each CRLF line is trimmed here.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name;
        for (const char c : line.substr(0, colon))
            name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        std::string value = line.substr(colon + 1);
        // Removes only the leading spaces after the colon: "Content-Type:  text/plain" stores
        // "text/plain". Trailing blanks stay.
        value.erase(0, value.find_first_not_of(' '));
        answer.headers.emplace_back(std::move(name), std::move(value));
    }
    answer.contentType = answer.header("content-type");
    // The body is everything after the blank line, taken as is, without decoding any transfer
    // encoding.
    answer.body = data.substr(headEnd + 4);
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(answer.body);
    // A body that is not JSON leaves json null rather than failing the call, so callers check
    // status or body instead.
    if (!Json::parseFromStream(builder, in, &answer.json, &errors)) answer.json = Json::Value();
    return answer;
}

std::optional<HttpAnswer> httpPost(std::uint16_t port, const std::string& path, const std::string& body,
                                   const std::string& contentType) {
    return httpRequest(port, "POST", path, body, contentType);
}

// Path of the built ztlogin binary, which each installation links or copies into its own
// directory.
std::string Installation::loginProgram() {
    return zt::test::binaryPath("ztlogin");
}

namespace {
Installation::Options plainOptions(int runmode, int db_threads) {
    Installation::Options options;
    options.runmode = runmode;
    options.db_threads = db_threads;
    return options;
}
}  // namespace

// Delegates so that both constructors share one setup; private_database stays false and
// login_settings stays empty.
Installation::Installation(int runmode, int db_threads) : Installation(plainOptions(runmode, db_threads)) {}

Installation::Installation(const Options& options)
    : runmode_(options.runmode), private_database_(options.private_database) {
    const int runmode = options.runmode;
    const int db_threads = options.db_threads;
    // Without database settings the installation is left not ready, with no directory, ports or
    // children, so the destructor has nothing to remove.
    const auto settings = zt::test::dbSettings();
    if (!settings) {
        problem_ = "no private database";
        return;
    }
    // mkdtemp replaces the six X in place, for example /tmp/zt-road.a1B2c3. This failure throws
    // and ends construction, unlike the later ones, which only set problem_.
    std::string pattern = (fs::temp_directory_path() / "zt-road.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    push_ = std::make_unique<zt::test::PushDouble>();
    // Both ports are chosen before any child starts, because they must go into the config files
    // first.
    kernel_port_ = freePort();
    http_port_ = freePort();
    // Run mode 0 uses zeltra_office and any other mode uses zeltra_market, unless a private
    // database replaces it below.
    database_ = runmode == 0 ? "zeltra_office" : "zeltra_market";
    if (private_database_) {
        // For pid 4242 and directory zt-road.a1B2c3, substr(8) skips "zt-road." and the name
        // becomes zt_own_4242_a1B2c3. This keeps concurrent processes and installations apart.
        database_ =
            "zt_own_" + std::to_string(::getpid()) + "_" + fs::path(dir_).filename().string().substr(8);
        if (!createSchemaDatabase(*settings, database_)) {
            problem_ = "could not create database " + database_;
            return;
        }
    }
    const std::string& database = database_;

    web::orm::DbConfig c;
    c.name = "road";
    c.host = settings->host;
    c.port = settings->port;
    c.dbname = database;
    c.user = settings->user;
    c.passwd = settings->password;
    c.characterSet = "utf8mb4";
    c.connectionNumber = 1;
    c.timeout = 20;
    // A single connection serves the tests' own queries and the final DROP DATABASE.
    db_ = web::orm::DbClient::newMysqlClient(c);

    const fs::path d(dir_);
    writeFile(d / "config/ztkernel.ini",
              "[ztkernel]\naddr=127.0.0.1\nport=" + std::to_string(kernel_port_) + "\n");
    // The worker counts and the server_key are the same in every installation.
    writeFile(d / "config/server.ini",
              "[worker]\nztkernel=3\nztlogin=2\n[security]\nserver_key=" + std::string(kKey) + "\n");
    // A database is named in mysql.ini only when it is private: as db in run mode 0 and as dbex
    // otherwise. Without a private database the key is left out entirely.
    writeFile(d / "config/mysql.ini",
              "[mysql]\nhost=" + settings->host + "\nport=" + std::to_string(settings->port) +
                  "\nuser=" + settings->user + "\npswd=" + settings->password +
                  "\nrunmode=" + std::to_string(runmode) + "\nthreads=" + std::to_string(db_threads) +
                  (private_database_ ? (runmode == 0 ? "\ndb=" : "\ndbex=") + database : std::string()) +
                  "\n");
    // login_settings is appended verbatim inside the [ztlogin] section.
    writeFile(d / "config/ztlogin.ini", "[ztlogin]\naddr=127.0.0.1\nport=" + std::to_string(http_port_) +
                                            "\n" + options.login_settings + "\n");
    writeFile(d / "config/ztpush.ini", "[ztpush]\nport=" + std::to_string(push_->port()) + "\n");
    fs::create_directories(d / "temp");
    // A copy, not a link: the program finds its base directory through its own path.
    std::error_code ec;
    // A hard link is tried first; when linking fails, for example across filesystems, a copy is
    // made instead.
    fs::create_hard_link(loginProgram(), d / "ztlogin", ec);
    if (ec) fs::copy_file(loginProgram(), d / "ztlogin");

    // The kernel must be listening before ztlogin starts. When startKernel returns without a
    // kernel, it has already set problem_.
    startKernel();
    if (!kernel_) return;
    login_ = std::make_unique<Child>((d / "ztlogin").string(), dir_, "ztlogin");
    // ztlogin's stderr goes into the reason, so a start-up crash shows up in problem().
    if (!waitListening(http_port_, *login_, 30)) {
        problem_ = "ztlogin did not come up: " + login_->err();
        return;
    }
    // An open HTTP port is not enough: the installation is ready only once a probe log-in makes
    // ztlogin write presence through the kernel link.
    if (!waitLinkUp(20)) {
        problem_ = "the kernel link did not come up";
        return;
    }
    ready_ = true;
}

// The children are killed first, so nothing is still using the directory or the database when they
// are removed. Errors from DROP and from remove_all are swallowed so the destructor does not
// throw.
Installation::~Installation() {
    login_.reset();
    kernel_.reset();
    push_.reset();
    if (private_database_ && db_) {
        try {
            db_->execSqlSync("DROP DATABASE IF EXISTS `" + database_ + "`");
        } catch (const std::exception&) {
        }
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
}

// Kills the kernel and waits up to 10 s for it; resetting kernel_ then leaves the Child destructor
// nothing to kill.
void Installation::stopKernel() {
    if (kernel_) kernel_->stop(SIGKILL, 10);
    kernel_.reset();
}

// Starts a new ztkernel on the same port and directory, appending to the same log files. On
// failure kernel_ is null and problem_ says why.
void Installation::startKernel() {
    kernel_ = std::make_unique<Child>(zt::test::binaryPath("ztkernel"), dir_, "ztkernel");
    if (!waitListening(kernel_port_, *kernel_, 30)) {
        problem_ = "ztkernel did not come up: " + kernel_->err();
        kernel_.reset();
    }
}

// Serialises the JSON with the default writer settings.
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
            // A new KernelUser per attempt, destroyed at the end of this block, so a log-in that
            // was sent before the link was up is retried rather than waited on.
            KernelUser user(kernel_port_, probe, 3);
            const bool written = waitFor(
                [&] {
                    return !db_->execSqlSync("SELECT state FROM zelt_mem_state WHERE uid = ?", probe).empty();
                },
                1.0);
            if (written) {
                // Removes the probe's presence row so that it does not remain as a user row for
                // later queries.
                db_->execSqlSync("DELETE FROM zelt_mem_state WHERE uid = ?", probe);
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

// Per-process block: base = 100,000,000 + (pid mod 20,000) × 100,000 + 60,000. For pid 12345 the
// base is 1,334,560,000, and ids count up from base + 1. The largest base, 2,099,960,000, is still
// below 2^31 = 2,147,483,648. The counter is atomic, so threads in one process never get the same
// id.
std::uint32_t Installation::freshUid() {
    // Beside the ranges the store tests take per process, and below 2^31.
    static std::atomic<std::uint32_t> counter{0};
    const std::uint32_t base =
        100'000'000u + static_cast<std::uint32_t>(::getpid() % 20'000) * 100'000u + 60'000u;
    return base + ++counter;
}

// Inserts the group row, then creates its per-group message and status tables named after the new
// id, for example zelt_msg_group_7 and zelt_msg_group_7_status for gid 7. Then it adds the member
// and mute rows and returns the gid.
std::uint32_t Installation::makeGroup(const std::vector<std::uint32_t>& members,
                                      const std::vector<std::uint32_t>& muted) {
    const auto gid = static_cast<std::uint32_t>(
        db_->execSqlSync("INSERT INTO zelt_group (name) VALUES (?)", std::string("road")).insertId());
    const std::string g = std::to_string(gid);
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
    // Each muted uid gets a zelt_mute row for this gid with flag_type 1 and mute_rule 2. It gets
    // no membership row unless it is also listed in members.
    for (const std::uint32_t uid : muted)
        db_->execSqlSync("INSERT INTO zelt_mute (uid, flag_type, flag_id, mute_rule) VALUES (?, 1, ?, 2)",
                         uid, gid);
    return gid;
}

// Stdout, then stderr, of each program in turn. Files that do not exist add nothing.
std::string Installation::logs() const {
    const fs::path d(dir_);
    return "ztlogin:\n" + slurp(d / "ztlogin.out") + slurp(d / "ztlogin.err") + "\nztkernel:\n" +
           slurp(d / "ztkernel.out") + slurp(d / "ztkernel.err");
}

}  // namespace road
