// The real ztlogin in a temporary installation: console switches, start-up failures and exit codes,
// and, with the private database, the forwarding and download routes over real sockets.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "console/ports.h"
#include "db_config.h"
#include "http_client.h"
#include "login_install.h"
#include "net.h"
#include "push_double.h"
#include "tcp_relay.h"
#include "test_env.h"
#include "wait.h"

namespace fs = std::filesystem;
using zt::test::LoginInstall;
using zt::test::PushDouble;

namespace {

const std::string kVersionLine = "\033[33mLogin Server\033[0m \033[32m12.4.4\033[0m";
const std::string kEngineLine = "\033[33mLogin Server Engine\033[0m \033[32m6800\033[0m";

// config/mysql.ini on a port where no database listens.
void writeDeadDatabaseConfig(LoginInstall& install) {
    install.writeStandardConfig("127.0.0.1", zt::test::freePort(), "root", zt::test::freePort());
}

TEST(LoginSwitches, VersionWordsAnswerAndExitWithoutReadingConfiguration) {
    for (const char* word : {"VERSION", "-V", "--Ver", "version"}) {
        LoginInstall install;
        install.start({word, "ignored"});
        EXPECT_EQ(install.waitForExit(30), 0) << word;
        EXPECT_NE(install.out().find(kVersionLine), std::string::npos) << word;
        EXPECT_EQ(install.out().find("Login Server Engine"), std::string::npos) << word;
        EXPECT_FALSE(install.exists("temp")) << word;
        EXPECT_EQ(install.err(), "") << word;
    }
}

TEST(LoginSwitches, WorkerPrintsTheRecommendation) {
    LoginInstall install;
    install.start({"-worker"});
    EXPECT_EQ(install.waitForExit(30), 0);
    EXPECT_NE(install.out().find("recommended worker number: "), std::string::npos);
    EXPECT_FALSE(install.exists("temp"));
}

TEST(LoginSwitches, OtherWordsStartTheServer) {
    for (const char* word : {"--versions", "-vv", "-x"}) {
        LoginInstall install;
        writeDeadDatabaseConfig(install);
        install.start({word});
        // Started for real: the banner's engine line, then the failed database test ends it with 1.
        EXPECT_EQ(install.waitForExit(60), 1) << word << install.err();
        EXPECT_NE(install.out().find(kEngineLine), std::string::npos) << word;
        EXPECT_NE(install.out().find(kVersionLine), std::string::npos) << word;
    }
}

TEST(LoginStartup, DatabaseDownEndsWithExitCodeOne) {
    LoginInstall install;
    writeDeadDatabaseConfig(install);
    install.start();
    EXPECT_EQ(install.waitForExit(60), 1);
    EXPECT_NE(install.err().find("Database Connection failed: "), std::string::npos) << install.err();
    EXPECT_NE(install.err().find("数据库连接失败，程序终止"), std::string::npos) << install.err();
    // The engine line shows the built-in port, not the configured one.
    EXPECT_NE(install.out().find(kEngineLine), std::string::npos);
    EXPECT_EQ(install.err().find("server key"), std::string::npos) << "the standard config carries a key";
}

// A port that is taken is a start that failed: exit code 1 with the cause on standard error, where
// ztprocess and the operator see it, and no database test after it.
TEST(LoginStartup, AHeldPortEndsWithExitCodeOneNamingTheAddress) {
    LoginInstall install;
    writeDeadDatabaseConfig(install);
    const int holder = zt::test::listenLoopback(install.httpPort());
    ASSERT_GE(holder, 0);
    install.start();
    EXPECT_EQ(install.waitForExit(60), 1) << install.err();
    ::close(holder);
    EXPECT_NE(install.err().find("Fatal error: Cannot listen on 127.0.0.1:" +
                                 std::to_string(install.httpPort()) + ": Address already in use"),
              std::string::npos)
        << install.err();
    EXPECT_EQ(install.err().find("数据库连接失败"), std::string::npos) << install.err();
}

TEST(LoginStartup, UncreatableTempFailsTheConfiguration) {
    LoginInstall install;
    writeDeadDatabaseConfig(install);
    install.writeFile("temp", "a file where the directory should be");
    install.start();
    EXPECT_EQ(install.waitForExit(30), 1);
    EXPECT_NE(install.err().find("Failed to load configuration: Failed to create output JSON file: "),
              std::string::npos)
        << install.err();
}

// A configuration that cannot be written whole (a full temp/, played by a file-size limit below its
// size) fails the start, and each failed start leaves nothing behind in temp/.
TEST(LoginStartup, AConfigurationThatCannotBeWrittenLeavesNothingInTemp) {
    LoginInstall install;
    writeDeadDatabaseConfig(install);
    // Room for the error line on standard error, not for the configuration.
    constexpr unsigned long kRoom = 512;
    for (int start = 0; start < 3; ++start) {
        install.start({}, kRoom);
        EXPECT_EQ(install.waitForExit(30), 1) << install.err();
        EXPECT_NE(install.err().find("Failed to load configuration: Failed to create output JSON file: "),
                  std::string::npos)
            << install.err();
        ASSERT_TRUE(install.exists("temp"));
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(install.dir() + "/temp"))
            left.push_back(entry.path().filename().string());
        EXPECT_TRUE(left.empty()) << "after start " << start + 1 << ": " << left.size() << " files, "
                                  << left.front();
    }
}

