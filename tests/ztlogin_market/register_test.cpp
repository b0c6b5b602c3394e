// Self-registration against the real ztlogin and ztkernel: the reply, the rows and files a new user
// gets in office and customer mode, and what the kernel's test clients are told.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "market_env.h"

namespace market {
namespace {

namespace fs = std::filesystem;
using app::HttpAnswer;
using app::Installation;
using namespace std::chrono_literals;

// The signature a new user is expected to get when no line can be drawn from the signature list.
const std::string kFallback = "我们晓得我们都有知识，但知识叫人自高自大，惟有爱心能造就人。";

// Reads the whole file as bytes; a missing file gives "".
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // Parent directories are created first, and trunc replaces any earlier content.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Joins first to first+count-1 with leading blanks and commas; insert, when given, goes before the
// third number: limitList(100, 3, "x") gives " 100, 101, x , 102".
std::string limitList(int first, int count, const std::string& insert = "") {
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i == 2 && !insert.empty()) text += " " + insert + " ,";
        text += " " + std::to_string(first + i) + (i + 1 < count ? "," : "");
    }
    return text;
}

class Registration : public app::AppSuite {
  protected:
    // Each test starts from no settings and no stock files, also when the suite runs in one process.
    void SetUp() override {
        AppSuite::SetUp();
        // When the base setup skipped or failed, there is no installation to clean up.
        if (IsSkipped() || HasFatalFailure()) return;
        clearSettings();
        fs::remove_all(dir() / "frame");
        fs::remove(dir() / "config/default.ini");
    }
    static fs::path dir() { return in().dir(); }
    static void setSwitch(const char* key, bool on) {
        // REPLACE creates or overwrites the boolean setting for the key.
        exec("REPLACE INTO zelt_config (ini_key, value_bool) VALUES (?, ?)", std::string(key), on ? 1 : 0);
    }
    // Pictures that tell which one was copied, and a signature list whose lines are padded.
    static void stockFiles() {
        // Each picture's content names its number, so the copied avatar shows which one was
        // chosen; the 105 signature lines carry blanks, tabs and CRLF, so a stored "line k" proves
        // the text was trimmed.
        for (int n = 1; n <= 136; ++n) {
            char name[32];
            std::snprintf(name, sizeof name, "c%03d.png", n);
            writeFile(dir() / "frame/photo" / name, "picture " + std::to_string(n));
        }
        std::string lines;
        for (int k = 0; k < 105; ++k) lines += " \tline " + std::to_string(k) + "\t \r\n";
        writeFile(dir() / "frame/signature/sign.txt", lines);
        fs::create_directories(dir() / "imdata/user");
    }
    static void limits(const std::string& reg, const std::string& customer) {
        // reg_user holds the values used in office mode and limit_customer those used in customer
        // mode, as the expected limits in the tests show.
        writeFile(dir() / "config/default.ini",
                  "[default]\nreg_user=" + reg + "\nlimit_customer=" + customer + "\n");
    }

    // The registration reply: brotli, octet-stream, without the packed reply's headers.
    static Json::Value registerRaw(const std::string& body) {
        const HttpAnswer a = postRaw("/api/v12/register/new", body, "application/json");
        return zt::test::expectPacked(a, {.encoding = "", .sized = false}).json;
    }
    // The action sent here, 7, is echoed back in the reply.
    static Json::Value registerUser(const std::string& account, const std::string& nickname = "Neu 新",
                                    std::uint32_t deptid = 9) {
        Json::Value body;
        body["account"] = account;
        body["nickname"] = nickname;
        body["password"] = "pw";
        body["deptid"] = deptid;
        body["action"] = 7;
        Json::StreamWriterBuilder w;
        return registerRaw(Json::writeString(w, body));
    }
    static std::uint32_t uidOf(const std::string& account) {
        const auto r = in().db()->execSqlSync("SELECT uid FROM zelt_user WHERE account = ?", account);
        return r.empty() ? 0 : r[0]["uid"].as<std::uint32_t>();
    }
    static std::string shows(std::uint32_t uid) {
        return in()
            .db()
            ->execSqlSync("SELECT shows FROM zelt_user WHERE uid = ?", uid)[0]["shows"]
            .as<std::string>();
    }
    // Returns every column of the user's zelt_limit row except the first; the result is empty when
    // there is no row.
    static std::vector<int> storedLimits(std::uint32_t uid) {
        const auto r = in().db()->execSqlSync("SELECT * FROM zelt_limit WHERE uid = ?", uid);
        std::vector<int> values;
        if (r.empty()) return values;
        for (std::size_t c = 1; c < r.columns(); ++c) values.push_back(r[0][c].as<int>());
        return values;
    }
    static std::vector<int> range(int first, int count) {
        std::vector<int> v;
        for (int i = 0; i < count; ++i) v.push_back(first + i);
        return v;
    }
    static std::size_t users() { return in().db()->execSqlSync("SELECT uid FROM zelt_user").size(); }
};

