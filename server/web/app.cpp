/*
 * Holds the web application's settings, which come from setters or a JSON configuration, and runs
 * it. run opens the listeners, starts one thread per I/O loop plus one for the accept loop, and
 * then blocks on the main loop. A stop signal heard on the accept loop calls beginStop. That hands
 * the waiting to a stopper thread running drain, which waits for the work to run out, runs the
 * stop steps and quits the main loop. run then tears down the server, loops and threads, and sets
 * runEnded. drain waits on runEnded before deciding whether to end the process itself.
 */
#include "web/app.h"

#include <json/reader.h>
#include <json/value.h>
#include <malloc.h>

#include <atomic>
#include <boost/asio/signal_set.hpp>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/mutex.h"
#include "web/detail/limits.h"
#include "web/detail/loop_impl.h"
#include "web/detail/router.h"
#include "web/detail/server.h"
#include "web/detail/text.h"
#include "web/detail/work_count.h"
#include "web/log.h"
#include "web/orm/db_client.h"

namespace web {

namespace {

// Collected by addListener; these are opened only when run starts.
struct ListenerConfig {
    std::string address;
    std::uint16_t port;
};

// "2M", "512K", "1G" or a plain number of bytes.
std::size_t parseSize(const Json::Value& v, const std::string& key) {
    // A JSON number is a byte count. Negatives are caught before asUInt64 would reinterpret them.
    if (v.isIntegral()) {
        if (v.asInt64() < 0) throw std::runtime_error("negative size for " + key);
        return static_cast<std::size_t>(v.asUInt64());
    }
    if (!v.isString()) throw std::runtime_error("bad size for " + key);
    const std::string s = v.asString();
    std::size_t i = 0;
    std::size_t n = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])))
        n = n * 10 + static_cast<std::size_t>(s[i++] - '0');
    // A string without leading digits, such as "M", is rejected.
    if (i == 0) throw std::runtime_error("bad size \"" + s + "\" for " + key);
    std::string unit = s.substr(i);
    // A two-letter unit ending in B loses it, so "2MB" reads as "2M" and "2kb" as "2k". A lone "B"
    // stays and is rejected below.
    if (!unit.empty() && (unit.back() == 'B' || unit.back() == 'b') && unit.size() == 2) unit.pop_back();
    if (unit.empty()) return n;
    // "512K" gives 512<<10 = 524288 and "2M" gives 2097152. A longer unit such as "MiB" falls
    // through to the throw.
    switch (std::toupper(static_cast<unsigned char>(unit[0]))) {
        case 'K':
            if (unit.size() == 1) return n << 10;
            break;
        case 'M':
            if (unit.size() == 1) return n << 20;
            break;
        case 'G':
            if (unit.size() == 1) return n << 30;
            break;
        case 'T':
            if (unit.size() == 1) return n << 40;
            break;
    }
    throw std::runtime_error("bad size \"" + s + "\" for " + key);
}

}  // namespace

// router and server take references to config, and server also takes router. They are declared in
// that order because members are built in declaration order.
struct App::Impl {
    Impl() : router(config), server(config, router) {}

    detail::ServerConfig config;
    detail::Router router;
    detail::HttpServer server;
    std::vector<ListenerConfig> listeners;
    // 0 stands for the hardware thread count, as resolved by getThreadNum.
    std::size_t threads = 1;

    EventLoop mainLoop;
    EventLoop acceptLoop;
    std::vector<std::unique_ptr<EventLoop>> ioLoops;
    std::vector<std::thread> threadsRunning;
    mutable zt::Mutex portsMutex;
    // The ports returned by listen. They are published by run and read by listeningPorts from any
    // thread.
    std::vector<std::uint16_t> ports GUARDED_BY(portsMutex);

    zt::Mutex dbMutex;
    std::map<std::string, orm::DbClientPtr> dbClients GUARDED_BY(dbMutex);

    std::atomic<bool> running{false};
    // Set by quit and drain. run checks it before entering the main loop, so a quit that came
    // earlier skips that loop.
    std::atomic<bool> quitRequested{false};