// Without a valid key the kernel would refuse the link: the start ends before the database test,
// naming the file. The same valid key written twice is the key.
TEST(LoginStartup, WithoutAValidServerKeyTheStartEndsNamingTheFile) {
    const std::string key = "0123456789abcdef0123456789abcdef";
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"[worker]\nztlogin=2\n", "no server_key in section [security] of "},
        {"", "no server_key in section [security] of "},
        {"[security]\nserver_key=123\n", "server_key in "},
        {"[security]\nserver_key=" + key + "\nserver_key=" + key.substr(1) + "0\n",
         "config/server.ini: [security]"},
    };
    for (const auto& [text, reason] : refused) {
        LoginInstall install;
        writeDeadDatabaseConfig(install);
        install.writeFile("config/server.ini", text);
        install.start();
        EXPECT_EQ(install.waitForExit(60), 1) << text;
        EXPECT_NE(install.err().find("Failed to load configuration: no valid server key ("),
                  std::string::npos)
            << text << install.err();
        EXPECT_NE(install.err().find(reason), std::string::npos) << text << install.err();
        EXPECT_NE(install.err().find(install.dir() + "/config/server.ini"), std::string::npos)
            << install.err();
        EXPECT_EQ(install.err().find("Database Connection failed"), std::string::npos) << text;
    }
    LoginInstall install;
    writeDeadDatabaseConfig(install);
    install.writeFile("config/server.ini", "[security]\nserver_key=" + key + "\nserver_key=" + key + "\n");
    install.start();
    EXPECT_EQ(install.waitForExit(60), 1);
    EXPECT_NE(install.err().find("Database Connection failed"), std::string::npos) << install.err();
    EXPECT_EQ(install.err().find("server key"), std::string::npos) << install.err();
}

// Numbers no listener or database client can take stop the start naming the file and the key the
// operator wrote, never the generated file; a text that is no number keeps the default, said.
TEST(LoginStartup, NumbersOutOfRangeEndTheStartNamingFileAndKey) {
    struct Case {
        std::string file;
        std::string text;
        std::string message;  // after the installation's directory
    };
    const std::vector<Case> cases = {
        {"config/ztlogin.ini", "[ztlogin]\nport=0\n",
         "/config/ztlogin.ini: [ztlogin] port=0 is out of range (1 to 65535)"},
        {"config/ztlogin.ini", "[ztlogin]\nport=70000\n",
         "/config/ztlogin.ini: [ztlogin] port=70000 is out of range"},
        {"config/ztlogin.ini", "[ztlogin]\nport=99999999999\n",
         "/config/ztlogin.ini: [ztlogin] port=99999999999 is out"},
        {"config/mysql.ini", "[mysql]\nport=99999999999\n",
         "/config/mysql.ini: [mysql] port=99999999999 is out of range"},
        {"config/mysql.ini", "[mysql]\nthreads=99999999999\n",
         "/config/mysql.ini: [mysql] threads=99999999999 is out"},
        {"config/server.ini",
         "[worker]\nztlogin=99999999999\n[security]\nserver_key=0123456789abcdef0123456789abcdef\n",
         "/config/server.ini: [worker] ztlogin=99999999999 is out of range"},
        {"config/ztlogin.ini", "[ztlogin]\nport=1\nstray\n", "/config/ztlogin.ini: syntax error on line 3"},
        {"config/ztkernel.ini", "[ztkernel]\noops\nport=7866\n",
         "/config/ztkernel.ini: syntax error on line 2"},
        {"config/ztkernel.ini", "[ztkernel]\nport=6866\nport=7866\n",
         "/config/ztkernel.ini: [ztkernel] port is given twice with different values, on lines 2 and 3"},
    };
    for (const Case& c : cases) {
        LoginInstall install;
        writeDeadDatabaseConfig(install);
        install.writeFile(c.file, c.text);
        install.start();
        EXPECT_EQ(install.waitForExit(60), 1) << c.text;
        EXPECT_NE(install.err().find("Failed to load configuration: " + install.dir() + c.message),
                  std::string::npos)
            << c.text << install.err();
        EXPECT_EQ(install.err().find("/temp/"), std::string::npos) << install.err();
        EXPECT_EQ(install.err().find("Database Connection failed"), std::string::npos) << c.text;
    }
    LoginInstall install;
    writeDeadDatabaseConfig(install);
    install.writeFile("config/ztlogin.ini", "[ztlogin]\naddr=127.0.0.1\nport=abc\n");
    install.start();
    // 6800 may be held by another test: whatever the listener does, the default was said.
    EXPECT_TRUE(install.waitForExit(60));
    EXPECT_NE(install.err().find("Warning: " + install.dir() + "/config/ztlogin.ini: [ztlogin] port=abc is not a "
                                 "number; using 6800"),
              std::string::npos)
        << install.err();
}

// A malformed config/mysql.ini stops the start before the framework configuration is written; a
// start never comes to the database test.
TEST(LoginStartup, MalformedMysqlIniEndsWithExitCodeOneNamingFileAndLine) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"[mysql]\nhost=127.0.0.1\nrunmode=1\nbroken line\ndbex=zeltra_market\n", 4},
        {"[mysql\nrunmode=1\n", 1},
    };
    for (const auto& [text, line] : cases) {
        LoginInstall install;
        writeDeadDatabaseConfig(install);
        install.writeFile("config/mysql.ini", text);
        install.start();
        EXPECT_EQ(install.waitForExit(30), 1) << text;
        EXPECT_NE(install.err().find("Failed to load configuration: " + install.dir() +
                                     "/config/mysql.ini: syntax error on line " + std::to_string(line)),
                  std::string::npos)
            << text << install.err();
        EXPECT_EQ(install.err().find("Database Connection failed"), std::string::npos) << text;
        EXPECT_FALSE(install.exists("temp")) << text;
    }
}