class OfficeRegistration : public Registration {
  protected:
    // Department 9, where registrations go, exists through a member of its own.
    static void SetUpTestSuite() {
        // ownDatabase(0) starts office mode; department 9 needs an existing member, or
        // registrations into it would be refused as having no department.
        startInstallation(app::ownDatabase(0));
        if (in().ready())
            exec("INSERT INTO zelt_deptuser (uid, did, `order`) VALUES (?, 9, 0)", Installation::freshUid());
    }
    static void TearDownTestSuite() { stopInstallation(); }
};

class CustomerRegistration : public Registration {
  protected:
    static void SetUpTestSuite() { startInstallation(app::ownDatabase(1)); }
    static void TearDownTestSuite() { stopInstallation(); }
};

TEST_F(OfficeRegistration, SwitchedOffAnswers98WhateverTheBody) {
    const std::size_t before = users();
    // The first pass relies on clearSettings having left no regswitch at all; the second stores it
    // as false. Either way every body, even one that is not JSON, gets result 98 and no user is
    // added.
    for (const bool stored : {false, true}) {
        if (stored) setSwitch("regswitch", false);
        // Fields of a type no reader converts, too: the body is not looked at.
        for (const std::string& body :
             {std::string(R"({"account":"off","nickname":"n","password":"p","action":3})"),
              std::string("not json at all"), std::string(R"({"account":{}})"),
              std::string(R"({"account":[1]})"),
              std::string(R"({"deptid":[1],"account":"off","nickname":"n","password":"p"})"),
              std::string(R"({"action":{"x":1}})"), std::string("[1]")}) {
            const Json::Value reply = registerRaw(body);
            EXPECT_EQ(reply, app::parseJson(R"({"code":200,"result":98})")) << body;
        }
    }
    EXPECT_EQ(users(), before);
}

