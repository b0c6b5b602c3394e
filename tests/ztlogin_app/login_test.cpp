// The fast log-in against the real ztlogin and a database of its own: the address check, the whole
// bootstrap in both run modes compared key by key, and file mode with its one-shot download.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "app_env.h"
#include "console/ports.h"

namespace app {
namespace {

namespace fs = std::filesystem;

// Reply keys of a successful log-in, in the writer's order.
const std::vector<std::string> kReplyKeys = {"code",       "messages",        "social_list",    "states",
                                             "statistics", "update_relation", "update_userdata"};

// Types as a parsed reply has them, so that values built here compare equal to parsed ones.
Json::Value normalized(const Json::Value& value) {
    // A round trip through writer and parser gives built values the same JSON types as values
    // parsed from a reply.
    Json::StreamWriterBuilder writer;
    return parseJson(Json::writeString(writer, value));
}

// Compares keys by their text form; order among items does not matter as long as both sides are
// sorted the same way.
Json::Value sortedBy(Json::Value list, const char* key) {
    std::vector<Json::Value> items(list.begin(), list.end());
    std::sort(items.begin(), items.end(), [key](const Json::Value& a, const Json::Value& b) {
        return a[key].asString() < b[key].asString();
    });
    Json::Value sorted(Json::arrayValue);
    for (auto& item : items) sorted.append(item);
    return sorted;
}

void expectSameJson(const Json::Value& actual, const Json::Value& expected, const std::string& what) {
    // Only the expected side is normalized; the actual side was already parsed.
    EXPECT_EQ(actual, normalized(expected)) << what << "\nactual:\n"
                                            << actual.toStyledString() << "expected:\n"
                                            << expected.toStyledString();
}

// The reply's states member: code 201, action 31 and these (uid, aver, state) entries in any order.
void expectStates(const Json::Value& actual,
                  const std::vector<std::tuple<std::uint32_t, int, int>>& entries) {
    Json::Value states;
    states["code"] = 201;
    states["action"] = 31;
    Json::Value entry;
    for (const auto& [uid, aver, state] : entries) {
        entry["uid"] = uid;
        entry["aver"] = aver;
        entry["state"] = state;
        states["states"].append(entry);
    }
    // Both lists are sorted by uid because the reply's order is not fixed.
    Json::Value actualStates = actual;
    actualStates["states"] = sortedBy(actualStates["states"], "uid");
    states["states"] = sortedBy(states["states"], "uid");
    expectSameJson(actualStates, states, "states");
}

Json::Value loginBody(std::uint32_t uid) {
    Json::Value body;
    body["action"] = 31;
    body["uid"] = uid;
    return body;
}

Json::Value message(std::uint64_t mid, std::uint32_t from, std::uint32_t to, std::uint32_t post,
                    const std::string& content, std::uint32_t time, std::uint64_t ref) {
    Json::Value m;
    m["server_mid"] = static_cast<Json::UInt64>(mid);
    m["send_uid"] = from;
    m["recv_uid"] = to;
    m["post_mid"] = post;
    m["content"] = content;
    m["send_time"] = time;
    m["ref_mid"] = static_cast<Json::UInt64>(ref);
    return m;
}

// For example, {{7, 2}} gives {"7": {"count": 2}}.
Json::Value counts(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries) {
    Json::Value object(Json::objectValue);
    for (const auto& [id, n] : entries) object[std::to_string(id)]["count"] = n;
    return object;
}

// sizeof minus one leaves out the terminating NUL; the seeded generator makes the text the same on
// every run.
std::string randomText(std::size_t n, std::mt19937& rng) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text.push_back(kChars[rng() % (sizeof(kChars) - 1)]);
    return text;
}

// Run mode 0; addresses are cached for one second and temp files have a max age of 4.
class OfficeLogin : public AppSuite {
  protected:
    static void SetUpTestSuite() {
        startInstallation(ownDatabase(0, "address_cache_seconds=1\ntemp_file_max_age=4"));
    }
    static void TearDownTestSuite() { stopInstallation(); }

