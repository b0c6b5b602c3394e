// ztlogin: answers the console switches, creates the service objects, generates and loads the
// framework configuration, registers the routes and runs the framework until SIGTERM, SIGINT or
// SIGUSR2, whose stop answers every request already read and sends what the kernel link holds.
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <string>

#include "config/shared_settings.h"
#include "console/console.h"
#include "web/app.h"
#include "web/log.h"
#include "ztlogin/push_client.h"
#include "ztlogin/server_key.h"
#include "ztlogin/src/api_app.h"
#include "ztlogin/src/api_edit.h"
#include "ztlogin/src/api_group.h"
#include "ztlogin/src/api_home.h"
#include "ztlogin/src/api_market.h"
#include "ztlogin/src/api_message.h"
#include "ztlogin/src/api_message_status.h"
#include "ztlogin/src/api_register.h"
#include "ztlogin/src/api_sdk.h"
#include "ztlogin/src/api_sync.h"
#include "ztlogin/src/api_test.h"
#include "ztlogin/src/config_json.h"
#include "ztlogin/src/fun_common.h"
#include "ztlogin/src/fun_config.h"
#include "ztlogin/src/ini_file.h"
#include "ztlogin/src/mysql_config.h"
#include "ztlogin/src/mysql_group.h"
#include "ztlogin/src/mysql_login.h"
#include "ztlogin/src/mysql_market.h"
#include "ztlogin/src/mysql_message_group.h"
#include "ztlogin/src/mysql_message_user.h"
#include "ztlogin/src/notify_watcher.h"
#include "ztlogin/src/run_mid_cache.h"
#include "ztlogin/src/tcp_client.h"
#include "ztlogin/src/tcp_parser.h"
#include "ztlogin/temp_download.h"

namespace {

// Exit code of a run that the start-up task ended.
int g_exit_code = 0;

// Without a valid key the kernel refuses the link, and no post would reach an online user.
void loadServerKey() {
    std::string problem;
    std::string key = readServerKey(g_fun_common->getCurrentFilename("config/server.ini"), problem);
    if (key.empty())
        throw zt::ConfigError("no valid server key (" + problem +
                              "); the kernel would not accept this server");
    setServerKey(std::move(key));
}

// Read at start, so that a malformed file stops the start rather than the link.
Tkernel_address g_kernel_address;

// Every database object reads its client name from the generated file before any query.
void initDatabaseObjects(const std::string& path) {
    for (Tmysql_parent* db :
         std::initializer_list<Tmysql_parent*>{g_mysql_login, g_mysql_config, g_mysql_message_user,
                                               g_mysql_message_group, g_mysql_market, g_mysql_group}) {
        db->initFromJson(path);
    }
}

void registerOwnRoutes() {
    // The framework answers HEAD on a GET route by running its GET; the push service must never
    // see a request for a HEAD, so a HEAD on a forwarded path stays 405.
    web::app().registerHandlerViaRegex(
        "/api/v12/(.*)",
        [](const web::HttpRequestPtr&, web::ResponseCallback&& callback, const std::vector<std::string>&) {
            auto response = web::HttpResponse::newHttpResponse(web::k405MethodNotAllowed, web::CT_TEXT_PLAIN);
            response->setBody("Method Not Allowed");
            response->addHeader("Allow", "GET, POST, PUT, DELETE, OPTIONS, PATCH");
            callback(response);
        },
        {web::Head}, "");
    web::app().registerHandlerViaRegex(
        "/api/v12/(.*)",
        [](const web::HttpRequestPtr& req, web::ResponseCallback&& callback,
           const std::vector<std::string>&) { forwardToNode(req, std::move(callback)); },
        {web::Get, web::Post, web::Put, web::Delete, web::Options, web::Patch}, "");
    // Registered before the GET, which would otherwise answer the HEAD as a GET and use the file up.
    web::app().registerHandlerViaRegex(
        "/temp/(.*)",
        [](const web::HttpRequestPtr& req, web::ResponseCallback&& callback,
           const std::vector<std::string>& captures) {
            handleTempDownload(req, std::move(callback), captures.empty() ? std::string() : captures.front(),
                               TempDownloadUse::look);
        },
        {web::Head}, "");
    web::app().registerHandlerViaRegex(
        "/temp/(.*)",
        [](const web::HttpRequestPtr& req, web::ResponseCallback&& callback,
           const std::vector<std::string>& captures) {
            handleTempDownload(req, std::move(callback), captures.empty() ? std::string() : captures.front());
        },
        {web::Get}, "");
}

// Every client connection takes a descriptor, and the usual soft limit (1024) would refuse clients long
// before the hard limit does. A hard limit of "unlimited" cannot be a soft one; the kernel's own ceiling
// stands in for it then.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    rlim_t target = limit.rlim_max;
    if (target == RLIM_INFINITY) {
        std::ifstream nrOpen("/proc/sys/fs/nr_open");
        unsigned long ceiling = 0;
        if (!(nrOpen >> ceiling) || ceiling <= limit.rlim_cur) return;
        target = ceiling;
    }
    limit.rlim_cur = target;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::cerr << "Warning: cannot raise the open-file limit to " << target << std::endl;
    }
}