    // The graceful stop.
    double stopTimeout = 10;
    // Run in order by drain, each given the stop deadline, while time remains and the main loop
    // has not ended.
    std::vector<StopStep> stopSteps;
    std::atomic<bool> stopping{false};
    std::atomic<bool> mainEnded{false};  // the main loop has returned: a stop has nothing left to wait for
    // Started by beginStop and joined by run once runEnded is set.
    std::thread stopper;
    zt::Mutex endMutex;
    zt::CondVar endChanged;
    // Set by run after every loop thread has been joined. drain waits on it through endChanged.
    bool runEnded GUARDED_BY(endMutex) = false;

    void beginStop();
    void drain(std::chrono::steady_clock::time_point deadline);
    bool settle(std::chrono::steady_clock::time_point deadline) const;
};

namespace {
using StopClock = std::chrono::steady_clock;
// How often a stop looks whether the work in progress has run out.
constexpr auto kSettlePoll = std::chrono::milliseconds(2);
// How long after its bound a stop waits for the loop threads before it ends the process itself.
constexpr auto kStopGrace = std::chrono::milliseconds(500);
}  // namespace

// On the accept loop, at the stop signal.
void App::Impl::beginStop() {
    // Only the first call starts a stop; any later one returns at once.
    if (stopping.exchange(true)) return;
    // A stopTimeout of 10 puts the deadline 10 seconds from now. With 0 the deadline is already
    // here, so drain runs no stop steps.
    const auto deadline = StopClock::now() + std::chrono::duration_cast<StopClock::duration>(
                                                 std::chrono::duration<double>(stopTimeout));
    std::vector<EventLoop*> loops;
    for (auto& l : ioLoops) loops.push_back(l.get());
    // The server learns of the stop, with the I/O loops, before drain starts counting its open
    // connections.
    server.beginStop(loops);
    // The wait runs on its own thread, so the accept loop is not held while the work runs out.
    stopper = std::thread([this, deadline] { drain(deadline); });
}

bool App::Impl::settle(StopClock::time_point deadline) const {
    for (;;) {
        // It succeeds only when no request or task is in flight and no connection is open.
        // Otherwise it polls every 2 ms.
        if (detail::workInFlight() == 0 && server.openConnections() == 0) return true;
        // Gives up once run has left the main loop, since there is nothing more to wait for, or
        // once the deadline passes.
        if (mainEnded || StopClock::now() >= deadline) return false;
        std::this_thread::sleep_for(kSettlePoll);
    }
}

// On the stopper thread: waits for the work in progress, runs the stop steps, ends the main loop,
// and ends the process should a loop thread not come back in time.
void App::Impl::drain(StopClock::time_point deadline) {
    // Each step is followed by a fresh settle, so the warning below reflects the state after the
    // last step.
    bool settled = settle(deadline);
    for (const auto& step : stopSteps) {
        if (mainEnded || StopClock::now() >= deadline) break;
        // A step that throws is logged, and the steps after it still run.
        try {
            step(deadline);
        } catch (const std::exception& e) {
            logError(std::string("exception in a stop step: ") + e.what());
        }
        settled = settle(deadline);
    }
    // The warning appears only when time ran out with work left, not when run ended on its own.
    if (!settled && !mainEnded) {
        logWarn("stop: the time is up with " + std::to_string(server.openConnections()) +
                " connections open and " + std::to_string(detail::workInFlight()) +
                " requests or tasks unfinished");
    }
    // The flag is set before the quit, so that run, if it has not reached the main loop yet, skips
    // it.
    quitRequested = true;
    mainLoop.quit();
    // The grace period counts from the later of the deadline and now. If the deadline passed 2 s
    // ago, the wait ends 500 ms from now; if it is 3 s away, it ends 500 ms after it.
    const auto end = std::max(deadline, StopClock::now()) + kStopGrace;
    const zt::MutexLock lock(endMutex);
    while (!runEnded && StopClock::now() < end) endChanged.waitUntil(endMutex, end);
    if (!runEnded) {
        logWarn("stop: a handler still holds a loop thread; the process ends now");
        std::fflush(nullptr);
        // _Exit runs no destructors or atexit handlers, so the stdio buffers are flushed just
        // before it.
        std::_Exit(0);
    }
}

App::App() : impl_(std::make_unique<Impl>()) {}
App::~App() = default;

// The instance is built on first use and shared by every caller.
App& app() {
    // Never destroyed: loops and clients may still be used by other threads while the process exits.
    static App* const instance = new App();
    return *instance;
}

