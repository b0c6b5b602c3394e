// A ztlogin for the road tests while the program's own start-up does not yet create the kernel link
// and the message stores: the same service objects, configuration, message routes and kernel link,
// started the same way from an installation directory.
#include <iostream>
#include <string>

#include "api_message.h"
#include "config_json.h"
#include "fun_common.h"
#include "fun_config.h"
#include "mysql_config.h"
#include "mysql_login.h"
#include "mysql_message_group.h"
#include "mysql_message_user.h"
#include "run_mid_cache.h"
#include "server_key.h"
#include "tcp_client.h"
#include "tcp_parser.h"
#include "web/app.h"

// These database globals are defined here and set at the start of main.
Tmysql_login* g_mysql_login = nullptr;
Tmysql_message_user* g_mysql_message_user = nullptr;
Tmysql_message_group* g_mysql_message_group = nullptr;

int main() {
    // Every service object is created before the key, the dispatcher or the configuration touches
    // it.
    g_fun_common = new Tfun_common();
    g_fun_config = new Tfun_config();
    g_tcp_client = new Ttcp_client();
    g_run_mid_cache = new Trun_mid_cache();
    g_mysql_login = new Tmysql_login();
    g_mysql_config = new Tmysql_config();
    g_mysql_message_user = new Tmysql_message_user();
    g_mysql_message_group = new Tmysql_message_group();
    std::string problem;
    setServerKey(readServerKey(g_fun_common->getCurrentFilename("config/server.ini"), problem));
    // The dispatcher is installed before any connect, so no frame from the kernel arrives without
    // it.
    installKernelDispatcher(*g_tcp_client);

    try {
        // The generated configuration file feeds the four databases and the web app, and is
        // deleted only after all five have read it. An exception from any of them ends start-up
        // with exit code 1 before routes are registered.
        const std::string path = generateConfigJson();
        for (Tmysql_parent* db :
             {static_cast<Tmysql_parent*>(g_mysql_login), static_cast<Tmysql_parent*>(g_mysql_config),
              static_cast<Tmysql_parent*>(g_mysql_message_user),
              static_cast<Tmysql_parent*>(g_mysql_message_group)})
            db->initFromJson(path);
        web::app().loadConfigFile(path);
        g_fun_common->deleteFile(path);
    } catch (const std::exception& e) {
        std::cerr << "Failed to load configuration: " << e.what() << std::endl;
        return 1;
    }
    api_message::registerRoutes();

    int exit_code = 0;
    // Runs on the event loop once run() starts. The kernel is contacted only after the database
    // answers; a failed test stops the loop and main returns 1.
    web::app().getLoop()->queueInLoop([&exit_code] {
        if (!g_mysql_login->testDatabaseConnection()) {
            exit_code = 1;
            web::app().quit();
            return;
        }
        const Tkernel_address kernel =
            readKernelAddress(g_fun_common->getCurrentFilename("config/ztkernel.ini"));
        g_tcp_client->connect(kernel.host, kernel.port);
    });
    web::app().run();
    // exit_code was captured by reference, which holds because main outlives run().
    return exit_code;
}