// Age at which unfetched file-mode downloads go; config/ztlogin.ini may shorten it.
double staleDownloadAge() {
    const auto ini = readQualifiedIni(g_fun_common->getCurrentFilename("config/ztlogin.ini"), "ztlogin");
    const double seconds = ini ? ini->GetReal("ztlogin", "temp_file_max_age", kUnfetchedDownloadMaxAgeSeconds)
                               : kUnfetchedDownloadMaxAgeSeconds;
    return seconds > 0 ? seconds : kUnfetchedDownloadMaxAgeSeconds;
}

// Bound of a graceful stop; config/ztlogin.ini may change it.
constexpr double kDefaultStopTimeoutSeconds = 10;

double stopTimeout() {
    const auto ini = readQualifiedIni(g_fun_common->getCurrentFilename("config/ztlogin.ini"), "ztlogin");
    const double seconds = ini ? ini->GetReal("ztlogin", "stop_timeout", kDefaultStopTimeoutSeconds)
                               : kDefaultStopTimeoutSeconds;
    return seconds > 0 ? seconds : kDefaultStopTimeoutSeconds;
}

// Once every request read before the stop is answered: what the kernel link holds goes out, and the
// kernel's answers to it (undelivered-message notices with their pushes) are handled; then what
// those handlers queued for the kernel goes out too.
void addKernelLinkStopSteps() {
    web::app().addStopStep([](std::chrono::steady_clock::time_point deadline) {
        Ttcp_socket& link = g_tcp_client->socket();
        if (link.flush(deadline)) link.awaitEchoes(deadline);
    });
    web::app().addStopStep(
        [](std::chrono::steady_clock::time_point deadline) { g_tcp_client->socket().flush(deadline); });
}

void connectKernelServer() {
    g_tcp_client->connect(g_kernel_address.host, g_kernel_address.port);
}

void endStartup() {
    g_exit_code = 1;
    web::app().quit();
}

void startupTask() {
    if (g_mysql_login == nullptr) return;
    const bool connected = g_mysql_login->testDatabaseConnection();
    std::fflush(stdout);
    std::fflush(stderr);
    if (!connected) {
        web::logFatal("数据库连接失败，程序终止");
        endStartup();
        return;
    }
    // On a database from before the post-number marks no user's first post after a start is stored
    // and no clear deletes anything; better not to start.
    const std::string problem = g_mysql_message_user->postMarkTableProblem();
    if (!problem.empty()) {
        web::logFatal("Table zelt_msg_post_mark cannot be read (" + problem +
                      "): load db/10_schema.sql into the database again, as README.md, \"Upgrading\", says");
        endStartup();
        return;
    }
    connectKernelServer();
}

}  // namespace

int main(int argc, char* argv[]) {
    if (console::detect_usage_params(argc, argv, console::kLoginWording)) return 0;
    console::displayLogo(console::kLoginWording, true);
    console::printVersion(console::kLoginWording);
    raiseDescriptorLimit();

    g_fun_common = new Tfun_common();
    try {
        g_fun_config = new Tfun_config();
    } catch (const std::exception& e) {
        std::cerr << "Failed to load configuration: " << e.what() << std::endl;
        return 1;
    }
    g_tcp_client =
        new Ttcp_client(readKernelLinkOptions(g_fun_common->getCurrentFilename("config/ztlogin.ini")));
    installKernelDispatcher(*g_tcp_client);
    g_run_mid_cache = new Trun_mid_cache();
    g_mysql_login = new Tmysql_login();
    g_mysql_config = new Tmysql_config();
    g_mysql_message_user = new Tmysql_message_user();
    g_mysql_message_group = new Tmysql_message_group();
    g_mysql_market = new Tmysql_market();
    g_mysql_group = new Tmysql_group();

    std::string configPath;
    try {
        loadServerKey();
        g_kernel_address = readKernelAddress(g_fun_common->getCurrentFilename("config/ztkernel.ini"));
        configPath = generateConfigJson();
        initDatabaseObjects(configPath);
        web::app().loadConfigFile(configPath);
        g_fun_common->deleteFile(configPath);
    } catch (const std::exception& e) {
        std::cerr << "Failed to load configuration: " << e.what() << std::endl;
        if (!configPath.empty()) g_fun_common->deleteFile(configPath);
        return 1;
    }

    // Controllers register in the order api_test, api_home, api_register, api_market, api_message,
    // api_sync, api_app, api_sdk, api_edit, api_group, api_message_status; then our own regex routes.
    api_test::registerRoutes();
    api_home::registerRoutes();
    api_register::registerRoutes();
    api_market::registerRoutes();
    api_message::registerRoutes();
    api_sync::registerRoutes();
    api_app::registerRoutes();
    api_sdk::registerRoutes();
    api_edit::registerRoutes();
    api_group::registerRoutes();
    api_message_status::registerRoutes();
    registerOwnRoutes();

    web::app().setStopTimeout(stopTimeout());
    addKernelLinkStopSteps();
    web::app().getLoop()->queueInLoop(startupTask);
    startStaleDownloadSweep(g_fun_common->getCurrentFilename("temp"), staleDownloadAge());

    const std::string notifyDir = g_fun_common->getCurrentFilename("/notify");
    if (g_fun_common->isDirectory(notifyDir)) setupFileWatcher(notifyDir);

    try {
        web::app().run();
    } catch (const std::exception& e) {
        // One write, so that the database threads' log lines cannot land inside it.
        std::cerr << std::string("Fatal error: ") + e.what() + "\n" << std::flush;
        // A listener that cannot open is a start that failed, and whoever started us must see it.
        return 1;
    }
    return g_exit_code;
}
