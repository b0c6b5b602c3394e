// The small routes of a client's start against the real ztlogin: device tokens, the test route with
// the client configuration, and the index page.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app_env.h"

namespace app {
namespace {

namespace fs = std::filesystem;

class Routes : public AppSuite {
  protected:
    // All tests in the suite share one installation, started before the first test and stopped
    // after the last, so rows and settings written by one test stay visible to the next unless
    // that test clears them.
    static void SetUpTestSuite() { startInstallation(ownDatabase(0)); }
    static void TearDownTestSuite() { stopInstallation(); }

    // Gives the first zelt_device row for uid as (devtoken, devtype), or nullopt when the uid has
    // no row, in the same shape the tests' expected values use.
    static std::optional<std::pair<std::string, int>> device(std::uint32_t uid) {
        const auto r = in().db()->execSqlSync("SELECT devtoken, devtype FROM zelt_device WHERE uid = ?", uid);
        if (r.empty()) return std::nullopt;
        return std::pair{r[0][0].as<std::string>(), r[0][1].as<int>()};
    }
    // Sends the body as raw text so a case can post malformed JSON or use another content type;
    // the type defaults to JSON.
    static HttpAnswer probe(const std::string& body, const std::string& type = "application/json") {
        return postRaw("/api/v12/test", body, type);
    }
};

TEST_F(Routes, TokenUpdateReplacesAndDeleteRemoves) {
    const std::uint32_t uid = Installation::freshUid();
    // One request and the row that uid must have once the route has answered; nullopt means the
    // row must be gone.
    struct Step {
        std::string path;
        Json::Value body;
        std::optional<std::pair<std::string, int>> stored;
    };
    Json::Value first;
    first["uid"] = uid;
    first["token"] = "tok-a";
    first["devtype"] = 1;
    Json::Value second = first;
    second["token"] = "tok-b";
    // devtype is sent as the string "3" and expected back as 3, so this route takes numeric
    // strings as well as numbers.
    second["devtype"] = "3";
    Json::Value empty;
    // Here uid is a string and the body has no devtype, so the expected row is an empty token with
    // devtype 0, not the earlier 3.
    empty["uid"] = std::to_string(uid);
    empty["token"] = "";
    Json::Value remove;
    remove["uid"] = uid;
    // The steps depend on their order. Step two must replace step one's row rather than add a
    // second one, and the last delete runs after the row is already gone.
    const Step steps[] = {
        {"/api/v12/app/token/update", first, std::pair{std::string("tok-a"), 1}},
        {"/api/v12/app/token/update", second, std::pair{std::string("tok-b"), 3}},
        {"/api/v12/app/token/update", empty, std::pair{std::string(""), 0}},
        {"/api/v12/app/token/delete", remove, std::nullopt},
        {"/api/v12/app/token/delete", remove, std::nullopt},  // nothing left to remove: still 200
    };
    for (const Step& step : steps) {
        const HttpAnswer a = post(step.path, step.body);
        EXPECT_EQ(a.status, 200) << step.path;
        EXPECT_TRUE(hasType(a.contentType, "application/json")) << a.contentType << step.path;
        EXPECT_EQ(a.body, "{\"code\":200}\n") << step.path;
        // The reply follows the store's answer, so the row is already as the step left it.
        EXPECT_EQ(device(uid), step.stored) << step.path << " " << step.body.toStyledString();
    }
}

TEST_F(Routes, TokenRoutesWithoutUidActOnUserZero) {
    // REPLACE sets the uid 0 row to a known value whatever an earlier run left there. The empty
    // objects then show that a missing uid acts on that row.
    exec("REPLACE INTO zelt_device (uid, devtoken, devtype) VALUES (0, 'zero', 1)");
    EXPECT_EQ(post("/api/v12/app/token/update", Json::Value(Json::objectValue)).status, 200);
    EXPECT_EQ(device(0), (std::pair{std::string(""), 0}));
    EXPECT_EQ(post("/api/v12/app/token/delete", Json::Value(Json::objectValue)).status, 200);
    EXPECT_EQ(device(0), std::nullopt);
}

TEST_F(Routes, TestRouteEchoesTheActionAsStoiReadsIt) {
    struct Case {
        std::string body;
        std::string type;
        int action;
    };
    // Integers are read from the leading digits. "12abc" gives 12 and " -7" gives -7 because
    // leading space is skipped. A value beyond int range, a boolean, null, an object, a non-object
    // body, a text/plain body, unparseable text and an empty body all give 0. Every case still
    // answers 200.
    const Case cases[] = {
        {R"({"action":12})", "application/json", 12},
        {R"({"action":"12abc"})", "application/json", 12},
        {R"({"action":" -7"})", "application/json", -7},
        {R"({"action":true})", "application/json", 0},
        {R"({"action":99999999999})", "application/json", 0},
        {R"({"action":null})", "application/json", 0},
        {R"({"action":{"x":1}})", "application/json", 0},
        {R"([1,2])", "application/json", 0},
        {R"({"action":12})", "text/plain", 0},
        {"not json", "application/json", 0},
        {"", "application/json", 0},
    };
    for (const Case& c : cases) {
        const HttpAnswer a = probe(c.body, c.type);
        EXPECT_EQ(a.status, 200) << c.body;
        EXPECT_TRUE(hasType(a.contentType, "application/json")) << a.contentType << c.body;
        EXPECT_EQ(a.json["code"], 200) << c.body;
        EXPECT_EQ(a.json["action"], c.action) << c.body << " (" << c.type << ")";
    }
}

TEST_F(Routes, TestRouteReadsTheConfigurationAfreshEachTime) {
    // Settings are cleared before the defaults check and again at the end, so other tests see no
    // changed settings.
    clearSettings();
    const HttpAnswer defaults = probe("{}");
    EXPECT_EQ(
        defaults.body,
        R"({"action":0,"code":200,"config":{"data_addr":"","data_port":6888,"kernel_addr":"","kernel_port":6866,)"
        R"("run_mode":0,"ssl":false}})");
    setString("kerneladdr", "k.example");
    setNumber("kernelport", 7100);
    setString("dataaddr", "d.example");
    setNumber("dataport", 7200);
    // No restart happens between the two probes, so the new values can only come from reading the
    // settings on this request.
    const Json::Value config = probe("{}").json["config"];
    EXPECT_EQ(config["kernel_addr"], "k.example");
    EXPECT_EQ(config["kernel_port"], 7100);
    EXPECT_EQ(config["data_addr"], "d.example");
    EXPECT_EQ(config["data_port"], 7200);
    clearSettings();
}

TEST_F(Routes, BurstOfProbesIsAnsweredInFull) {
    constexpr int kProbes = 64;
    std::vector<std::future<std::optional<HttpAnswer>>> answers;
    // Each of the 64 posts starts on its own thread and carries its index as the action. Replies
    // are matched to requests by index, so a lost or crossed reply fails the test.
    for (int i = 0; i < kProbes; ++i)
        answers.push_back(std::async(std::launch::async, [i] {
            return zt::test::httpPost(port(), "/api/v12/test", "{\"action\":" + std::to_string(i) + "}");
        }));
    for (int i = 0; i < kProbes; ++i) {
        const auto a = answers[i].get();
        ASSERT_TRUE(a.has_value()) << i;
        EXPECT_EQ(a->json["action"], i);
        EXPECT_TRUE(a->json["config"].isObject()) << a->body;
    }
}

TEST_F(Routes, IndexPageCarriesVersionAndStartTime) {
    const fs::path page = fs::path(in().dir()) / "public" / "index.html";
    // With the page removed the route answers 404 with plain text instead of failing.
    fs::remove(page);
    const HttpAnswer missing = get("/");
    EXPECT_EQ(missing.status, 404);
    EXPECT_TRUE(hasType(missing.contentType, "text/plain")) << missing.contentType;
    EXPECT_EQ(missing.body, "index.html not found");

    fs::create_directories(page.parent_path());
    const std::string placeholder = "<!-- SERVER_META_PLACEHOLDER -->";
    // The page holds the placeholder twice, but the expected tail keeps the second copy, so only
    // the first is replaced.
    std::ofstream(page) << "<html><head>" << placeholder << "</head><body>" << placeholder
                        << "</body></html>";
    const HttpAnswer first = get("/");
    ASSERT_EQ(first.status, 200);
    EXPECT_TRUE(hasType(first.contentType, "text/html")) << first.contentType;
    const std::string head = "<html><head><script>window.__serverMeta__ = { version: \"12.4.4\", startTime: ";
    ASSERT_EQ(first.body.rfind(head, 0), 0u) << first.body;
    const std::string tail = " };</script></head><body>" + placeholder + "</body></html>";
    ASSERT_TRUE(first.body.ends_with(tail)) << first.body;
    // stoll reads the digits right after the head and stops at the following space.
    const long long start = std::stoll(first.body.substr(head.size()));
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    EXPECT_LE(start, now);
    // The start time is accepted if it falls within the last ten minutes, that is, 600000 ms.
    EXPECT_GT(start, now - 10 * 60 * 1000);

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const HttpAnswer second = get("/");
    const long long again = std::stoll(second.body.substr(head.size()));
    // 300 ms later the value matches within 1 ms, so it is a fixed start time, not the time of the
    // request.
    EXPECT_LE(std::llabs(again - start), 1);

    // Read anew: a page without the placeholder goes out as it is.
    std::ofstream(page, std::ios::trunc) << "plain page";
    EXPECT_EQ(get("/").body, "plain page");
}

}  // namespace
}  // namespace app