// Reads the whole file and parses it as JSON. Errors name the path.
App& App::loadConfigFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot open configuration file " + path);
    std::stringstream text;
    text << in.rdbuf();
    // bad() catches a failed read. Reaching end of file alone is not an error here.
    if (in.bad()) throw std::runtime_error("Cannot read configuration file " + path);
    const std::string body = text.str();
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors)) {
        throw std::runtime_error("Cannot parse configuration file " + path + ": " + errors);
    }
    try {
        // Settings applied before a bad entry stay in effect when the error is rethrown with the
        // path.
        return loadConfigJson(root);
    } catch (const std::exception& e) {
        throw std::runtime_error("Bad configuration file " + path + ": " + e.what());
    }
}

// Every section is optional, and settings apply in the order read. Listeners and database clients
// add to those already registered.
App& App::loadConfigJson(const Json::Value& root) {
    if (!root.isObject()) throw std::runtime_error("the configuration is not a JSON object");
    if (root.isMember("listeners")) {
        const auto& ls = root["listeners"];
        if (!ls.isArray()) throw std::runtime_error("listeners is not an array");
        for (const auto& l : ls) {
            const std::string address = l.get("address", "0.0.0.0").asString();
            const int port = l.get("port", 80).asInt();
            // The range check comes before the cast to u16, which would otherwise wrap a value
            // such as 70000.
            if (port < 0 || port > 65535) throw std::runtime_error("listener port out of range");
            // HTTPS only logs a warning; the listener is still added.
            if (l.get("https", false).asBool()) {
                logWarn("TLS is not supported; listener " + address + ":" + std::to_string(port) +
                        " serves plain HTTP");
            }
            addListener(address, static_cast<std::uint16_t>(port));
        }
    }
    if (root.isMember("app")) {
        const auto& a = root["app"];
        if (!a.isObject()) throw std::runtime_error("app is not an object");
        if (a.isMember("threads_num")) {
            const auto n = a["threads_num"].asInt();
            // Zero or a negative number is stored as 0, which means the hardware thread count.
            setThreadNum(n > 0 ? static_cast<std::size_t>(n) : 0);
        }
        if (a.isMember("document_root")) setDocumentRoot(a["document_root"].asString());
        if (a.isMember("upload_path")) setUploadPath(a["upload_path"].asString());
        if (a.isMember("file_types")) {
            std::vector<std::string> types;
            // setFileTypes replaces any earlier set and lower-cases each entry.
            for (const auto& t : a["file_types"]) types.push_back(t.asString());
            setFileTypes(types);
        }
        if (a.isMember("static_files_cache_time"))
            setStaticFilesCacheTime(a["static_files_cache_time"].asInt());
        if (a.isMember("idle_connection_timeout"))
            setIdleConnectionTimeout(a["idle_connection_timeout"].asDouble());
        if (a.isMember("request_head_timeout")) setRequestHeadTimeout(a["request_head_timeout"].asDouble());
        if (a.isMember("request_body_timeout")) setRequestBodyTimeout(a["request_body_timeout"].asDouble());
        if (a.isMember("use_gzip")) enableGzip(a["use_gzip"].asBool());
        if (a.isMember("client_max_body_size")) {
            setClientMaxBodySize(parseSize(a["client_max_body_size"], "client_max_body_size"));
        }
        if (a.isMember("client_max_memory_body_size")) {
            setClientMaxMemoryBodySize(
                parseSize(a["client_max_memory_body_size"], "client_max_memory_body_size"));
        }
        if (a.isMember("pipelining_requests")) {
            const auto n = a["pipelining_requests"].asInt();
            // Zero or a negative number is ignored and the earlier value kept.
            if (n > 0) setPipeliningRequestsNumber(static_cast<std::size_t>(n));
        }
    }
    if (root.isMember("db_clients")) {
        const auto& dbs = root["db_clients"];
        if (!dbs.isArray()) throw std::runtime_error("db_clients is not an array");
        for (const auto& d : dbs) {
            const std::string rdbms = d.get("rdbms", "mysql").asString();
            // Only MySQL is accepted; any other rdbms value ends loading with an error.
            if (rdbms != "mysql") throw std::runtime_error("unsupported database type " + rdbms);
            orm::DbConfig cfg;
            cfg.name = d.get("name", "default").asString();
            cfg.host = d.get("host", "127.0.0.1").asString();
            cfg.port = d.get("port", 3306).asUInt();
            cfg.dbname = d.get("dbname", "").asString();
            cfg.user = d.get("user", "").asString();
            cfg.passwd = d.get("passwd", "").asString();
            // charset takes precedence, then client_encoding, then utf8mb4.
            cfg.characterSet = d.get("charset", d.get("client_encoding", "utf8mb4")).asString();
            const int connections = d.get("connection_number", 1).asInt();
            // A count of zero or less becomes 1, and a timeout of zero or less becomes 0.
            cfg.connectionNumber = connections > 0 ? static_cast<std::size_t>(connections) : 1;
            const double timeout = d.get("timeout", 0).asDouble();
            cfg.timeout = timeout > 0 ? timeout : 0;
            // A client with a name already in use replaces the earlier one.
            addDbClient(cfg.name, orm::DbClient::newMysqlClient(cfg));
        }
    }
    return *this;
}