    // Without ref, the ref_mid column is left out of the insert; the mid is read back as the
    // largest in the table.
    std::uint64_t addMessage(std::uint32_t from, std::uint32_t to, std::uint32_t send_post,
                             std::uint32_t recv_post, const std::string& content, std::uint32_t time,
                             std::optional<std::uint64_t> ref) {
        if (ref)
            exec(
                "INSERT INTO zelt_msg_data_user (send_uid, recv_uid, send_post, recv_post, content, "
                "send_time, "
                "ref_mid) VALUES (?, ?, ?, ?, ?, FROM_UNIXTIME(?), ?)",
                from, to, send_post, recv_post, content, time, *ref);
        else
            exec(
                "INSERT INTO zelt_msg_data_user (send_uid, recv_uid, send_post, recv_post, content, "
                "send_time) "
                "VALUES (?, ?, ?, ?, ?, FROM_UNIXTIME(?))",
                from, to, send_post, recv_post, content, time);
        return in().db()->execSqlSync("SELECT MAX(mid) FROM zelt_msg_data_user")[0][0].as<std::uint64_t>();
    }
    // Writes a direct-message history row (flag_type 0, recv_uid 0) and returns its hid.
    std::uint64_t addAction(std::uint32_t flag_id, std::uint64_t post, std::uint32_t status,
                            const std::string& content) {
        return in()
            .db()
            ->execSqlSync(
                "INSERT INTO zelt_msg_action_history (flag_type, flag_id, recv_uid, post_mid, status, "
                "content) VALUES (0, ?, 0, ?, ?, ?)",
                flag_id, post, status, content)
            .insertId();
    }
    // Waits until the installation compares against the settings just written (they are kept 1 s).
    void waitSettingsSeen(const Json::Value& matching, const Json::Value& stale) {
        // Polls for up to 10 until the stale body gets the refusal code and the matching one gets
        // a 200 reply that is not plain JSON, the packed log-in reply.
        ASSERT_TRUE(in().waitFor(
            [&] {
                const auto a = post("/api/v12/app/login/fast", stale);
                const auto b = post("/api/v12/app/login/fast", matching);
                return a.json["code"].asInt() == 20241210 && b.status == 200 && b.json.isNull();
            },
            10));
    }
};

TEST_F(OfficeLogin, BodiesThatAreNotJsonGetTheInvalidBodyReply) {
    for (const char* path :
         {"/api/v12/app/login/fast", "/api/v12/app/token/update", "/api/v12/app/token/delete"}) {
        // A well-formed body under text/plain is refused, as is a malformed one under
        // application/json.
        for (const auto& [body, type] :
             {std::pair{"{\"uid\":1}", "text/plain"}, std::pair{"{oops", "application/json"}}) {
            const HttpAnswer a = postRaw(path, body, type);
            EXPECT_EQ(a.status, 400) << path << " " << body;
            EXPECT_TRUE(hasType(a.contentType, "text/plain")) << a.contentType << path;
            EXPECT_EQ(a.body, "Invalid JSON") << path;
        }
    }
}

TEST_F(OfficeLogin, AddressCheckComparesEachConfiguredPair) {
    clearSettings();
    setString("kerneladdr", "k.test");
    setNumber("kernelport", 7001);
    setString("dataaddr", "d.test");
    setNumber("dataport", 7002);
    const std::uint32_t uid = addUser(1);
    Json::Value good = loginBody(uid);
    good["kernel_addr"] = "k.test";
    // The port is sent as text here and as a number for data_port; both are compared with the
    // numeric setting.
    good["kernel_port"] = "7001";
    good["data_addr"] = "d.test";
    good["data_port"] = 7002;
    good["token"] = "never-stored";
    Json::Value stale = good;
    stale["kernel_addr"] = "old.test";
    waitSettingsSeen(good, stale);
    // Removes device rows left by waitSettingsSeen's successful log-ins, so the emptiness check
    // below covers only the mismatches.
    exec("DELETE FROM zelt_device WHERE uid = ?", uid);

    struct Case {
        const char* field;
        Json::Value value;
    };
    const std::vector<Case> mismatches = {
        {"kernel_addr", "K.TEST"}, {"kernel_port", 7000}, {"data_addr", ""}, {"data_port", 0}};
    for (const Case& c : mismatches) {
        Json::Value body = good;
        body[c.field] = c.value;
        const HttpAnswer a = post("/api/v12/app/login/fast", body);
        EXPECT_EQ(a.status, 200) << c.field;
        EXPECT_TRUE(hasType(a.contentType, "application/json")) << a.contentType << c.field;
        // The refusal is exact plain JSON with a trailing newline.
        EXPECT_EQ(a.body, "{\"code\":20241210}\n") << c.field;
    }
    // The rejected log-ins stored no token.
    EXPECT_TRUE(in().db()->execSqlSync("SELECT uid FROM zelt_device WHERE uid = ?", uid).empty());
    EXPECT_EQ(login(good)["code"].asInt(), 200);

    // An empty address in the settings leaves its pair, port included, unchecked.
    setString("kerneladdr", "");
    Json::Value dataOnly = loginBody(uid);
    dataOnly["data_addr"] = "d.test";
    dataOnly["data_port"] = 7002;
    Json::Value dataStale = dataOnly;
    // Differs only in the port, so seeing it refused shows that the data pair is still checked.
    dataStale["data_port"] = 1;
    waitSettingsSeen(dataOnly, dataStale);
    clearSettings();
    Json::Value nothing = loginBody(uid);
    nothing["kernel_addr"] = "anything";
    // With no settings at all, nothing is checked and any kernel_addr logs in.
    ASSERT_TRUE(in().waitFor([&] { return post("/api/v12/app/login/fast", nothing).json.isNull(); }, 10));
}

TEST_F(OfficeLogin, FullBootstrapInOfficeMode) {
    // Cleared so that the states reply holds only the users made here.
    exec("DELETE FROM zelt_user");
    exec("DELETE FROM zelt_mem_state");
    const std::uint32_t u = addUser(5), f1 = addUser(70000), f2 = addUser(2);
    exec("INSERT INTO zelt_mem_state (uid, state) VALUES (?, 3), (?, 257)", f1, f2);
    // The stored version 3 against the sent userver 2, and attrver 9 against the sent 8 with
    // check_relation set, make both update flags "1".
    exec("REPLACE INTO zelt_version (uid, ver) VALUES (?, 3)", u);
    setNumber("attrver", 9);

    const std::uint64_t m1 = addMessage(u, f1, 1, 1, "first", 1700000001, std::nullopt);
    const std::uint64_t m2 = addMessage(f1, u, 2, 2, "second", 1700000002, 77);
    const std::uint64_t m3 = addMessage(f2, u, 1, 3, "third", 1700000003, std::nullopt);
    // Sent to oneself, and still listed.
    const std::uint64_t m4 = addMessage(u, u, 4, 4, "to myself", 1700000004, std::nullopt);
    (void)m1;
    const std::uint64_t h1 = addAction(u, 2, 0x40, "");
    const std::uint64_t h2 = addAction(u, 3, 0x80, "edited text");
    const std::uint64_t h3 = addAction(u, 4, 0x100, "");
    // Kept under f1, so it must not appear in u's action list.
    addAction(f1, 2, 0x40, "not for u");
    (void)h1;
    // f1 twice and f2 once give the offline counts {f1: 2, f2: 1}.
    for (const std::uint32_t from : {f1, f1, f2})
        exec("INSERT INTO zelt_msg_offline_user (mid, send_uid, recv_uid) VALUES (1, ?, ?)", from, u);

    const std::uint32_t g = in().makeGroup({u, f1}, {});
    const std::uint32_t quiet = in().makeGroup({u}, {});
    const std::string groupTable = "zelt_msg_group_" + std::to_string(g);
    // The mark is set at this mid, so the two messages inserted after it are counted.
    const std::uint64_t firstGroupMid =
        in().db()
            ->execSqlSync("INSERT INTO " + groupTable + " (send_uid, content) VALUES (?, 'g')", f1)
            .insertId();
    for (int i = 0; i < 2; ++i)
        exec("INSERT INTO " + groupTable + " (send_uid, content) VALUES (?, 'g')", f1);
    // The expected statistics leave the quiet group out.
    exec("INSERT INTO zelt_msg_group_" + std::to_string(quiet) + " (send_uid, content) VALUES (?, 'q')", u);

    Json::Value body = loginBody(u);
    body["userver"] = 2;
    body["local_postmid"] = 1;
    body["local_hid"] = static_cast<Json::UInt64>(h1);
    body["check_relation"] = "yes";
    body["attrver"] = 8;
    body["token"] = "tok-1";
    // devtype is sent as text and checked as the stored integer 2.
    body["devtype"] = "2";
    Json::Value marks(Json::arrayValue);
    Json::Value mark;
    mark["gid"] = g;
    mark["last_mid"] = std::to_string(firstGroupMid);
    marks.append(mark);
    mark["gid"] = std::to_string(quiet);
    mark["last_mid"] = "1";
    marks.append(mark);
    marks.append(Json::Value());  // group 0, which has no table
    // More groups than the store counts at once, none with a table.
    const std::uint32_t missingBase = 3'900'000'000u;
    for (std::uint32_t i = 0; i < 30; ++i) {
        mark["gid"] = missingBase + i;
        // A last_mid that is not a clean number; these groups are expected with count 0.
        mark["last_mid"] = "12abc";
        marks.append(mark);
    }
    body["gid_list"] = marks;

    const Json::Value reply = login(body);
    std::vector<std::string> keys = reply.getMemberNames();
    // getMemberNames returns the keys sorted, the same order as kReplyKeys.
    EXPECT_EQ(keys, kReplyKeys);
    EXPECT_EQ(reply["code"], 200);
    // Both update flags are text, not numbers.
    expectSameJson(reply["update_relation"], "1", "update_relation");
    expectSameJson(reply["update_userdata"], "1", "update_userdata");

    Json::Value messages;
    messages["code"] = 200;
    messages["action"] = 31;
    messages["flag_type"] = 0;
    messages["flag_id"] = u;
    // Messages to u with recv_post above local_postmid 1, highest post first; m1 went to f1 and is
    // absent.
    messages["message_list"].append(message(m4, u, u, 4, "to myself", 1700000004, 0));
    messages["message_list"].append(message(m3, f2, u, 3, "third", 1700000003, 0));
    messages["message_list"].append(message(m2, f1, u, 2, "second", 1700000002, 77));
    Json::Value action;
    // Actions after local_hid h1, newest first.
    action["hid"] = static_cast<Json::UInt64>(h3);
    action["post_mid"] = 4;
    action["status"] = 0x100;
    action["content"] = "";
    messages["action_list"].append(action);
    action["hid"] = static_cast<Json::UInt64>(h2);
    action["post_mid"] = 3;
    action["status"] = 0x80;
    action["content"] = "edited text";
    messages["action_list"].append(action);
    expectSameJson(reply["messages"], messages, "messages");

    // u has no mem_state row and is expected with state 7; f1's aver 70000 & 0xFFFF is 4464, and
    // f2's state 257 & 0xFF is 1.
    expectStates(reply["states"], {{u, 5, 7}, {f1, 70000 & 0xFFFF, 3}, {f2, 2, 257 & 0xFF}});

    Json::Value statistics;
    statistics["code"] = 200;
    statistics["user_message_stat_list"] = counts({{f1, 2}, {f2, 1}});
    // Group 0 and the groups without a table are listed with count 0.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> groupCounts = {{g, 2}, {0, 0}};
    for (std::uint32_t i = 0; i < 30; ++i) groupCounts.emplace_back(missingBase + i, 0);
    statistics["group_message_stat_list"] = counts(groupCounts);
    expectSameJson(reply["statistics"], statistics, "statistics");
    // In office mode, social_list is present but null.
    EXPECT_TRUE(reply["social_list"].isNull());
    EXPECT_TRUE(reply.isMember("social_list"));

    // The device row is written after the reply, so the test waits for it.
    EXPECT_TRUE(in().waitFor(
        [&] {
            const auto r =
                in().db()->execSqlSync("SELECT devtoken, devtype FROM zelt_device WHERE uid = ?", u);
            return !r.empty() && r[0][0].as<std::string>() == "tok-1" && r[0][1].as<int>() == 2;
        },
        5));
}

TEST_F(OfficeLogin, MarksDecideWhatIsFetched) {
    const std::uint32_t u = addUser(0), peer = addUser(0);
    addMessage(peer, u, 1, 1, "one", 1700000001, std::nullopt);
    addMessage(u, peer, 2, 2, "two", 1700000002, std::nullopt);
    const std::uint64_t h = addAction(u, 1, 0x40, "");
    exec("REPLACE INTO zelt_version (uid, ver) VALUES (?, 6)", u);
    setNumber("attrver", 4);

    struct Case {
        std::uint32_t local_postmid;
        std::uint64_t local_hid;
        bool check_relation;
        std::uint32_t attrver;
        std::uint32_t userver;
        std::size_t messages;
        std::size_t actions;
        const char* relation;
        const char* userdata;
    };
    // relation is "1" only when check_relation is set and attrver differs from the setting 4;
    // userdata is "1" when userver differs from the stored version 6, whether above or below.
    const Case cases[] = {
        {0, 0, false, 0, 6, 2, 1, "0", "0"},     // everything, nothing changed
        {2, h, false, 4, 0, 0, 0, "0", "1"},     // at the newest marks: nothing to fetch
        {3, h + 5, true, 4, 6, 0, 0, "0", "0"},  // marks beyond the server's: no query at all
        {1, h - 1, true, 5, 7, 1, 1, "1", "1"},  // the relation counter moved
    };
    for (const Case& c : cases) {
        Json::Value body = loginBody(u);
        body["local_postmid"] = c.local_postmid;
        body["local_hid"] = static_cast<Json::UInt64>(c.local_hid);
        body["check_relation"] = c.check_relation;
        body["attrver"] = c.attrver;
        body["userver"] = c.userver;
        const Json::Value reply = login(body);
        const std::string label =
            "postmid " + std::to_string(c.local_postmid) + " hid " + std::to_string(c.local_hid);
        EXPECT_EQ(reply["messages"]["message_list"].size(), c.messages) << label;
        EXPECT_EQ(reply["messages"]["action_list"].size(), c.actions) << label;
        EXPECT_EQ(reply["update_relation"], c.relation) << label;
        EXPECT_EQ(reply["update_userdata"], c.userdata) << label;
        // A small reply is sent inline, without file_mode.
        EXPECT_FALSE(reply.isMember("file_mode")) << label;
    }
}

TEST_F(OfficeLogin, GroupListElementThatIsNoObjectFailsTheRequest) {
    Json::Value body = loginBody(addUser(0));
    // A list element that is not an object fails the whole request.
    body["gid_list"].append(7);
    EXPECT_EQ(post("/api/v12/app/login/fast", body).status, 500);
    body["gid_list"] = "not a list";  // read as no groups
    EXPECT_EQ(login(body)["statistics"]["group_message_stat_list"], Json::Value(Json::objectValue));
}

TEST_F(OfficeLogin, LargeReplyGoesToOneShotDownload) {
    const std::uint32_t u = addUser(0), peer = addUser(0);
    // 40 messages of 400 random characters, which compression cannot shrink much, make the reply
    // large.
    std::mt19937 rng(16);
    for (std::uint32_t post = 1; post <= 40; ++post)
        addMessage(peer, u, post, post, randomText(400, rng), 1700000000 + post, std::nullopt);
    addAction(u, 3, 0x40, "");

    HttpAnswer raw;
    const Json::Value reply = login(loginBody(u), &raw);
    ASSERT_TRUE(reply["file_mode"].asBool()) << reply.toStyledString();
    const std::string name = reply["data_filename"].asString();
    EXPECT_TRUE(name.ends_with(".dat")) << name;
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    std::vector<std::string> messageKeys = reply["messages"].getMemberNames();
    // In file mode, messages keeps only its header members; the lists go to the file.
    EXPECT_EQ(messageKeys, (std::vector<std::string>{"action", "code", "flag_id", "flag_type"}));
    EXPECT_EQ(reply["states"]["code"], 201);
    const fs::path file = fs::path(in().dir()) / "temp" / name;
    ASSERT_TRUE(fs::exists(file));
    // The file on disk is exactly data_size bytes.
    EXPECT_EQ(fs::file_size(file), reply["data_size"].asUInt64());
    EXPECT_GT(reply["data_size"].asUInt64(), 8192u);

    const HttpAnswer download = get("/temp/" + name);
    ASSERT_EQ(download.status, 200);
    EXPECT_TRUE(hasType(download.contentType, "application/octet-stream")) << download.contentType;
    EXPECT_EQ(download.header("content-disposition"), "attachment; filename=\"" + name + "\"");
    EXPECT_EQ(download.body.size(), reply["data_size"].asUInt64());
    // The downloaded file is the brotli-compressed full reply.
    const auto full = unbrotli(download.body);
    ASSERT_TRUE(full.has_value());
    const Json::Value whole = parseJson(*full);
    EXPECT_EQ(whole["messages"]["message_list"].size(), 40u);
    EXPECT_EQ(whole["messages"]["action_list"].size(), 1u);
    EXPECT_FALSE(whole.isMember("file_mode"));
    // The inline states are the same as in the file.
    EXPECT_EQ(whole["states"], reply["states"]);
    // Fetched once: gone shortly after.
    EXPECT_TRUE(in().waitFor([&] { return get("/temp/" + name).status == 404; }, 5));
    // Both the route and the file are gone.
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(OfficeLogin, UnfetchedDownloadsAreSweptOnceOld) {
    const fs::path temp = fs::path(in().dir()) / "temp";
    // Writes the file, then backdates its modification time by age.
    const auto write = [&](const std::string& name, std::chrono::hours age) {
        std::ofstream(temp / name) << "x";
        fs::last_write_time(temp / name, fs::file_time_type::clock::now() - age);
    };
    write("old.dat", std::chrono::hours(2));
    write("old.txt", std::chrono::hours(2));
    write("fresh.dat", std::chrono::hours(0));
    // Only .dat files are swept; old.txt stays however old it is.
    EXPECT_TRUE(in().waitFor([&] { return !fs::exists(temp / "old.dat"); }, 5));
    EXPECT_TRUE(fs::exists(temp / "fresh.dat"));
    EXPECT_TRUE(fs::exists(temp / "old.txt"));
    // fresh.dat is expected gone within the ten-second wait, once it is older than the suite's
    // temp_file_max_age.
    EXPECT_TRUE(in().waitFor([&] { return !fs::exists(temp / "fresh.dat"); }, 10));
}

TEST(AddressLoad, FailedFirstLoadIsRetriedByTheNextLogIn) {
    // The default lifetime: only a load that was not kept can explain a changed answer.
    Installation install(ownDatabase(0));
    // Returns without running when the installation is not ready.
    if (!install.requireReady()) return;
    const auto db = install.db();
    // Renamed so that the first settings load fails.
    db->execSqlSync("RENAME TABLE zelt_config TO zelt_config_away");
    Json::Value body;
    body["uid"] = 1;
    body["kernel_addr"] = "old.test";
    Json::StreamWriterBuilder writer;
    const auto first =
        zt::test::httpPost(install.httpPort(), "/api/v12/app/login/fast", Json::writeString(writer, body));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->status, 200);
    EXPECT_TRUE(hasType(first->contentType, "application/octet-stream"))
        << first->contentType;  // not checked, not refused

    db->execSqlSync("RENAME TABLE zelt_config_away TO zelt_config");
    // Table restored and kernel address set; the next log-in must load the settings again.
    db->execSqlSync("REPLACE INTO zelt_config (ini_key, value_string) VALUES ('kerneladdr', 'new.test')");
    const auto second =
        zt::test::httpPost(install.httpPort(), "/api/v12/app/login/fast", Json::writeString(writer, body));
    ASSERT_TRUE(second.has_value());
    // The refusal shows that the failed load was not kept and the new settings were read.
    EXPECT_EQ(second->body, "{\"code\":20241210}\n");
    body["kernel_addr"] = "new.test";
    body["kernel_port"] = IMSVR_KERNEL_PORT;  // the default of a port that is not set
    const auto third =
        zt::test::httpPost(install.httpPort(), "/api/v12/app/login/fast", Json::writeString(writer, body));
    ASSERT_TRUE(third.has_value());
    EXPECT_TRUE(hasType(third->contentType, "application/octet-stream")) << third->contentType;
}

class CustomerLogin : public AppSuite {
  protected:
    // Run mode 1, with the default settings.
    static void SetUpTestSuite() { startInstallation(ownDatabase(1)); }
    static void TearDownTestSuite() { stopInstallation(); }
};

TEST_F(CustomerLogin, FullBootstrapInCustomerMode) {
    const std::uint32_t u = addUser(4), f1 = addUser(3), stranger = addUser(9);
    const std::uint32_t ghost = Installation::freshUid();  // a friend without a user row
    exec("INSERT INTO zelt_mem_state (uid, state) VALUES (?, 2), (?, 1)", f1, stranger);
    // u's friends are f1 and ghost; the reverse row under f1 and the stranger are not in u's
    // states.
    exec("INSERT INTO zelt_friend (ouid, uid) VALUES (?, ?), (?, ?), (?, ?)", u, f1, u, ghost, f1, u);
    // With no text, the rmessage column is left out of the insert.
    const auto event = [&](std::uint32_t ruid, std::uint32_t auid, const char* account, const char* name,
                           std::optional<std::string> text) {
        if (text)
            return in()
                .db()
                ->execSqlSync(
                    "INSERT INTO zelt_event (ruid, auid, raccount, rname, rmessage, evtm) VALUES "
                    "(?, ?, ?, ?, ?, FROM_UNIXTIME(1700000100))",
                    ruid, auid, std::string(account), std::string(name), *text)
                .insertId();
        return in()
            .db()
            ->execSqlSync(
                "INSERT INTO zelt_event (ruid, auid, raccount, rname, evtm) VALUES "
                "(?, ?, ?, ?, FROM_UNIXTIME(1700000200))",
                ruid, auid, std::string(account), std::string(name))
            .insertId();
    };
    const std::uint64_t e1 = event(stranger, u, "acc-s", "Stranger", std::string("hello"));
    const std::uint64_t e2 = event(f1, u, "acc-f", "Friend", std::nullopt);
    // An event for stranger, not u, which must not be listed.
    event(u, stranger, "acc-u", "Me", std::string("for somebody else"));
    // One offline row gives stranger the count 1.
    exec("INSERT INTO zelt_msg_offline_user (mid, send_uid, recv_uid) VALUES (1, ?, ?)", stranger, u);

    Json::Value body = loginBody(u);
    body["local_postmid"] = 0;
    const Json::Value reply = login(body);
    EXPECT_EQ(reply.getMemberNames(), kReplyKeys);
    expectSameJson(reply["update_relation"], "0", "update_relation");
    expectSameJson(reply["update_userdata"], "0", "update_userdata");

    // ghost has no user or state row and is expected with aver 0 and state 7.
    expectStates(reply["states"], {{f1, 3, 2}, {ghost, 0, 7}});

    Json::Value social;
    social["count"] = 2;
    Json::Value ev;
    for (const auto& [iid, ruid, account, name, text, time] :
         {std::tuple{e1, stranger, "acc-s", "Stranger", "hello", "1700000100"},
          std::tuple{e2, f1, "acc-f", "Friend", "", "1700000200"}}) {
        // Ids and times are sent as text; a missing rmessage comes back as an empty string.
        ev["iid"] = std::to_string(iid);
        ev["ruid"] = std::to_string(ruid);
        ev["raccount"] = account;
        ev["rname"] = name;
        ev["rmessage"] = text;
        ev["evtm"] = time;
        social["events"].append(ev);
    }
    Json::Value actualSocial = reply["social_list"];
    // Sorted by iid on both sides because the event order is not fixed.
    actualSocial["events"] = sortedBy(actualSocial["events"], "iid");
    social["events"] = sortedBy(social["events"], "iid");
    expectSameJson(actualSocial, social, "social_list");

    Json::Value statistics;
    statistics["code"] = 200;
    statistics["user_message_stat_list"] = counts({{stranger, 1}});
    // In customer mode, no group counts come back, and the message list is an empty array rather
    // than null.
    statistics["group_message_stat_list"] = Json::Value(Json::objectValue);
    expectSameJson(reply["statistics"], statistics, "statistics");
    EXPECT_EQ(reply["messages"]["message_list"], Json::Value(Json::arrayValue));
}

}  // namespace
}  // namespace app