// A mysql.ini that exists but cannot be read stops the start as a malformed one does: taking the
// defaults would start on a database nobody chose.
TEST(LoginStartup, UnreadableMysqlIniEndsWithExitCodeOneNamingTheFile) {
    LoginInstall install;
    writeDeadDatabaseConfig(install);
    // Even root cannot read a directory as a file.
    fs::remove(install.dir() + "/config/mysql.ini");
    fs::create_directory(install.dir() + "/config/mysql.ini");
    install.start();
    EXPECT_EQ(install.waitForExit(30), 1);
    EXPECT_NE(install.err().find("Failed to load configuration: " + install.dir() +
                                 "/config/mysql.ini: cannot be read"),
              std::string::npos)
        << install.err();
    EXPECT_EQ(install.err().find("Using default values"), std::string::npos) << install.err();
    EXPECT_EQ(install.err().find("Database Connection failed"), std::string::npos) << install.err();
    EXPECT_FALSE(install.exists("temp"));
}

// Without mysql.ini ztlogin takes the defaults the kernel shares: office mode on zeltra_office, as
// root without a password on 127.0.0.1 at the default port, which is relayed to the private database
// so that the database the connections chose can be seen.
TEST(LoginStartup, MissingMysqlIniStartsInOfficeModeOnTheOfficeDatabase) {
    const auto db = zt::test::requireDb();
    if (!db) return;
    if (db->host != "127.0.0.1" || db->user != "root" || !db->password.empty())
        GTEST_SKIP() << "the private database does not take the default account";
    zt::test::TcpRelay relay(IMSVR_MYSQL_PORT, static_cast<std::uint16_t>(db->port));
    if (!relay.listening()) GTEST_SKIP() << "port " << IMSVR_MYSQL_PORT << " is taken";
    PushDouble push;
    LoginInstall install;
    install.writeStandardConfig(db->host, db->port, db->user, push.port());
    fs::remove(install.dir() + "/config/mysql.ini");
    install.start();
    ASSERT_TRUE(install.waitUntilListening(60)) << install.err();
    EXPECT_NE(install.err().find("config/mysql.ini not found. Using default values."), std::string::npos)
        << install.err();
    const auto answer =
        zt::test::httpRequest(install.httpPort(), "POST", "/api/v12/test", "{}", "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->json["config"]["run_mode"], 0) << answer->body;

    const std::vector<std::uint16_t> ports = relay.upstreamPorts();
    ASSERT_FALSE(ports.empty()) << "ztlogin never used the default port";
    const auto admin = web::orm::DbClient::newMysqlClient(zt::test::dbConfig(*db, "admin", ""));
    // Client address ("127.0.0.1:port" or "localhost:port") by port -> its database.
    std::map<std::uint16_t, std::string> dbOf;
    for (const auto& row : admin->execSqlSync("SELECT HOST, DB FROM information_schema.PROCESSLIST")) {
        const std::string host = row["HOST"].as<std::string>();
        const size_t colon = host.rfind(':');
        if (colon == std::string::npos) continue;
        dbOf[static_cast<std::uint16_t>(std::stoul(host.substr(colon + 1)))] =
            row["DB"].isNull() ? "" : row["DB"].as<std::string>();
    }
    size_t open = 0;
    for (const std::uint16_t port : ports) {
        const auto it = dbOf.find(port);
        if (it == dbOf.end()) continue;
        ++open;
        EXPECT_EQ(it->second, "zeltra_office") << "port " << port;
    }
    EXPECT_GT(open, 0u) << "no connection of ztlogin is open";
    EXPECT_EQ(install.stop(), 0) << install.err();
}

// The run mode ztlogin works in is always that of the database it connected to: the other mode's
// database does not exist, so taking it would end the start.
TEST(LoginStartup, RunModeAndDatabaseComeFromOneReading) {
    const auto db = zt::test::requireDb();
    if (!db) return;
    const std::string absent = "zt_absent_" + std::to_string(::getpid());
    const std::vector<std::pair<std::string, int>> cases = {
        {"runmode=0\ndb=zeltra_office\ndbex=" + absent + "\n", 0},
        {"runmode=1\ndb=" + absent + "\ndbex=zeltra_market\n", 1},
    };
    for (const auto& [mode, runMode] : cases) {
        PushDouble push;
        LoginInstall install;
        install.writeStandardConfig(db->host, db->port, db->user, push.port());
        install.writeFile("config/mysql.ini", "[mysql]\nhost=" + db->host +
                                                  "\nport=" + std::to_string(db->port) +
                                                  "\nuser=" + db->user + "\nthreads=2\n" + mode);
        install.start();
        ASSERT_TRUE(install.waitUntilListening(60)) << mode << install.err();
        const auto answer =
            zt::test::httpRequest(install.httpPort(), "POST", "/api/v12/test", "{}", "application/json");
        ASSERT_TRUE(answer) << mode;
        EXPECT_EQ(answer->json["config"]["run_mode"], runMode) << mode << answer->body;
        EXPECT_EQ(install.stop(), 0) << mode << install.err();
    }
}

// A database from before the post-number marks: ztlogin names the table and the upgrade step and does
// not start; once the step has run (the schema loaded again) it starts.
TEST(LoginStartup, DatabaseWithoutThePostMarkTableEndsWithExitCodeOneNamingTheUpgrade) {
    const auto db = zt::test::requireDb();
    if (!db) return;
    const std::string name = "zt_before_marks_" + std::to_string(::getpid());
    ASSERT_TRUE(zt::test::createSchemaDatabase(*db, name));
    const auto admin = web::orm::DbClient::newMysqlClient(zt::test::dbConfig(*db, "admin", name));
    struct Drop {
        web::orm::DbClientPtr admin;
        std::string name;
        ~Drop() {
            try {
                admin->execSqlSync("DROP DATABASE IF EXISTS `" + name + "`");
            } catch (const std::exception& e) {
                ADD_FAILURE() << "cannot drop " << name << ": " << e.what();
            }
        }
    } drop{admin, name};
    admin->execSqlSync("DROP TABLE zelt_msg_post_mark");

    PushDouble push;
    const auto startOn = [&](LoginInstall& install) {
        install.writeStandardConfig(db->host, db->port, db->user, push.port());
        install.writeFile("config/mysql.ini", "[mysql]\nhost=" + db->host +
                                                  "\nport=" + std::to_string(db->port) +
                                                  "\nuser=" + db->user + "\npswd=" + db->password +
                                                  "\nrunmode=0\nthreads=2\ndb=" + name + "\n");
        install.start();
    };
    {
        LoginInstall install;
        startOn(install);
        EXPECT_EQ(install.waitForExit(60), 1) << install.err();
        EXPECT_NE(install.out().find("Database Connected."), std::string::npos) << "SELECT 1 answered";
        for (const char* part : {"zelt_msg_post_mark", "db/10_schema.sql", "README.md", "\"Upgrading\""})
            EXPECT_NE(install.err().find(part), std::string::npos) << part << "\n" << install.err();
    }

    zt::test::loadSchema(*db, name);
    LoginInstall install;
    startOn(install);
    ASSERT_TRUE(install.waitUntilListening(60)) << install.err();
    EXPECT_EQ(install.stop(), 0) << install.err();
}

// A running ztlogin on the private database with a push double behind it.
class RunningLogin : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto db = zt::test::requireDb();
        if (!db) return;
        push_ = std::make_unique<PushDouble>();
        install_.writeStandardConfig(db->host, db->port, db->user, push_->port());
        install_.start();
        ASSERT_TRUE(install_.waitUntilListening(60)) << install_.out() << install_.err();
    }
    void TearDown() override {
        if (push_) {
            EXPECT_EQ(install_.stop(), 0) << install_.err();
        }
    }

    std::optional<zt::test::HttpAnswer> get(const std::string& target,
                                            const zt::test::HttpHeaders& headers = {}) {
        return send("GET", target, headers);
    }
    std::optional<zt::test::HttpAnswer> send(const std::string& method, const std::string& target,
                                             const zt::test::HttpHeaders& headers = {},
                                             const std::string& body = "") {
        return zt::test::httpRequest(install_.httpPort(), method, target, body, "", headers);
    }

    LoginInstall install_;
    std::unique_ptr<PushDouble> push_;
};