App& App::addListener(const std::string& address, std::uint16_t port) {
    impl_->listeners.push_back({address, port});
    return *this;
}
App& App::setThreadNum(std::size_t threads) {
    impl_->threads = threads;
    return *this;
}
App& App::setClientMaxBodySize(std::size_t bytes) {
    impl_->config.maxBodyBytes = bytes;
    return *this;
}
App& App::setClientMaxMemoryBodySize(std::size_t bytes) {
    impl_->config.maxMemoryBodyBytes = bytes;
    return *this;
}
App& App::setIdleConnectionTimeout(double seconds) {
    impl_->config.idleTimeout = seconds;
    return *this;
}
App& App::setRequestHeadTimeout(double seconds) {
    impl_->config.headTimeout = seconds;
    return *this;
}
App& App::setRequestBodyTimeout(double seconds) {
    impl_->config.bodyTimeout = seconds;
    return *this;
}
App& App::enableGzip(bool on) {
    impl_->config.gzip = on;
    return *this;
}
App& App::setDocumentRoot(const std::string& root) {
    impl_->config.documentRoot = root;
    return *this;
}
App& App::setUploadPath(const std::string& path) {
    impl_->config.uploadPath = path;
    return *this;
}
App& App::setFileTypes(const std::vector<std::string>& types) {
    impl_->config.fileTypes.clear();
    // Lower-cased, so lookups against this set must lower-case too.
    for (const auto& t : types) impl_->config.fileTypes.insert(detail::toLower(t));
    return *this;
}
App& App::setStaticFilesCacheTime(int seconds) {
    impl_->config.staticCacheSeconds = seconds;
    return *this;
}
App& App::setPipeliningRequestsNumber(std::size_t n) {
    // A value of 0 is raised to 1.
    impl_->config.pipelining = n > 0 ? n : 1;
    return *this;
}
App& App::setStopTimeout(double seconds) {
    // A negative timeout is stored as 0, which stops waiting at once.
    impl_->stopTimeout = seconds > 0 ? seconds : 0;
    return *this;
}
App& App::addStopStep(StopStep step) {
    impl_->stopSteps.push_back(std::move(step));
    return *this;
}
double App::stopTimeout() const {
    return impl_->stopTimeout;
}
App& App::addDbClient(const std::string& name, orm::DbClientPtr client) {
    // Under dbMutex, since getDbClient may run on loop threads at the same time.
    const zt::MutexLock lock(impl_->dbMutex);
    impl_->dbClients[name] = std::move(client);
    return *this;
}

std::size_t App::getThreadNum() const {
    // hardware_concurrency may return 0, hence the floor of 1.
    return impl_->threads > 0 ? impl_->threads : std::max(1u, std::thread::hardware_concurrency());
}
std::size_t App::getClientMaxBodySize() const {
    return impl_->config.maxBodyBytes;
}
double App::getIdleConnectionTimeout() const {
    return impl_->config.idleTimeout;
}
bool App::isGzipEnabled() const {
    return impl_->config.gzip;
}
const std::string& App::getDocumentRoot() const {
    return impl_->config.documentRoot;
}
const std::string& App::getUploadPath() const {
    return impl_->config.uploadPath;
}
int App::staticFilesCacheTime() const {
    return impl_->config.staticCacheSeconds;
}

void App::addRoute(bool regex, const std::string& pattern, RouteHandler handler,
                   std::vector<HttpMethod> methods, const std::string&) {
    // The last argument is accepted but not used.
    impl_->router.add(regex, pattern, std::move(handler), methods);
}