TEST_F(OfficeRegistration, NewUserGetsLimitsAvatarSignatureDepartmentAndIsAnnounced) {
    setSwitch("regswitch", true);
    stockFiles();
    // The reg_user list has 26 values, of which only the first 25 are expected to be stored; the
    // customer list is never used in office mode.
    limits(limitList(100, 26), limitList(500, 25));
    // attrver starts at 5 so that a single bump to 6 can be checked afterwards.
    setNumber("attrver", 5);
    // The new member is expected at the highest `order` in any department plus one: with a top of
    // 10, a member of department 3 goes in at 51 and the new user at 52.
    const auto top = in().db()->execSqlSync("SELECT COALESCE(MAX(`order`), 0) AS m FROM zelt_deptuser");
    const int order = top[0]["m"].as<int>() + 42;
    exec("INSERT INTO zelt_deptuser (uid, did, `order`) VALUES (?, 3, ?)", Installation::freshUid(),
         order - 1);
    auto watcher = logIn(in(), Installation::freshUid(), 1);

    const Json::Value reply = registerUser("alice.new");
    EXPECT_EQ(reply, app::parseJson(R"({"code":200,"action":7,"result":1,"account":"alice.new"})"));
    const std::uint32_t uid = uidOf("alice.new");
    ASSERT_NE(uid, 0u);
    EXPECT_EQ(
        in().db()->execSqlSync("SELECT name FROM zelt_user WHERE uid = ?", uid)[0]["name"].as<std::string>(),
        "Neu 新");
    const std::string signature = shows(uid);
    EXPECT_EQ(signature.rfind("line ", 0), 0u) << signature;
    // The file has 105 lines, but the drawn signature has to come from the first 100.
    EXPECT_LT(std::stoi(signature.substr(5)), 100) << "only the first 100 lines are drawn";
    EXPECT_EQ(storedLimits(uid), range(100, 25));  // the 26th value is ignored

    const std::string avatar = slurp(dir() / "imdata/user" / std::to_string(uid));
    ASSERT_EQ(avatar.rfind("picture ", 0), 0u) << avatar;
    const int picture = std::stoi(avatar.substr(8));
    EXPECT_GE(picture, 1);
    EXPECT_LE(picture, 136);

    EXPECT_TRUE(in().waitFor([&] {
        const auto r = in().db()->execSqlSync("SELECT did, `order` FROM zelt_deptuser WHERE uid = ?", uid);
        return !r.empty() && r[0]["did"].as<int>() == 9 && r[0]["order"].as<int>() == order;
    }));
    EXPECT_TRUE(in().waitFor([&] {
        return in().db()
                   ->execSqlSync("SELECT value_long FROM zelt_config WHERE ini_key = 'attrver'")[0][0]
                   .as<int>() == 6;
    }));

    // sync_user body layout: uid at 2, the byte at 17 equal to 4, order (u16) at 21, department
    // (u32) at 23, name from 27; "Neu 新" is 7 bytes, so the signature starts at body offset 35.
    const auto frame = watcher->readCommand(cmd::sync_user);
    ASSERT_TRUE(frame) << in().logs();
    EXPECT_EQ(zt::test::rd32(*frame, 10 + 2), uid);
    EXPECT_EQ((*frame)[10 + 17], 4);
    EXPECT_EQ(zt::test::rd16(*frame, 10 + 21), order);
    EXPECT_EQ(zt::test::rd32(*frame, 10 + 23), 9u);
    EXPECT_EQ(textAt(*frame, 10 + 27), "Neu 新");
    EXPECT_EQ(textAt(*frame, 10 + 27 + std::string("Neu 新").size() + 1), signature);
}

// The existing row keeps its name, and after a 300ms pause no department member has been added.
TEST_F(OfficeRegistration, ExistingAccountAnswers99AndChangesNothing) {
    setSwitch("regswitch", true);
    exec("INSERT INTO zelt_user (account, name) VALUES ('taken', 'first')");
    const std::size_t before = users();
    const std::size_t members = in().db()->execSqlSync("SELECT 1 FROM zelt_deptuser").size();
    EXPECT_EQ(registerUser("taken"),
              app::parseJson(R"({"code":200,"action":7,"result":99,"account":"taken"})"));
    EXPECT_EQ(users(), before);
    EXPECT_EQ(
        in().db()->execSqlSync("SELECT name FROM zelt_user WHERE account = 'taken'")[0][0].as<std::string>(),
        "first");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(in().db()->execSqlSync("SELECT 1 FROM zelt_deptuser").size(), members);
}

// Both registrations run on their own threads; the result has to be exactly one 1 and one 99, with
// one stored row.
TEST_F(OfficeRegistration, TwoRegistrationsOfOneAccountAtOnceOneWins) {
    setSwitch("regswitch", true);
    std::vector<std::future<Json::Value>> replies;
    for (int i = 0; i < 2; ++i)
        replies.push_back(
            std::async(std::launch::async, [i] { return registerUser("twice", "n" + std::to_string(i)); }));
    std::multiset<int> results;
    for (auto& reply : replies) results.insert(reply.get()["result"].asInt());
    EXPECT_EQ(results, (std::multiset<int>{1, 99}));
    EXPECT_EQ(in().db()->execSqlSync("SELECT uid FROM zelt_user WHERE account = 'twice'").size(), 1u);
}

// Without pictures, a signature list or default.ini, the user still gets result 1, the fallback
// signature, no avatar file, a "gets no avatar" log line and no limits.
TEST_F(OfficeRegistration, MissingPicturesAndSignatureListStillRegister) {
    setSwitch("regswitch", true);
    const Json::Value reply = registerUser("bare");
    EXPECT_EQ(reply["result"].asInt(), 1);
    const std::uint32_t uid = uidOf("bare");
    ASSERT_NE(uid, 0u);
    EXPECT_EQ(shows(uid), kFallback);
    EXPECT_FALSE(fs::exists(dir() / "imdata/user" / std::to_string(uid)));
    EXPECT_NE(in().logs().find("gets no avatar"), std::string::npos) << in().logs();
    EXPECT_TRUE(storedLimits(uid).empty()) << "no default.ini, no limits";
}

