// In-process parts that need the framework running: the settings table against the private database,
// the coroutine awaiters, file mode and push requests against the push double.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "console/ports.h"
#include "db_config.h"
#include "push_double.h"
#include "scoped_global.h"
#include "temp_dir.h"
#include "test_env.h"
#include "web/app.h"
#include "web/orm/db_client.h"
#include "ztlogin/push_client.h"
#include "ztlogin/server_key.h"
#include "ztlogin/src/async_utils.h"
#include "ztlogin/src/fun_common.h"
#include "ztlogin/src/fun_config.h"
#include "ztlogin/src/mysql_config.h"
#include "ztlogin/src/reply_utils.h"

namespace fs = std::filesystem;

namespace {

// The framework's loops, run on a thread of their own for the whole test process.
struct RunningApp : ::testing::Environment {
    // Runs once before any test: the globals are created before the loops start because
    // uniqueName, the compression calls and the settings reads all go through g_fun_common. The
    // polling loop checks every 5 ms and keeps tests from posting work to a loop that has not
    // started yet.
    void SetUp() override {
        g_fun_common = new Tfun_common();
        g_fun_config = new Tfun_config();
        web::app().setThreadNum(2);
        // run() blocks for the life of the loops, so it gets its own thread, and the thread is
        // joined in TearDown.
        runner = std::thread([] { web::app().run(); });
        while (!web::app().isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // quit() must come before join(), because run() only returns once the loops are told to stop,
    // and join() would otherwise wait forever.
    void TearDown() override {
        web::app().quit();
        runner.join();
    }
    std::thread runner;
};
// Registration happens during static initialisation, so the environment is in place before gtest
// starts; gtest owns the object, and kApp exists only so the call has something to initialise.
const auto* const kApp = ::testing::AddGlobalTestEnvironment(new RunningApp);

// Process id plus six random characters, for example "zt_cfg_" with pid 1234 gives "zt_cfg_1234_"
// and six more characters, so concurrent runs against the same server do not collide; this needs
// g_fun_common, which exists only after the environment's SetUp.
std::string uniqueName(const std::string& prefix) {
    return prefix + std::to_string(::getpid()) + "_" + g_fun_common->getRandString(6);
}

// The file holds only a client name, and initFromJson looks that name up among the clients
// registered with the app; connection details come from the registered client, not from this file.
std::string writeClientConfig(const std::string& dir, const std::string& name) {
    const std::string path = dir + "/" + name + ".json";
    std::ofstream(path) << "{\"db_clients\":[{\"name\":\"" << name << "\"}]}";
    return path;
}

// A database of its own holding zelt_config, so that the fixed keys are this test's alone.
class SettingsTable : public ::testing::Test {
  protected:
    // With no database available, SetUp returns early and leaves admin_ null, which TearDown
    // checks. The table copies the real schema with LIKE, and the rows cover a NULL value, a
    // present value, a value above INT_MAX, true, false and a NULL bool.
    void SetUp() override {
        const auto db = zt::test::requireDb();
        if (!db) return;
        dbName_ = uniqueName("zt_cfg_");
        admin_ = web::orm::DbClient::newMysqlClient(zt::test::dbConfig(*db, "admin", "zeltra_office"));
        admin_->execSqlSync("CREATE DATABASE " + dbName_);
        admin_->execSqlSync("CREATE TABLE " + dbName_ + ".zelt_config LIKE zeltra_office.zelt_config");
        admin_->execSqlSync("INSERT INTO " + dbName_ +
                            ".zelt_config (ini_key, value_long, value_bool, value_string) VALUES "
                            "('kernelport', NULL, NULL, NULL), ('dataport', 7000, NULL, NULL), "
                            "('kerneladdr', NULL, NULL, 'k.example'), ('big', 2147483653, NULL, NULL), "
                            "('on', NULL, 1, NULL), ('off', NULL, 0, NULL), ('nullbool', NULL, NULL, NULL), "
                            "('attrver', 41, NULL, NULL)");
        const std::string client = uniqueName("cfg_client_");
        // The private client is registered with the app under a random name, and settings_ finds
        // it by that name; missing_ is given a name that is never registered, so its reads take
        // the no-client path.
        web::app().addDbClient(
            client, web::orm::DbClient::newMysqlClient(zt::test::dbConfig(*db, client, dbName_, 2)));
        settings_.initFromJson(writeClientConfig(dir_.path(), client));
        missing_.initFromJson(writeClientConfig(dir_.path(), uniqueName("nobody_")));
    }
    void TearDown() override {
        // Dropping the whole database removes both the table and its rows, so no state carries
        // over between tests.
        if (admin_) admin_->execSqlSync("DROP DATABASE IF EXISTS " + dbName_);
    }

    // Turns a callback API into a blocking call. The promise and the counter are shared pointers,
    // so they outlive this frame if the callback fires late, and only the first call sets the
    // value. The 20 ms pause gives a duplicate call time to arrive, so the count check proves the
    // callback ran exactly once.
    template <typename T, typename Start>
    T await(Start start) {
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        auto calls = std::make_shared<std::atomic<int>>(0);
        start([promise, calls](T value) {
            if (calls->fetch_add(1) == 0) promise->set_value(std::move(value));
        });
        EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        T value = future.get();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(calls->load(), 1);
        return value;
    }

    std::string dbName_;
    web::orm::DbClientPtr admin_;
    zt::test::TempDir dir_{"ztlogin-rt"};
    Tmysql_config settings_;
    Tmysql_config missing_;
};

TEST_F(SettingsTable, NumberReadsWithNullAbsentPresentAndNoClient) {
    using Cb = std::function<void(int)>;
    // A NULL value and a missing row both give the passed default. 'big' is 2147483653, and the
    // expected result is 2147483653 − 4294967296 = −2147483643, its low 32 bits read as a signed
    // int.
    const std::vector<std::pair<std::string, int>> cases = {
        {"kernelport", IMSVR_KERNEL_PORT},
        {"dataport", 7000},
        {"absent", IMSVR_KERNEL_PORT},
        {"big", static_cast<int>(2147483653LL - 4294967296LL)}};
    for (const auto& [key, expected] : cases) {
        // The callback form and the _sync form must agree on every case.
        EXPECT_EQ(await<int>([&](Cb cb) { settings_.loadNumberValue(key, IMSVR_KERNEL_PORT, cb); }), expected)
            << key;
        EXPECT_EQ(settings_.loadNumberValue_sync(key, IMSVR_KERNEL_PORT), expected) << key;
    }
    // An unregistered client gives 0 rather than the passed default, which sets it apart from the
    // missing-row case.
    EXPECT_EQ(await<int>([&](Cb cb) { missing_.loadNumberValue("dataport", IMSVR_KERNEL_PORT, cb); }), 0);
    EXPECT_EQ(missing_.loadNumberValue_sync("dataport", IMSVR_KERNEL_PORT), 0);
    // Passes as long as a null callback causes no crash.
    settings_.loadNumberValue("dataport", 1, nullptr);  // no callback: nothing to call
}

TEST_F(SettingsTable, BoolAndStringReads) {
    using B = std::function<void(bool)>;
    using S = std::function<void(std::string)>;
    // A stored true or false is returned as it is. loadBoolWithDefaultValue falls back to its
    // default for a missing row or a NULL column, but an unregistered client gives false instead
    // of the default.
    EXPECT_TRUE(await<bool>([&](B cb) { settings_.loadBoolValue("on", cb); }));
    EXPECT_FALSE(await<bool>([&](B cb) { settings_.loadBoolValue("off", cb); }));
    EXPECT_TRUE(await<bool>([&](B cb) { settings_.loadBoolWithDefaultValue("absent", true, cb); }));
    EXPECT_TRUE(await<bool>([&](B cb) { settings_.loadBoolWithDefaultValue("nullbool", true, cb); }));
    EXPECT_FALSE(await<bool>([&](B cb) { settings_.loadBoolWithDefaultValue("off", true, cb); }));
    EXPECT_FALSE(await<bool>([&](B cb) { missing_.loadBoolWithDefaultValue("absent", true, cb); }));
    EXPECT_TRUE(settings_.loadBoolWithDefaultValue_sync("absent", true));
    EXPECT_FALSE(missing_.loadBoolWithDefaultValue_sync("absent", true));
    EXPECT_TRUE(settings_.loadBoolValue_sync("on"));
    EXPECT_EQ(await<std::string>([&](S cb) { settings_.loadStringValue("kerneladdr", cb); }), "k.example");
    // The 'dataport' row has NULL in value_string, so a string read gives an empty string even
    // though a number is stored.
    EXPECT_EQ(await<std::string>([&](S cb) { settings_.loadStringValue("dataport", cb); }), "");
    EXPECT_EQ(settings_.loadStringValue_sync("kerneladdr"), "k.example");
    EXPECT_EQ(missing_.loadStringValue_sync("kerneladdr"), "");
}

TEST_F(SettingsTable, DatabaseErrorGivesTheMissValue) {
    // With the table gone the query itself fails, and the number read then returns the passed
    // default (55), unlike the no-client path, which gives 0.
    admin_->execSqlSync("DROP TABLE " + dbName_ + ".zelt_config");
    EXPECT_EQ(await<int>([&](std::function<void(int)> cb) { settings_.loadNumberValue("dataport", 55, cb); }),
              55);
    EXPECT_EQ(settings_.loadStringValue_sync("kerneladdr"), "");
}

TEST_F(SettingsTable, BaseConfigurationAndAttributeVersionThroughCoroutines) {
    // readBaseConfiguration and getAttrVer read through g_mysql_config, so it must point at this
    // test's table.
    zt::test::ScopedGlobal<Tmysql_config*> useSettings(g_mysql_config, &settings_);
    Tfun_config config;
    // Expected values follow the rows: kerneladdr is stored, kernelport is NULL and falls back to
    // IMSVR_KERNEL_PORT, the data address has no row and gives "", and dataport is 7000.
    web::syncWait(config.readBaseConfiguration());
    EXPECT_EQ(config.GetKernelAddr(), "k.example");
    EXPECT_EQ(config.GetKernelPort(), IMSVR_KERNEL_PORT);
    EXPECT_EQ(config.GetDataAddr(), "");
    EXPECT_EQ(config.GetDataPort(), 7000);
    // The argument is the default: the stored 41 while the row exists, 3 once it is deleted, and 0
    // through the unregistered client.
    EXPECT_EQ(web::syncWait(config.getAttrVer(3)), 41);
    admin_->execSqlSync("DELETE FROM " + dbName_ + ".zelt_config WHERE ini_key = 'attrver'");
    EXPECT_EQ(web::syncWait(config.getAttrVer(3)), 3);
    g_mysql_config = &missing_;
    EXPECT_EQ(web::syncWait(config.getAttrVer(3)), 0);
}

TEST_F(SettingsTable, FailedBaseConfigurationIsNotKept) {
    using N = std::function<void(std::optional<int>)>;
    // The try form tells the two misses apart: a missing row gives the default 5, and no client
    // gives nullopt.
    EXPECT_EQ(await<std::optional<int>>([&](N cb) { settings_.tryLoadNumberValue("absent", 5, cb); }), 5);
    EXPECT_EQ(await<std::optional<int>>([&](N cb) { missing_.tryLoadNumberValue("absent", 5, cb); }),
              std::nullopt);

    // The pointer is saved by hand and put back at the end, because this test swaps g_mysql_config
    // directly.
    Tmysql_config* saved = g_mysql_config;
    g_mysql_config = &settings_;
    Tfun_config config;
    // needsBaseConfiguration stays true until a read succeeds.
    EXPECT_TRUE(config.needsBaseConfiguration());
    EXPECT_TRUE(web::syncWait(config.readBaseConfiguration()));
    EXPECT_FALSE(config.needsBaseConfiguration());
    admin_->execSqlSync("DROP TABLE " + dbName_ + ".zelt_config");
    // A failed re-read returns false but keeps the addresses loaded earlier.
    EXPECT_FALSE(web::syncWait(config.readBaseConfiguration()));
    const tag_base_addresses kept = config.GetBaseAddresses();
    EXPECT_EQ(kept.kernel_addr, "k.example");
    EXPECT_EQ(kept.data_port, 7000);

    // Without a good load the addresses stay unloaded, and the next caller tries again.
    Tfun_config fresh;
    // An instance whose first read fails has loaded nothing: it still needs configuration and its
    // kernel port is 0.
    EXPECT_FALSE(web::syncWait(fresh.readBaseConfiguration()));
    EXPECT_TRUE(fresh.needsBaseConfiguration());
    EXPECT_EQ(fresh.GetBaseAddresses().kernel_port, 0);
    g_mysql_config = saved;
}

// Without initFromJson the client name is empty; the message goes to stdout without a newline and
// is matched exactly.
TEST(SettingsStartupTest, EmptyClientNameFailsTheDatabaseTest) {
    Tmysql_config config;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(config.testDatabaseConnection());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Database client name has no configured");
}

TEST(SettingsStartupTest, InitFromJsonFailures) {
    const zt::test::TempDir tmp("ztlogin-json");
    const fs::path dir = tmp.path();
    // Writes the text as c.json and returns the exception text, or "no exception" if initFromJson
    // did not throw.
    const auto failure = [&](const std::string& text) {
        std::ofstream(dir / "c.json") << text;
        try {
            Tmysql_config config;
            config.initFromJson((dir / "c.json").string());
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    // An empty client list and an entry with no name produce the same message.
    EXPECT_EQ(failure("{\"db_clients\":[]}"), "Can not find database configuration.");
    EXPECT_EQ(failure("{\"db_clients\":[{\"host\":\"x\"}]}"), "Can not find database configuration.");
    // rfind with position 0 is a starts-with test, since the parser's own details follow the fixed
    // prefix.
    EXPECT_EQ(failure("{oops").rfind("Parse config.conf failed.", 0), 0u);
    Tmysql_config config;
    EXPECT_THROW(config.initFromJson((dir / "missing.json").string()), std::runtime_error);
    try {
        config.initFromJson((dir / "missing.json").string());
    } catch (const std::runtime_error& e) {
        // The path is appended straight after the prefix, with no separator.
        EXPECT_EQ(std::string(e.what()), "Can not open config.conf" + (dir / "missing.json").string());
    }
}

// The first lambda calls done inline, before it returns. The second calls it from a detached
// thread, so the coroutine resumes on that thread; the sum is 20 + 22 = 42.
web::Task<int> twoAwaits(std::thread::id& first, std::thread::id& second) {
    const int a = co_await async_utils::asyncLambda<int>([](std::function<void(int)> done) { done(20); });
    first = std::this_thread::get_id();
    const int b = co_await async_utils::asyncLambda<int>(
        [](std::function<void(int)> done) { std::thread([done = std::move(done)] { done(22); }).detach(); });
    second = std::this_thread::get_id();
    co_return a + b;
}

TEST(Awaiters, SynchronousAndThreadedCompletions) {
    std::thread::id first, second;
    std::thread::id caller;
    int result = 0;
    // Running on a thread of its own gives a caller id that differs from the main thread and from
    // the app's loop threads.
    std::thread([&] {
        caller = std::this_thread::get_id();
        result = web::syncWait(twoAwaits(first, second));
    }).join();
    EXPECT_EQ(result, 42);
    EXPECT_EQ(first, caller) << "a synchronous completion resumes without a thread switch";
    EXPECT_NE(second, caller);
}

// asyncSleep takes seconds (0.05 here) and resumes on the app's main loop; the 45 ms lower bound
// leaves 5 ms of slack for timer and clock rounding.
TEST(Awaiters, SleepResumesOnTheMainLoop) {
    const auto started = std::chrono::steady_clock::now();
    bool onMain = false;
    web::syncWait([&]() -> web::Task<void> {
        co_await async_utils::asyncSleep(0.05);
        onMain = web::app().getLoop()->isInLoopThread();
    }());
    EXPECT_TRUE(onMain);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(45));
}

// A reply whose compressed form is exactly `target` bytes: random text grows the message list.
Json::Value replyOfCompressedSize(std::size_t target) {
    // The fixed seed makes the noise, and so every search result, the same on each run; random
    // alphanumerics compress poorly, so the compressed size grows with the length taken.
    std::mt19937 gen(7);
    std::string noise;
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int i = 0; i < 20000; ++i) noise += alphabet[gen() % alphabet.size()];
    // n sets how much noise goes into message_list, and pad adds a run of 'x' to action_list,
    // which compresses to only a few bytes.
    const auto build = [&](std::size_t n, std::size_t pad) {
        Json::Value reply = newMessageSyncObject(1, 0, 2);
        reply["message_list"].append(noise.substr(0, n));
        reply["action_list"].append(std::string(pad, 'x'));
        return reply;
    };
    const auto size = [&](std::size_t n, std::size_t pad) {
        return g_fun_common->compressBrotli(writeCompactJson(build(n, pad))).size();
    };
    // Binary search for the smallest n whose unpadded compressed size reaches the target; this
    // assumes the size does not shrink as n grows.
    std::size_t lo = 0, hi = noise.size();
    while (lo < hi) {  // the first length whose compressed size reaches the target
        const std::size_t mid = (lo + hi) / 2;
        if (size(mid, 0) < target)
            lo = mid + 1;
        else
            hi = mid;
    }
    // Sizes may step by two bytes; a compressible pad of a few bytes fills the gap.
    for (std::size_t n = lo > 8 ? lo - 8 : 0; n < lo + 8; ++n)
        for (std::size_t pad = 0; pad < 40; pad += 3)
            if (size(n, pad) == target) return build(n, pad);
    // If no n within eight of lo, with a pad of 0 to 39 in steps of 3, hits the target exactly,
    // the test is marked failed but still gets a reply close to that size.
    ADD_FAILURE() << "no length gives " << target;
    return build(lo, 0);
}

TEST(FileMode, ThresholdAndTheSmallReply) {
    const zt::test::TempDir tmp("ztlogin-fm");
    const fs::path dir = tmp.path();

    // At 8192 compressed bytes the reply stays inline: the body is the compressed reply itself, no
    // file is written, and X-O-Size carries the uncompressed length.
    const Json::Value inline8192 = replyOfCompressedSize(8192);
    const auto inlineReply = newFileModeResponse(inline8192, "", (dir / "a.dat").string());
    EXPECT_EQ(inlineReply->body().size(), 8192u);
    EXPECT_FALSE(fs::exists(dir / "a.dat"));
    const std::string plain = g_fun_common->decompressBrotli(inlineReply->body());
    EXPECT_EQ(plain.find("file_mode"), std::string::npos);
    EXPECT_EQ(inlineReply->getHeader("X-O-Size"), std::to_string(plain.size()));

    // One byte more sends the reply to a file. The file holds the full compressed reply, and the
    // body becomes a short announcement with file_mode, the file's base name, its size and the
    // reply's flag_id, but neither list.
    const Json::Value big = replyOfCompressedSize(8193);
    const auto fileReply = newFileModeResponse(big, "", (dir / "b.dat").string());
    ASSERT_TRUE(fs::exists(dir / "b.dat"));
    EXPECT_EQ(fs::file_size(dir / "b.dat"), 8193u);
    const std::string small = g_fun_common->decompressBrotli(fileReply->body());
    EXPECT_EQ(fileReply->getHeader("X-O-Size"), std::to_string(small.size()));
    Json::Value announced;
    std::istringstream in(small);
    Json::CharReaderBuilder builder;
    std::string errors;
    ASSERT_TRUE(Json::parseFromStream(builder, in, &announced, &errors));
    EXPECT_TRUE(announced["file_mode"].asBool());
    EXPECT_EQ(announced["data_filename"], "b.dat");
    EXPECT_EQ(announced["data_size"], 8193);
    EXPECT_FALSE(announced.isMember("message_list"));
    EXPECT_FALSE(announced.isMember("action_list"));
    EXPECT_EQ(announced["flag_id"], 2);
    std::ifstream file(dir / "b.dat", std::ios::binary);
    const std::string stored((std::istreambuf_iterator<char>(file)), {});
    EXPECT_EQ(g_fun_common->decompressBrotli(stored), writeCompactJson(big));

    // Inside the fast log-in's "messages" member.
    Json::Value login;
    login["code"] = 200;
    login["messages"] = big;
    // The second argument names the member to replace, so only the inner "messages" object becomes
    // the announcement.
    const auto nested = newFileModeResponse(login, "messages", (dir / "c.dat").string());
    ASSERT_TRUE(fs::exists(dir / "c.dat"));
    const std::string nestedText = g_fun_common->decompressBrotli(nested->body());
    EXPECT_NE(nestedText.find("\"file_mode\":true"), std::string::npos);
    EXPECT_EQ(nestedText.find("message_list"), std::string::npos);
    EXPECT_NE(nestedText.find("\"messages\":{"), std::string::npos);
}

// A download holds a user's history: the service user's alone under any umask, a file left at the
// name by an earlier run included.
TEST(FileMode, DownloadFileIsReadableByItsOwnerOnlyWhateverTheUmask) {
    const zt::test::TempDir tmp("ztlogin-fm-mode");
    const Json::Value big = replyOfCompressedSize(9000);
    // umask returns the previous mask, which is restored at the end. Each mask is tried with a
    // fresh file and with an existing file set to 0777 holding "stale"; both must end up 0600 and
    // 9000 bytes long.
    const mode_t saved = umask(0);
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{002}}) {
        umask(mask);
        const fs::path fresh = fs::path(tmp.path()) / ("fresh-" + std::to_string(mask) + ".dat");
        newFileModeResponse(big, "", fresh.string());
        const fs::path old = fs::path(tmp.path()) / ("old-" + std::to_string(mask) + ".dat");
        std::ofstream(old) << "stale";
        fs::permissions(old, fs::perms::all);
        newFileModeResponse(big, "", old.string());
        for (const fs::path& path : {fresh, old}) {
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
            // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops
            // the file-type bits.
            EXPECT_EQ(st.st_mode & 07777, 0600u) << path << " under umask " << std::oct << mask;
            EXPECT_EQ(fs::file_size(path), 9000u) << path;
        }
    }
    umask(saved);
}

TEST(FileMode, UnwritableDownloadFileSendsTheReplyInline) {
    const Json::Value big = replyOfCompressedSize(9000);
    // The directory does not exist, so the write fails and the full compressed reply is sent in
    // the body.
    const auto reply = newFileModeResponse(big, "", "/nonexistent-dir-of-ztlogin/x.dat");
    EXPECT_EQ(g_fun_common->decompressBrotli(reply->body()), writeCompactJson(big));
}

TEST(PushRequests, BodyAndOutcome) {
    zt::test::PushDouble push;
    // The push client finds the double's port through this ini file, and the server key set next
    // is expected back as the body's version field.
    const std::string iniPath = g_fun_common->getCurrentFilename("config/ztpush.ini");
    fs::create_directories(fs::path(iniPath).parent_path());
    std::ofstream(iniPath) << "[ztpush]\nport=" << push.port() << "\n";
    setServerKey("00112233445566778899aabbccddeeff");

    // Blocks for up to 40 seconds on the callback's result, so each call can be checked in order.
    const auto outcome = [](std::uint32_t from, std::uint32_t to, const std::string& text, bool mute) {
        std::promise<bool> done;
        sendPushViaNode(from, to, text, mute, [&done](bool ok) { done.set_value(ok); });
        auto future = done.get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(40)), std::future_status::ready);
        return future.get();
    };

    const auto before = std::time(nullptr);
    // A sender uid above INT32_MAX checks unsigned handling, and the quotes check JSON escaping of
    // the text.
    EXPECT_TRUE(outcome(4000000000u, 7, "hi \"there\"", true));
    ASSERT_TRUE(push.waitForRequests(1, 5));
    const auto seen = push.requests().at(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/api/v12/push");
    EXPECT_EQ(seen.header("content-type").rfind("application/json", 0), 0u);
    EXPECT_EQ(seen.header("x-forwarded-for"), "0.0.0.0");
    Json::Value body;
    std::istringstream in(seen.body);
    Json::CharReaderBuilder builder;
    std::string errors;
    ASSERT_TRUE(Json::parseFromStream(builder, in, &body, &errors)) << seen.body;
    EXPECT_EQ(body["sender_uid"].asUInt(), 4000000000u);
    EXPECT_EQ(body["recv_uid"].asUInt(), 7u);
    EXPECT_EQ(body["push_text"], "hi \"there\"");
    EXPECT_EQ(body["mute"], true);
    EXPECT_EQ(body["version"], "00112233445566778899aabbccddeeff");
    // The timestamp must fall between the moment before the send and now.
    EXPECT_GE(body["timestamp"].asInt64(), before);
    EXPECT_LE(body["timestamp"].asInt64(), std::time(nullptr));

    // Any non-success status from the service gives false.
    push.setReply(404, "no");
    EXPECT_FALSE(outcome(1, 2, "x", false));
    // With the double stopped the connection itself fails; this is still reported on stderr as
    // status 500.
    push.stop();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(outcome(1, 2, "x", false));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Push via Node.js failed, status: 500"),
              std::string::npos);
    // Removes the ini file so that later runs do not pick up a stale port.
    fs::remove(iniPath);
}

}  // namespace