App& App::registerWebSocketController(const std::string& path,
                                      std::shared_ptr<WebSocketControllerBase> ctrl) {
    impl_->router.addWebSocket(path, std::move(ctrl));
    return *this;
}

EventLoop* App::getLoop() {
    return &impl_->mainLoop;
}

EventLoop* App::getIOLoop(std::size_t i) {
    // The I/O loops exist only once run has created them. The index wraps: with 5 loops, index 7
    // gives loop 2.
    if (impl_->ioLoops.empty()) return nullptr;
    return impl_->ioLoops[i % impl_->ioLoops.size()].get();
}

orm::DbClientPtr App::getDbClient(const std::string& name) {
    const zt::MutexLock lock(impl_->dbMutex);
    const auto it = impl_->dbClients.find(name);
    // An unknown name gives a null pointer.
    return it == impl_->dbClients.end() ? nullptr : it->second;
}

void App::run() {
    auto& d = *impl_;
    // A second run while one is active throws, and the running flag stays set.
    if (d.running.exchange(true)) throw std::runtime_error("the application is already running");
    // With SIGPIPE ignored, a write to a closed socket returns an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    // glibc then serves blocks of at least kLargeBufferBytes by mmap, and they go back to the
    // system when freed.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(detail::limits::kLargeBufferBytes));

    const std::size_t n = getThreadNum();
    for (std::size_t i = 0; i < n; ++i) d.ioLoops.push_back(std::make_unique<EventLoop>());
    std::vector<EventLoop*> loops;
    for (auto& l : d.ioLoops) loops.push_back(l.get());

    // Taken before the listeners open: a client that sees the port may stop us at once. SIGUSR2 is
    // the supervisor's stop. Heard on the accept loop, so that a handler holding the main loop cannot
    // keep the stop from starting.
    boost::asio::signal_set signals(detail::ioOf(d.acceptLoop), SIGINT, SIGTERM, SIGUSR2);
    signals.async_wait([&d](const boost::system::error_code& ec, int) {
        if (!ec) d.beginStop();
    });

    std::vector<std::uint16_t> ports;
    // If any listen fails, the server is stopped, running is cleared and the error is rethrown.
    // The signal set goes away as run unwinds.
    try {
        for (const auto& l : d.listeners)
            ports.push_back(d.server.listen(l.address, l.port, &d.acceptLoop, loops));
    } catch (...) {
        d.server.stop();
        d.running = false;
        throw;
    }
    {
        const zt::MutexLock lock(d.portsMutex);
        // The ports are published only after every listener has opened.
        d.ports = ports;
    }
    // Each I/O loop and the accept loop get their own thread. The main loop runs on the thread
    // that called run.
    for (auto& l : d.ioLoops) d.threadsRunning.emplace_back([loop = l.get()] { loop->loop(); });
    d.threadsRunning.emplace_back([&d] { d.acceptLoop.loop(); });

    if (!d.quitRequested) d.mainLoop.loop();
    // Tells settle and drain that waiting is over, whether the stop came from drain, quit or
    // elsewhere.
    d.mainEnded = true;

    // The server stops before the loops quit, and every thread is joined before any shared state
    // is cleared.
    d.server.stop();
    d.acceptLoop.quit();
    for (auto& l : d.ioLoops) l->quit();
    for (auto& t : d.threadsRunning) t.join();
    d.threadsRunning.clear();
    // Only now: the signal set belongs to the accept loop's thread while that runs.
    boost::system::error_code ec;
    signals.cancel(ec);
    {
        const zt::MutexLock lock(d.portsMutex);
        d.ports.clear();
    }
    {
        // The flag is set under endMutex before the notify, so drain cannot miss it between its
        // check and its wait.
        const zt::MutexLock lock(d.endMutex);
        d.runEnded = true;
    }
    d.endChanged.notify_all();
    // The stopper thread exists only when a stop signal arrived, so it is joined only then.
    if (d.stopper.joinable()) d.stopper.join();
    d.running = false;
}

void App::quit() {
    // Uses the same flag as drain, so a quit made before run reaches the main loop still takes
    // effect.
    impl_->quitRequested = true;
    impl_->mainLoop.quit();
}

bool App::isRunning() const {
    return impl_->running;
}

std::vector<std::uint16_t> App::listeningPorts() const {
    const zt::MutexLock lock(impl_->portsMutex);
    // A copy under the lock. It is empty before run opens the listeners and after run ends.
    return impl_->ports;
}

}  // namespace web