TEST_F(OfficeRegistration, ShortSignatureListMostlyGivesTheFallback) {
    setSwitch("regswitch", true);
    // Three lines, the middle one empty, so a stored signature can be "one", "", "two" or the
    // fallback; over eight registrations at least one fallback is expected.
    writeFile(dir() / "frame/signature/sign.txt", "one\n\ntwo\n");
    int fallbacks = 0;
    for (int i = 0; i < 8; ++i) {
        const std::string account = "short" + std::to_string(i);
        ASSERT_EQ(registerUser(account)["result"].asInt(), 1);
        const std::string s = shows(uidOf(account));
        EXPECT_TRUE(s == "one" || s == "" || s == "two" || s == kFallback) << s;
        if (s == kFallback) ++fallbacks;
    }
    EXPECT_GT(fallbacks, 0);
}

TEST_F(OfficeRegistration, LimitListWithANonNumberIsRefusedWhole) {
    setSwitch("regswitch", true);
    // A list with one non-number stores no limits at all and logs the key; the same list without
    // it is then stored in full.
    limits(limitList(100, 25, "x"), "");
    ASSERT_EQ(registerUser("shifty")["result"].asInt(), 1);
    EXPECT_TRUE(storedLimits(uidOf("shifty")).empty());
    EXPECT_NE(in().logs().find("reg_user"), std::string::npos) << in().logs();

    limits(limitList(100, 25), "");
    ASSERT_EQ(registerUser("steady")["result"].asInt(), 1);
    EXPECT_EQ(storedLimits(uidOf("steady")), range(100, 25));
}

TEST_F(OfficeRegistration, GuardsAndBodiesThatAreNotJsonWhenSwitchedOn) {
    setSwitch("regswitch", true);
    const std::size_t before = users();
    const HttpAnswer bad = postRaw("/api/v12/register/new", "{nope", "application/json");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "Invalid JSON");
    // Missing account, missing nickname and an empty password each give 400 and add no user.
    for (const char* body : {R"({"nickname":"n","password":"p"})", R"({"account":"a","password":"p"})",
                             R"({"account":"a","nickname":"n","password":""})"}) {
        EXPECT_EQ(postRaw("/api/v12/register/new", body, "application/json").status, 400) << body;
    }
    EXPECT_EQ(users(), before);
}