TEST(LoginStartup, RaisesTheSoftDescriptorLimitToTheHardOne) {
    const auto db = zt::test::requireDb();
    if (!db) return;
    rlimit ours{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &ours), 0);
    if (ours.rlim_max == RLIM_INFINITY || ours.rlim_max <= 256)
        GTEST_SKIP() << "no finite hard limit above 256";
    PushDouble push;
    LoginInstall install;
    install.writeStandardConfig(db->host, db->port, db->user, push.port());
    // The program inherits a soft limit of 256 under the hard one.
    rlimit low = ours;
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    install.start();
    setrlimit(RLIMIT_NOFILE, &ours);
    ASSERT_TRUE(install.waitUntilListening(60)) << install.err();
    std::ifstream limits("/proc/" + std::to_string(install.pid()) + "/limits");
    std::string line;
    std::string soft;
    std::string hard;
    while (std::getline(limits, line)) {
        if (line.rfind("Max open files", 0) == 0) {
            std::istringstream fields(line.substr(std::string("Max open files").size()));
            fields >> soft >> hard;
        }
    }
    EXPECT_EQ(soft, std::to_string(ours.rlim_max));
    EXPECT_EQ(hard, std::to_string(ours.rlim_max));
    EXPECT_EQ(install.stop(), 0) << install.err();
}