TEST_F(OfficeRegistration, UnusableAccountsAndMissingDepartmentsAreNotStored) {
    setSwitch("regswitch", true);
    const std::size_t before = users();
    const std::size_t members = in().db()->execSqlSync("SELECT 1 FROM zelt_deptuser").size();
    auto watcher = logIn(in(), Installation::freshUid(), 1);
    // Accounts made only of blanks, ones holding NUL, tab, newline, DEL or ESC, and department
    // 4242 (which has no members) all give result 0 with the action and account echoed back;
    // nothing is stored and no sync_user frame goes out.
    const struct Case {
        std::string account;
        std::uint32_t deptid;
    } cases[] = {
        {" ", 9},
        {"   ", 0},
        {std::string("nul\0here", 8), 9},
        {std::string("\0", 1), 9},
        {"tab\there", 9},
        {"line\n", 9},
        {"del\x7f", 9},
        {"\x1b[31mred", 9},
        {"nodept", 4242},
    };
    for (const Case& c : cases) {
        Json::Value body;
        body["account"] = c.account;
        body["nickname"] = "n";
        body["password"] = "pw";
        body["deptid"] = c.deptid;
        body["action"] = 5;
        Json::StreamWriterBuilder w;
        const Json::Value reply = registerRaw(Json::writeString(w, body));
        Json::Value expected;
        expected["code"] = 200;
        expected["action"] = 5;
        expected["result"] = 0;
        expected["account"] = c.account;
        EXPECT_EQ(reply, expected) << Json::writeString(w, body);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(users(), before);
    EXPECT_EQ(in().db()->execSqlSync("SELECT 1 FROM zelt_deptuser").size(), members);
    EXPECT_TRUE(watcher->neverGets(cmd::sync_user, 300ms));

    // Blanks inside an account, department 0 and a department with members are fine.
    EXPECT_EQ(registerUser("two words", "n", 0)["result"].asInt(), 1);
    EXPECT_EQ(registerUser("in nine", "n", 9)["result"].asInt(), 1);
}

TEST_F(CustomerRegistration, DepartmentsAreNotCheckedWhereThereAreNone) {
    setSwitch("regswitch", true);
    // In customer mode department 4242 is accepted, but an account holding a NUL still gets result
    // 0 and no row.
    EXPECT_EQ(registerUser("nodept", "n", 4242)["result"].asInt(), 1);
    EXPECT_EQ(registerUser(std::string("nul\0", 4))["result"].asInt(), 0);
    EXPECT_EQ(uidOf(std::string("nul\0", 4)), 0u);
}

TEST_F(CustomerRegistration, AutomaticFriendsAreLinkedAndTold) {
    setSwitch("regswitch", true);
    setSwitch("autofriend", true);
    stockFiles();
    limits(limitList(100, 25), limitList(500, 25));
    const std::uint32_t f1 = Installation::freshUid(), f2 = Installation::freshUid();
    // The list mixes blanks, a tab, "x", an empty entry and 0 with the two real uids; only f1 and
    // f2 may end up linked, as the two-row check below shows.
    setString("autofriends", " " + std::to_string(f1) + ",\tx, ,0," + std::to_string(f2) + "\n");
    auto friendUser = logIn(in(), f1, 1);

    EXPECT_EQ(registerUser("carl", "Carl 卡")["result"].asInt(), 1);
    const std::uint32_t uid = uidOf("carl");
    ASSERT_NE(uid, 0u);
    EXPECT_EQ(storedLimits(uid), range(500, 25));
    // Only f1 is logged in; it receives a market_response with itself as ruid, the new user as
    // auid, astate 7 and allow set.
    const auto frame = friendUser->readCommand(cmd::market_response);
    ASSERT_TRUE(frame) << in().logs();
    const MarketResponse notice = readMarketResponse(*frame);
    EXPECT_EQ(notice.ruid, f1);
    EXPECT_EQ(notice.auid, uid);
    EXPECT_EQ(notice.astate, 7);
    EXPECT_TRUE(notice.allow);
    EXPECT_EQ(notice.aname, "Carl 卡");

    for (const std::uint32_t f : {f1, f2}) {
        // Each friend must get both directed rows and have its version raised to 1.
        EXPECT_TRUE(in().waitFor([&] {
            return in().db()
                       ->execSqlSync(
                           "SELECT 1 FROM zelt_friend WHERE (ouid = ? AND uid = ?) OR (ouid = ? AND uid = ?)",
                           uid, f, f, uid)
                       .size() == 2;
        })) << f;
        EXPECT_TRUE(in().waitFor([&] {
            return !in().db()->execSqlSync("SELECT 1 FROM zelt_version WHERE uid = ? AND ver = 1", f).empty();
        })) << f;
    }
    EXPECT_EQ(in().db()->execSqlSync("SELECT uid FROM zelt_friend WHERE ouid = ?", uid).size(), 2u);
    // In customer mode the new user gets no version row, no department membership and no attrver
    // bump, but does get an avatar and the limit_customer values.
    EXPECT_TRUE(in().db()->execSqlSync("SELECT 1 FROM zelt_version WHERE uid = ?", uid).empty());
    EXPECT_TRUE(in().db()->execSqlSync("SELECT 1 FROM zelt_deptuser WHERE uid = ?", uid).empty());
    EXPECT_TRUE(in().db()->execSqlSync("SELECT 1 FROM zelt_config WHERE ini_key = 'attrver'").empty());
    EXPECT_TRUE(fs::exists(dir() / "imdata/user" / std::to_string(uid)));
}

TEST_F(CustomerRegistration, AutomaticFriendsSwitchedOffGiveNone) {
    setSwitch("regswitch", true);
    // autofriends is set but the autofriend switch is not, so after a 300ms pause the new user
    // must have no friend rows.
    setString("autofriends", "12,34");
    EXPECT_EQ(registerUser("dora")["result"].asInt(), 1);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(in().db()->execSqlSync("SELECT 1 FROM zelt_friend WHERE ouid = ?", uidOf("dora")).empty());
}

}  // namespace
}  // namespace market