TEST_F(RunningLogin, StartsWithTheDatabaseAndLeavesNoGeneratedConfiguration) {
    for (int i = 0; i < 100 && install_.out().find("Database Connected.") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(install_.out().find("Database Connected."), std::string::npos);
    ASSERT_TRUE(install_.exists("temp"));
    // Made by ztlogin itself: the downloads it keeps there hold users' history.
    EXPECT_EQ(fs::status(install_.dir() + "/temp").permissions(), fs::perms::owner_all);
    for (const auto& entry : fs::directory_iterator(install_.dir() + "/temp"))
        EXPECT_NE(entry.path().extension(), ".json") << entry.path();
}

TEST_F(RunningLogin, ForwardsWithoutQueryAndWithOwnForwardedFor) {
    push_->setReply(201, "pushed");
    const auto reply = get("/api/v12/other?x=1", {{"X-Custom", "a"},
                                                  {"X-Forwarded-For", "6.6.6.6"},
                                                  {"Accept-Encoding", "gzip"},
                                                  {"User-Agent", "t/1"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 201);
    EXPECT_EQ(reply->body, "pushed");
    EXPECT_EQ(reply->header("x-push-double"), "yes");

    ASSERT_TRUE(push_->waitForRequests(1, 10));
    const auto seen = push_->requests().at(0);
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/api/v12/other");
    EXPECT_EQ(seen.header("x-custom"), "a");
    EXPECT_EQ(seen.header("user-agent"), "t/1");
    EXPECT_EQ(seen.header("x-forwarded-for"), "127.0.0.1");
    EXPECT_EQ(seen.count("x-forwarded-for"), 1);
    EXPECT_EQ(seen.count("accept-encoding"), 0);
    EXPECT_NE(seen.header("host"), "127.0.0.1") << "the client's Host is not copied";
    EXPECT_EQ(seen.count("host"), 1);
    EXPECT_EQ(seen.body, "");
}

TEST_F(RunningLogin, ForwardsBodiesAndContentTypeOfEveryMethodButHead) {
    for (const std::string method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
        const auto reply =
            send(method, "/api/v12/login/full", {{"Content-Type", "application/json"}}, "{\"a\":1}");
        ASSERT_TRUE(reply) << method;
        EXPECT_EQ(reply->status, 200) << method;
    }
    ASSERT_TRUE(push_->waitForRequests(5, 10));
    for (const auto& seen : push_->requests()) {
        EXPECT_EQ(seen.target, "/api/v12/login/full");
        EXPECT_EQ(seen.body, "{\"a\":1}") << seen.method;
        EXPECT_EQ(seen.header("content-type").rfind("application/json", 0), 0u)
            << seen.header("content-type");
    }

    const auto head = send("HEAD", "/api/v12/other");
    ASSERT_TRUE(head);
    EXPECT_NE(head->status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(push_->requests().size(), 5u) << "HEAD was forwarded";
}

// HEAD is answered with the head its GET gets on the GET routes (the index page, the download
// route); a POST-only route and the forwarded paths stay 405, and nothing is forwarded.
TEST_F(RunningLogin, HeadAnswersTheHeadOfTheGetWhereGetIsServed) {
    struct Case {
        std::string target;
        bool get;
    } cases[] = {{"/", true},
                 {"/temp/none.dat", true},
                 {"/api/v12/app/login/fast", false},
                 {"/api/v12/some/forwarded/path", false}};
    for (const auto& c : cases) {
        const auto head = send("HEAD", c.target);
        ASSERT_TRUE(head) << c.target;
        EXPECT_TRUE(head->body.empty()) << c.target;
        if (!c.get) {
            EXPECT_EQ(head->status, 405) << c.target;
            continue;
        }
        const auto full = get(c.target);
        ASSERT_TRUE(full) << c.target;
        EXPECT_EQ(head->status, full->status) << c.target;
        EXPECT_EQ(head->header("content-type"), full->header("content-type")) << c.target;
        EXPECT_EQ(head->header("content-length"), std::to_string(full->body.size())) << c.target;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(push_->requests().empty()) << "a HEAD was forwarded";
}

// A path as long as the head limit admits, on each of the two regex routes and with more than one
// method, is answered like a short one; the server is still there afterwards.
TEST_F(RunningLogin, LongPathsOnBothRegexRoutesAreAnswered) {
    std::size_t forwarded = 0;
    for (const std::size_t n : {7000u, 30000u, 60000u}) {
        std::string rest;
        while (rest.size() < n) rest += "part/";
        rest.resize(n);
        for (const std::string method : {"GET", "POST"}) {
            const auto reply = send(method, "/api/v12/" + rest);
            ASSERT_TRUE(reply) << method << " " << n << " bytes\n" << install_.err();
            EXPECT_EQ(reply->status, 200) << method << " " << n;
            ++forwarded;
        }
        const auto download = get("/temp/" + rest);
        ASSERT_TRUE(download) << n << " bytes\n" << install_.err();
        EXPECT_EQ(download->status, 404) << n;
        ASSERT_TRUE(push_->waitForRequests(forwarded, 10));
        EXPECT_EQ(push_->requests().back().target, "/api/v12/" + rest);
    }
    install_.writeFile("temp/after.txt", "still here");
    const auto after = get("/temp/after.txt");
    ASSERT_TRUE(after) << install_.err();
    EXPECT_EQ(after->body, "still here");
}

// Interim answers of the push service (Node answers an Expect with 100 Continue; 102 and 103 may
// come too) are not the answer: the client gets the final one. The Expect itself goes on unchanged.
TEST_F(RunningLogin, InterimAnswersOfThePushServiceArePassedOver) {
    const std::vector<std::vector<std::string>> cases = {
        {"HTTP/1.1 100 Continue\r\n\r\n"},
        {"HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n",
         "HTTP/1.1 100 Continue\r\n\r\n"},
    };
    push_->setReply(201, "pushed");
    std::size_t sent = 0;
    for (const auto& interim : cases) {
        push_->setInterim(interim);
        zt::test::HttpConnection c(install_.httpPort());
        ASSERT_TRUE(c.connected());
        c.send(zt::test::requestText("POST", "/api/v12/other",
                                     {{"Content-Type", "application/json"}, {"Expect", "100-continue"}},
                                     "{\"a\":1}", true));
        // ztlogin may say 100 Continue itself before it has the body; what counts is the answer after.
        zt::test::HttpAnswer answer;
        do {
            ASSERT_TRUE(c.read(answer, std::chrono::seconds(20))) << interim.front() << install_.err();
        } while (answer.status == 100);
        EXPECT_EQ(answer.status, 201) << interim.front();
        EXPECT_EQ(answer.body, "pushed") << interim.front();
        EXPECT_EQ(answer.header("link"), "") << interim.front();
        ++sent;
        ASSERT_TRUE(push_->waitForRequests(sent, 10));
        const auto seen = push_->requests().back();
        EXPECT_EQ(seen.header("expect"), "100-continue");
        EXPECT_EQ(seen.body, "{\"a\":1}");
        // The connection goes on: the next request on it is answered too.
        push_->setInterim({});
        const auto next = c.request("GET", "/api/v12/next");
        ASSERT_TRUE(next) << interim.front();
        EXPECT_EQ(next->status, 201);
        ++sent;
        ASSERT_TRUE(push_->waitForRequests(sent, 10));
    }
}

TEST_F(RunningLogin, RepeatedRequestHeadersReachThePushServiceEachOne) {
    const auto reply =
        get("/api/v12/other",
            {{"Cookie", "a=1"}, {"X-A", "first"}, {"Cookie", "b=2"}, {"X-A", "second"}, {"X-Single", "one"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    ASSERT_TRUE(push_->waitForRequests(1, 10));
    const auto seen = push_->requests().at(0);
    std::vector<std::pair<std::string, std::string>> repeated;
    for (const auto& h : seen.headers)
        if (h.first == "cookie" || h.first == "x-a") repeated.push_back(h);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"cookie", "a=1"}, {"x-a", "first"}, {"cookie", "b=2"}, {"x-a", "second"}};
    EXPECT_EQ(repeated, expected);
    EXPECT_EQ(seen.count("x-single"), 1);
    EXPECT_EQ(seen.count("x-forwarded-for"), 1);
}

// Hop-by-hop headers (RFC 9110 7.6.1) describe the client's connection to ztlogin: the push service
// gets none of them, neither the fixed ones nor those that the client's Connection lines name.
TEST_F(RunningLogin, HopByHopHeadersStayWithTheClient) {
    const zt::test::HttpHeaders headers = {{"TE", "trailers"},
                                           {"Upgrade", "h2c"},
                                           {"Keep-Alive", "timeout=5"},
                                           {"Proxy-Connection", "keep-alive"},
                                           {"Connection", "X-Hop , x-other"},
                                           {"Connection", "X-Third"},
                                           {"X-Hop", "1"},
                                           {"X-Other", "2"},
                                           {"X-Third", "3"},
                                           {"X-Kept", "4"},
                                           {"X-Tab", "a\tb"},
                                           {"Content-Type", "text/plain"}};
    const auto reply = zt::test::rawHttp(install_.httpPort(),
                                         zt::test::requestText("POST", "/api/v12/other", headers, "body"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    ASSERT_TRUE(push_->waitForRequests(1, 10));
    const auto seen = push_->requests().at(0);
    for (const char* name : {"te", "upgrade", "keep-alive", "proxy-connection", "x-hop", "x-other", "x-third",
                             "transfer-encoding"})
        EXPECT_EQ(seen.count(name), 0) << name;
    EXPECT_EQ(seen.header("connection"), "close") << "the forwarding's own";
    EXPECT_EQ(seen.count("connection"), 1);
    EXPECT_EQ(seen.header("x-kept"), "4");
    EXPECT_EQ(seen.header("x-tab"), "a\tb");
    EXPECT_EQ(seen.header("content-type"), "text/plain");
    EXPECT_EQ(seen.body, "body");
}

// A field value with a control byte other than HTAB, or a chunked trailer line that is no field line,
// is refused with 400 and never reaches the push service.
TEST_F(RunningLogin, ControlBytesAndMalformedTrailersAreRefusedNotForwarded) {
    const std::string chunkedHead =
        "POST /api/v12/other HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
        "4\r\nbody\r\n0\r\n";
    const std::string refused[] = {
        zt::test::requestText("GET", "/api/v12/other", {{"X-A", "a\x01z"}}),
        zt::test::requestText("GET", "/api/v12/other", {{"X-A", "a\x7fz"}}),
        zt::test::requestText("GET", "/api/v12/other", {{"User-Agent", "t/1\x1b[2J"}}),
        zt::test::requestText("POST", "/api/v12/kernel/data", {{"X-A", "\x0b"}}, "{}"),
        chunkedHead + "NoColon\r\n\r\n",
        chunkedHead + "X-T: ok\r\n: no name\r\n\r\n",
        chunkedHead + "X-T: a\x01z\r\n\r\n",
    };
    for (const std::string& request : refused) {
        const auto reply = zt::test::rawHttp(install_.httpPort(), request);
        ASSERT_TRUE(reply) << request;
        EXPECT_EQ(reply->status, 400) << request;
    }
    // A trailer that is a field line is taken and goes no further than ztlogin.
    const auto taken = zt::test::rawHttp(install_.httpPort(), chunkedHead + "X-T: a\tz\r\n\r\n");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->status, 200);
    ASSERT_TRUE(push_->waitForRequests(1, 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(push_->requests().size(), 1u);
    EXPECT_EQ(push_->requests().at(0).body, "body");
    EXPECT_EQ(push_->requests().at(0).count("x-t"), 0);
}

// Dot segments are resolved on the decoded path, encoded or not, slashes encoded or not: a path that
// then leaves /api/v12/ is refused and never forwarded; one that stays is forwarded resolved.
TEST_F(RunningLogin, DotSegmentsAreResolvedAndPathsLeavingThePrefixRefused) {
    const struct Case {
        std::string target;
        std::string forwardedAs;  // empty: refused with 404
    } cases[] = {
        {"/api/v12/%2e%2e/%2e%2e/admin", ""},
        {"/api/v12/a%2F..%2F..%2Fadmin", ""},
        {"/api/v12/../../admin", ""},
        {"/api/v12/..", ""},
        {"/api/v12/%2E%2E", ""},
        {"/api/v12/.%2e/v12x/admin", ""},
        {"/api/v12/a/b/../../../push", ""},
        {"/api/v12/a/../other?x=1", "/api/v12/other"},
        {"/api/v12/./../v12/other", "/api/v12/other"},
        {"/api/v12/a/%2e/b", "/api/v12/a/b"},
        {"/api/v12/a/..", "/api/v12/"},
        {"/api/v12/a%2Fb/%2e%2e/c", "/api/v12/a/c"},
        {"/api/v12/.../..a/b..", "/api/v12/.../..a/b.."},
        {"/api/v12/%2e%2e%5cadmin", "/api/v12/..%5Cadmin"},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        const auto reply = get(c.target);
        ASSERT_TRUE(reply) << c.target;
        if (c.forwardedAs.empty()) {
            EXPECT_EQ(reply->status, 404) << c.target;
        } else {
            EXPECT_EQ(reply->status, 200) << c.target;
            expected.push_back(c.forwardedAs);
        }
    }
    ASSERT_TRUE(push_->waitForRequests(expected.size(), 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::string> seen;
    for (const auto& r : push_->requests()) seen.push_back(r.target);
    EXPECT_EQ(seen, expected);
}

TEST_F(RunningLogin, StoppedPushServiceGivesForwardingFailed) {
    push_->stop();
    const auto reply = get("/api/v12/other");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(reply->body, "Forwarding failed");
}

// The push port of every state config/ztpush.ini goes through while the suite runs: a file that is
// refused keeps the last good port and is logged once, whatever number of requests reads it.
TEST_F(RunningLogin, ChangedPushPortTakesEffectOnTheNextRequestARefusedFileKeepsTheLastGood) {
    PushDouble second;
    second.setReply(202, "second");
    const std::string first = std::to_string(push_->port());
    const std::string other = std::to_string(second.port());
    const std::string kept = "; forwarding stays on port ";
    const struct Step {
        std::string file;
        char reaches;        // '1': the first double, '2': the second, '-': neither (the default port)
        std::string logged;  // once, "" for nothing
    } steps[] = {
        {"[ztpush]\nport=" + other + "\n", '2', ""},
        {"[ztpush]\nport=" + other + "\nbroken\n", '2',
         "config/ztpush.ini line 3 is no key=value line: broken" + kept + other},
        {"port=" + first + "\n", '2', "config/ztpush.ini has no [ztpush] section" + kept + other},
        {"[ztpush]\nport=abc\n", '2',
         "config/ztpush.ini: port \"abc\" in [ztpush] is not a port from 1 to 65535" + kept + other},
        {"[ztpush]\nport=70000\n", '2',
         "config/ztpush.ini: port \"70000\" in [ztpush] is not a port from 1 to 65535" + kept + other},
        {"[ztpush]\nport=0\n", '2',
         "config/ztpush.ini: port \"0\" in [ztpush] is not a port from 1 to 65535" + kept + other},
        // Rewritten in place: truncated first, then written.
        {"", '2', "config/ztpush.ini has no [ztpush] section" + kept + other},
        {"[ztpush]\nport=" + first + "\n", '1', ""},
        {"\xEF\xBB\xBF[ztpush]\r\nPort : " + other + "\r\n", '2', ""},
        {"[ztpush]\nport=" + first + "tail\n", '1', ""},
        {"[ztpush]\nother=1\n", '-',
         "config/ztpush.ini gives no port in [ztpush]; the push service is reached on the default port 6811"},
    };
    std::size_t seen[2] = {0, 0};
    for (const Step& step : steps) {
        const std::size_t before = step.logged.empty() ? 0 : zt::test::countOf(install_.err(), step.logged);
        install_.writeFile("config/ztpush.ini", step.file);
        for (int request = 0; request < 3; ++request) {
            const auto reply = get("/api/v12/other");
            ASSERT_TRUE(reply) << step.file;
            if (step.reaches == '1') ++seen[0];
            if (step.reaches == '2') ++seen[1];
            if (step.reaches == '-') {
                EXPECT_EQ(reply->status, 500) << step.file;
            }
        }
        ASSERT_TRUE(push_->waitForRequests(seen[0], 10)) << step.file;
        ASSERT_TRUE(second.waitForRequests(seen[1], 10)) << step.file;
        EXPECT_EQ(push_->requests().size(), seen[0]) << step.file;
        EXPECT_EQ(second.requests().size(), seen[1]) << step.file;
        if (!step.logged.empty()) {
            EXPECT_EQ(zt::test::countOf(install_.err(), step.logged), before + 1) << step.file << "\n"
                                                                                  << install_.err();
        }
    }
    // Only the refused files were logged, each once after its own writing.
    EXPECT_EQ(zt::test::countOf(install_.err(), "config/ztpush.ini"), 7u) << install_.err();
}

TEST_F(RunningLogin, SilentPushServiceTimesOut) {
    push_->setSilent(true);
    const auto started = std::chrono::steady_clock::now();
    const auto reply = get("/api/v12/other");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(reply->body, "Forwarding failed");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
}

TEST_F(RunningLogin, DatDownloadIsServedOnceAsAttachmentThenRemoved) {
    install_.writeFile("temp/abc.dat", std::string("\x01\x02packed\x00bytes", 14));
    const auto first = get("/temp/abc.dat");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, std::string("\x01\x02packed\x00bytes", 14));
    EXPECT_EQ(first->header("content-type").rfind("application/octet-stream", 0), 0u);
    EXPECT_EQ(first->header("content-disposition"), "attachment; filename=\"abc.dat\"");

    for (int i = 0; i < 60 && install_.exists("temp/abc.dat"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(install_.exists("temp/abc.dat"));
    const auto again = get("/temp/abc.dat");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 404);
}

// A HEAD (a link checker, `curl -I`) gets the head of the download but leaves the file for the GET.
TEST_F(RunningLogin, HeadOfADownloadLeavesItForTheGet) {
    const std::string bytes("\x01\x02packed\x00bytes", 14);
    install_.writeFile("temp/looked.dat", bytes);
    install_.writeFile("temp/marker.dat", "m");
    for (int round = 0; round < 2; ++round) {
        const auto head = send("HEAD", "/temp/looked.dat");
        ASSERT_TRUE(head);
        EXPECT_EQ(head->status, 200);
        EXPECT_EQ(head->body, "");
        EXPECT_EQ(head->header("content-length"), std::to_string(bytes.size()));
        EXPECT_EQ(head->header("content-type").rfind("application/octet-stream", 0), 0u);
        EXPECT_EQ(head->header("content-disposition"), "attachment; filename=\"looked.dat\"");
    }
    // A GET of another file after the HEADs: its removal is timed after any removal they could have
    // scheduled, so once it has gone, any such removal would have run.
    ASSERT_EQ(get("/temp/marker.dat")->status, 200);
    ASSERT_TRUE(zt::test::waitUntil([&] { return !install_.exists("temp/marker.dat"); }, 30));
    EXPECT_TRUE(install_.exists("temp/looked.dat"));

    const auto fetched = get("/temp/looked.dat");
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->status, 200);
    EXPECT_EQ(fetched->body, bytes);
    EXPECT_TRUE(zt::test::waitUntil([&] { return !install_.exists("temp/looked.dat"); }, 30));
    EXPECT_EQ(get("/temp/looked.dat")->status, 404);
}

// Several slow readers of one large download: each gets every byte as written, though the file is
// removed while they read, and ztlogin's memory does not grow with the file and the readers.
TEST_F(RunningLogin, SlowReadersOfALargeDownloadGetItWholeWhileMemoryStaysFlat) {
    constexpr std::size_t kSize = 32 * 1024 * 1024;
    std::string data(kSize, '\0');
    std::uint32_t x = 12345;
    for (char& c : data) {
        x = x * 1103515245 + 12345;
        c = static_cast<char>(x >> 24);
    }
    install_.writeFile("temp/large.dat", data);
    ASSERT_EQ(get("/temp/none.dat")->status, 404);
    const std::size_t before = zt::test::residentKiB(install_.pid());

    constexpr int kReaders = 4;
    std::vector<zt::test::HttpAnswer> answers(kReaders);
    std::vector<int> ok(kReaders, 0);
    std::vector<std::unique_ptr<zt::test::HttpConnection>> conns;
    for (int i = 0; i < kReaders; ++i) {
        conns.push_back(std::make_unique<zt::test::HttpConnection>(install_.httpPort(), 32 * 1024, 32 * 1024,
                                                                   std::chrono::milliseconds(3)));
    }
    zt::test::PeakResident peak(install_.pid());
    // Asked for at once, well within the removal delay of the first answer.
    for (auto& c : conns) c->send(zt::test::requestText("GET", "/temp/large.dat", {}, "", true));
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.emplace_back([&, i] {
            if (!conns[i]->read(answers[i], std::chrono::seconds(120))) return;
            // The connection carries on after the file.
            const auto next = conns[i]->request("GET", "/temp/none.dat");
            ok[i] = next && next->status == 404;
        });
    }
    for (auto& t : readers) t.join();
    for (int i = 0; i < kReaders; ++i) {
        ASSERT_TRUE(ok[i]) << i;
        EXPECT_EQ(answers[i].status, 200) << i;
        EXPECT_EQ(answers[i].header("content-length"), std::to_string(kSize)) << i;
        EXPECT_TRUE(answers[i].body == data) << i << ": " << answers[i].body.size() << " bytes";
    }
    std::printf("ztlogin memory grew by %zu KiB with %d readers\n", peak.peakKiB() - before, kReaders);
    EXPECT_LT(peak.peakKiB() - before, 96u * 1024)
        << kReaders << " readers of " << kSize / (1024 * 1024) << " MiB";
    EXPECT_FALSE(install_.exists("temp/large.dat"));
}

TEST_F(RunningLogin, OtherTempFilesStayAndUnsafeNamesAre404) {
    install_.writeFile("temp/note.txt", "hello");
    install_.writeFile("temp/sub/inner.txt", "inner");
    install_.writeFile("temp/leftover.json", "{\"passwd\":\"secret\"}");
    const auto note = get("/temp/note.txt");
    ASSERT_TRUE(note);
    EXPECT_EQ(note->status, 200);
    EXPECT_EQ(note->body, "hello");
    EXPECT_EQ(note->header("content-type").rfind("text/plain", 0), 0u) << note->header("content-type");
    EXPECT_EQ(get("/temp/sub/inner.txt")->status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_TRUE(install_.exists("temp/note.txt"));

    for (const char* target : {"/temp/sub", "/temp/", "/temp/missing.dat", "/temp/%2e%2e/config/mysql.ini",
                               "/temp/sub/%2E%2E/%2e%2e/config/mysql.ini", "/temp/..%2fconfig/mysql.ini",
                               "/temp/note.txt%00.dat", "/temp/leftover.json", "/temp//etc/passwd"}) {
        const auto reply = get(target);
        ASSERT_TRUE(reply) << target;
        EXPECT_EQ(reply->status, 404) << target;
        EXPECT_EQ(reply->body.find("secret"), std::string::npos) << target;
    }

    install_.writeFile("temp/keep.dat", "x");
    const auto post = send("POST", "/temp/keep.dat");
    ASSERT_TRUE(post);
    EXPECT_NE(post->status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_TRUE(install_.exists("temp/keep.dat"));
}

}  // namespace
