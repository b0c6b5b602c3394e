// What the JSON routes of the real ztlogin do with bodies that are not one JSON object (trailing commas
// included) and with requests whose ids name nobody: each answers its own refusal, and nothing is
// stored or framed.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "installation.h"
#include "kernel_user.h"
#include "packed_reply.h"

namespace {

using namespace std::chrono_literals;
using zt::test::HttpAnswer;
using zt::test::Installation;
using zt::test::KernelUser;

// How a route refuses a body it cannot take.
enum class Refusal {
    InvalidJson,  // 400, text/plain, "Invalid JSON"
    Empty400,     // 400 with an empty body
    ActionZero,   // the test route takes any body and reads its action as 0
};

// A message action as the kernel passes it on.
constexpr uint32_t kMessageAction = 20230609;

std::string n(uint64_t v) {
    return std::to_string(v);
}

// Every table's checksum, presence left out: the kernel's log-ins and sweeps write it on their own.
using Snapshot = std::map<std::string, std::string>;

class Bodies : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        Installation::Options options;
        options.private_database = true;
        install_ = std::make_unique<Installation>(options);
        if (!install_->ready()) return;
        a_ = Installation::freshUid();
        b_ = Installation::freshUid();
        alice_ = std::make_unique<KernelUser>(in().kernelPort(), a_);
        bob_ = std::make_unique<KernelUser>(in().kernelPort(), b_);
        in().waitFor([] {
            return in().db()
                       ->execSqlSync("SELECT 1 FROM zelt_mem_state WHERE uid IN (?, ?)", a_, b_)
                       .size() == 2;
        });
        gid_ = in().makeGroup({a_, b_}, {});
        db("REPLACE INTO zelt_config (ini_key, value_bool) VALUES ('regswitch', 1)");
        for (const uint32_t uid : {a_, b_})
            db("INSERT INTO zelt_user (uid, account, name) VALUES (?, ?, 'named')", uid, "user" + n(uid));
        db("INSERT INTO zelt_device (uid, devtoken, devtype) VALUES (?, 'kept', 1)", a_);
        db("INSERT INTO zelt_friend (ouid, uid) VALUES (?, ?)", a_, b_);
        Json::Value m;
        m["send_uid"] = a_;
        m["recv_uid"] = b_;
        m["content"] = "the one message";
        const auto posted = in().postMessage(m);
        if (!posted) return;
        mid_ = posted->json["server_mid"].asUInt64();
        send_post_ = posted->json["send_post"].asUInt();
        recv_post_ = posted->json["recv_post"].asUInt();
        // Without a connection to skip, the sender's own connection gets the message too.
        for (KernelUser* u : {alice_.get(), bob_.get()}) u->readCommand(zt::test::cmd::data);
    }
    static void TearDownTestSuite() {
        alice_.reset();
        bob_.reset();
        install_.reset();
    }
    void SetUp() override {
        if (!install_->requireReady()) return;
        ASSERT_NE(mid_, 0u) << in().logs();
    }

    static Installation& in() { return *install_; }
    template <typename... A>
    static void db(const std::string& sql, A&&... args) {
        in().db()->execSqlSync(sql, std::forward<A>(args)...);
    }

    static Snapshot snapshot() {
        const auto tables = in().db()->execSqlSync(
            "SELECT table_name AS t FROM information_schema.tables WHERE table_schema = DATABASE() AND "
            "table_name <> 'zelt_mem_state'");
        std::string list;
        for (const auto row : tables) list += (list.empty() ? "`" : ", `") + row["t"].as<std::string>() + "`";
        Snapshot s;
        for (const auto row : in().db()->execSqlSync("CHECKSUM TABLE " + list))
            s[row["Table"].as<std::string>()] =
                row["Checksum"].isNull() ? "-" : row["Checksum"].as<std::string>();
        return s;
    }

    static HttpAnswer post(const std::string& route, const std::string& body) {
        auto answer = zt::test::httpPost(in().httpPort(), route, body);
        EXPECT_TRUE(answer.has_value()) << route << " not answered\n" << in().logs();
        return answer.value_or(HttpAnswer{});
    }

    // What the two users' connections received besides the kernel's presence broadcasts.
    static std::vector<uint32_t> framesToUsers() {
        std::vector<uint32_t> got;
        for (KernelUser* u : {alice_.get(), bob_.get()})
            for (const uint32_t c : u->commandsWithin(300ms))
                if (c != zt::test::cmd::broadcast) got.push_back(c);
        return got;
    }

    // Answers of refused requests come before their work would have been issued; the deferred
    // routes' work would land a moment later, so what is left is looked at after a pause.
    static void expectNothingChangedSince(const Snapshot& before) {
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(snapshot(), before);
        EXPECT_EQ(framesToUsers(), std::vector<uint32_t>());
    }

    static std::unique_ptr<Installation> install_;
    static std::unique_ptr<KernelUser> alice_, bob_;
    static uint32_t a_, b_, gid_, send_post_, recv_post_;
    static uint64_t mid_;
};

std::unique_ptr<Installation> Bodies::install_;
std::unique_ptr<KernelUser> Bodies::alice_, Bodies::bob_;
uint32_t Bodies::a_ = 0, Bodies::b_ = 0, Bodies::gid_ = 0, Bodies::send_post_ = 0, Bodies::recv_post_ = 0;
uint64_t Bodies::mid_ = 0;

TEST_F(Bodies, EveryRouteRefusesBodiesThatAreNotOneObjectWithItsOwnReply) {
    const std::string A = n(a_), B = n(b_), G = n(gid_), M = n(mid_), SP = n(send_post_), RP = n(recv_post_);
    // Each route with an object it would act on: alone it would store, change or frame something.
    const struct Route {
        std::string path;
        std::string object;
        Refusal refusal;
    } routes[] = {
        {"/api/v12/app/login/fast", R"({"uid":)" + A + R"(,"token":"new","devtype":2})",
         Refusal::InvalidJson},
        {"/api/v12/app/token/update", R"({"uid":)" + A + R"(,"token":"new","devtype":2})",
         Refusal::InvalidJson},
        {"/api/v12/app/token/delete", R"({"uid":)" + A + "}", Refusal::InvalidJson},
        {"/api/v12/edit/setting",
         R"({"uid":)" + A + R"(,"type":103,"flag_type":0,"flag_id":)" + B + R"(,"value":"r"})",
         Refusal::Empty400},
        {"/api/v12/edit/setting", R"({"uid":)" + A + R"(,"type":101,"value":"renamed"})", Refusal::Empty400},
        {"/api/v12/view/user", R"({"uid":)" + A + R"(,"flag_id":)" + B + "}", Refusal::Empty400},
        {"/api/v12/view/net", R"({"uid":)" + A + "}", Refusal::Empty400},
        {"/api/v12/group/general", R"({"uid":)" + A + R"(,"gid":)" + G + "}", Refusal::Empty400},
        {"/api/v12/group/adduser", R"({"gid":)" + G + R"(,"group_member":"7001+7002"})", Refusal::Empty400},
        {"/api/v12/group/deluser", R"({"gid":)" + G + R"(,"group_member":")" + B + R"("})",
         Refusal::Empty400},
        {"/api/v12/market/search", R"({"uid":)" + A + R"(,"keyword":"x"})", Refusal::InvalidJson},
        {"/api/v12/market/request",
         R"({"uid":)" + A + R"(,"answer_uid":)" + B + R"(,"request_name":"a","request_message":"m"})",
         Refusal::InvalidJson},
        {"/api/v12/market/response", R"({"ruid":)" + B + R"(,"auid":)" + A + R"(,"allow":1,"aname":"a"})",
         Refusal::InvalidJson},
        {"/api/v12/market/delete", R"({"uid":)" + A + R"(,"friend":)" + B + "}", Refusal::InvalidJson},
        {"/api/v12/market/block", R"({"action":3})", Refusal::InvalidJson},
        {"/api/v12/register/new", R"({"account":"loose","nickname":"n","password":"p"})",
         Refusal::InvalidJson},
        {"/api/v12/test", R"({"action":5})", Refusal::ActionZero},
        {"/api/v12/kernel/data", R"({"send_uid":)" + A + R"(,"recv_uid":)" + B + R"(,"content":"loose"})",
         Refusal::InvalidJson},
        {"/api/v12/kernel/data", R"({"send_uid":)" + A + R"(,"group_gid":)" + G + R"(,"content":"loose"})",
         Refusal::InvalidJson},
        {"/api/v12/kernel/message/action",
         R"({"user_uid":)" + A + R"(,"server_mid":)" + M + R"(,"send_uid":)" + A + R"(,"recv_uid":)" + B +
             R"(,"send_post":)" + SP + R"(,"recv_post":)" + RP + R"(,"sync_status":64})",
         Refusal::InvalidJson},
        {"/api/v12/kernel/message/action/sync",
         R"({"send_uid":)" + A + R"(,"recv_uid":)" + B + R"(,"post_mid":)" + RP +
             R"(,"status":512,"content":"new"})",
         Refusal::InvalidJson},
        {"/api/v12/sync/status/get", R"({"uid":)" + A + R"(,"flag_id":)" + B + R"(,"mids":[)" + M + "]}",
         Refusal::InvalidJson},
        {"/api/v12/sync/status/detail", R"({"flag_id":)" + B + R"(,"mid":)" + M + "}", Refusal::InvalidJson},
        {"/api/v12/sync/user", R"({"flag_id":)" + A + R"(,"server_postmid":10})", Refusal::InvalidJson},
        {"/api/v12/sync/group", R"({"flag_id":)" + G + R"(,"recv_uid":)" + A + "}", Refusal::InvalidJson},
        {"/api/v12/sync/clear", R"({"uid":)" + A + R"(,"flag_id":)" + B + "}", Refusal::InvalidJson},
        {"/api/v12/group/syncmid", R"({"gid":)" + G + R"(,"uid":)" + A + R"(,"syncmid":1})",
         Refusal::InvalidJson},
    };
    const Snapshot before = snapshot();
    for (const Route& r : routes) {
        const std::string& o = r.object;
        // The object with a comma before a closing brace or bracket: its own, or one in a member
        // put in front of the route's fields.
        const std::string inner = o.substr(1);
        const std::string trailing = o.substr(0, o.size() - 1) + ",}";
        for (const std::string& body :
             {std::string("5"), std::string("[1]"), std::string(R"("s")"), std::string("true"),
              std::string("[]"), std::string("null"), o + "xx", o + o, "/*c*/" + o, trailing,
              o.substr(0, o.size() - 1) + " ,\n}", R"({"x":{"y":1,},)" + inner, R"({"x":[1,],)" + inner,
              R"({"x":[{"y":1},],)" + inner,
              // comments where the JSON reader would read them, and text that is not UTF-8
              o.substr(0, o.size() - 1) + " /*c*/}", o.substr(0, o.size() - 1) + " // c\n}", "{/*c*/" + inner,
              "{//c\n" + inner, o + "//c", "{\"x\":\"a\377b\"," + inner, "{\"x\":\"\xED\xA0\x80\"," + inner,
              R"({"x":"\udc00",)" + inner, "{\"\xC0\xAF\":1," + inner}) {
            const HttpAnswer a = post(r.path, body);
            const std::string what = r.path + " " + body + "\n" + a.body;
            switch (r.refusal) {
                case Refusal::InvalidJson:
                    EXPECT_EQ(a.status, 400) << what;
                    EXPECT_TRUE(zt::test::hasType(a.contentType, "text/plain")) << what << a.contentType;
                    EXPECT_EQ(a.body, "Invalid JSON") << what;
                    break;
                case Refusal::Empty400:
                    EXPECT_EQ(a.status, 400) << what;
                    EXPECT_EQ(a.body, "") << what;
                    break;
                case Refusal::ActionZero:
                    EXPECT_EQ(a.status, 200) << what;
                    EXPECT_EQ(a.json["code"].asInt(), 200) << what;
                    EXPECT_EQ(a.json["action"], Json::Value(0)) << what;
                    break;
            }
        }
        EXPECT_EQ(snapshot(), before) << r.path << " " << o;
    }
    expectNothingChangedSince(before);
}

// Contents as written into the JSON text of a post. A body that is not UTF-8, or that escapes half a
// surrogate pair, is no JSON: it is refused before anything is numbered, stored or framed. Valid text
// is stored, relayed and synchronised exactly as sent.
TEST_F(Bodies, ContentsThatAreNotUtf8OrHoldLoneSurrogatesAreRefused) {
    const struct Case {
        std::string written;  // between the quotes of "content"
        bool refused;
        std::string stored = {};  // the text stored and handed on, when taken
    } cases[] = {
        {"plain", false, "plain"},
        {"a\377b", true},                // 0xFF, in no UTF-8 text
        {"\xC0\xAF", true},              // an overlong '/'
        {"\xE0\x80\xAF", true},          // the same in three bytes
        {"\xE4\xB8", true},              // the first two bytes of a three-byte character
        {"\xE4\xB8 x", true},            // the same, cut before another character
        {"\x80", true},                  // a continuation byte alone
        {"\xED\xA0\x80", true},          // a high surrogate written in UTF-8
        {"\xED\xB0\x80", true},          // a low one
        {"\xF4\x90\x80\x80", true},      // past U+10FFFF
        {"\xF8\x88\x80\x80\x80", true},  // a five-byte form
        {"\\udc00", true},               // a lone low surrogate
        {"x\\uDFFF", true},
        {"\\ud800", true},  // a lone high surrogate, at the end
        {"\\ud800x", true},
        {"\\ud800\\u0041", true},  // followed by no low surrogate
        {"\\ud800\\ud800", true},
        {"\\ude00\\ud83d", true},  // a pair in the wrong order
        {"\xE4\xB8\xAD\xE6\x96\x87", false, "\xE4\xB8\xAD\xE6\x96\x87"},
        {"\xF0\x9F\x98\x80", false, "\xF0\x9F\x98\x80"},
        {"\\ud83d\\ude00", false, "\xF0\x9F\x98\x80"},
        {"\\uD83D\\uDE00!", false, "\xF0\x9F\x98\x80!"},
        {"\\u4e2d", false, "\xE4\xB8\xAD"},
        {"\xEF\xBF\xBD", false, "\xEF\xBF\xBD"},          // U+FFFD itself
        {"\xF4\x8F\xBF\xBF", false, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
        {"a\\u0000b", false, std::string("a\0b", 3)},
        {"/* not a comment */ // nor this", false, "/* not a comment */ // nor this"},
        {"\\\\udc00", false, "\\udc00"},  // an escaped backslash, then text
    };
    const auto storedRows = [] {
        return in()
            .db()
            ->execSqlSync("SELECT COUNT(*) AS n FROM zelt_msg_data_user WHERE send_uid = ? AND recv_uid = ?",
                          a_, b_)[0]["n"]
            .as<std::uint64_t>();
    };
    std::uint64_t rows = storedRows();
    std::uint32_t send_post = 0, recv_post = 0, first_recv_post = 0;
    std::map<std::uint64_t, std::string> taken;  // server mid: text
    for (const Case& c : cases) {
        const std::string body =
            R"({"send_uid":)" + n(a_) + R"(,"recv_uid":)" + n(b_) + R"(,"content":")" + c.written + R"("})";
        const HttpAnswer a = post("/api/v12/kernel/data", body);
        const std::string what = body + "\n" + a.body;
        if (c.refused) {
            EXPECT_EQ(a.status, 400) << what;
            EXPECT_TRUE(zt::test::hasType(a.contentType, "text/plain")) << what << a.contentType;
            EXPECT_EQ(a.body, "Invalid JSON") << what;
            continue;
        }
        ASSERT_EQ(a.status, 200) << what;
        const std::uint64_t mid = a.json["server_mid"].asUInt64();
        ASSERT_NE(mid, 0u) << what << in().logs();
        // Refused posts took no post numbers.
        if (send_post != 0) {
            EXPECT_EQ(a.json["send_post"].asUInt(), send_post + 1) << what;
            EXPECT_EQ(a.json["recv_post"].asUInt(), recv_post + 1) << what;
        } else {
            first_recv_post = a.json["recv_post"].asUInt();
        }
        send_post = a.json["send_post"].asUInt();
        recv_post = a.json["recv_post"].asUInt();
        EXPECT_EQ(storedRows(), ++rows) << what;
        const auto row = in().db()->execSqlSync("SELECT content FROM zelt_msg_data_user WHERE mid = ?", mid);
        ASSERT_EQ(row.size(), 1u) << what;
        EXPECT_EQ(row[0]["content"].as<std::string>(), c.stored) << what;
        const auto frame = bob_->readCommand(zt::test::cmd::data);
        ASSERT_TRUE(frame) << what << in().logs();
        EXPECT_EQ(zt::test::readDelivered(*frame).server_mid, mid) << what;
        EXPECT_TRUE(alice_->readCommand(zt::test::cmd::data)) << what;
        taken[mid] = c.stored;
    }
    EXPECT_EQ(storedRows(), rows);

    // The recipient's sync reads back what was sent, character for character.
    const auto reply = zt::test::readPacked(post(
        "/api/v12/sync/user", R"({"flag_id":)" + n(b_) + R"(,"local_postmid":)" + n(first_recv_post - 1) +
                                  R"(,"server_postmid":)" + n(recv_post) + "}"));
    ASSERT_TRUE(reply.decoded) << reply.answer.status << " " << reply.answer.body;
    std::map<std::uint64_t, std::string> synced;
    for (const Json::Value& m : reply.json["message_list"])
        synced[m["server_mid"].asUInt64()] = m["content"].asString();
    EXPECT_EQ(synced, taken);
    EXPECT_EQ(framesToUsers(), std::vector<uint32_t>());
}

// Comments are no JSON wherever they stand, also where the JSON reader takes them when told not to.
TEST_F(Bodies, CommentsAnywhereInABodyAreRefused) {
    const std::string fields = R"("send_uid":)" + n(a_) + R"(,"recv_uid":)" + n(b_) + R"(,"content":"c")";
    const std::string bodies[] = {
        "{" + fields + " /*c*/}",
        "{" + fields + "/**/}",
        "{" + fields + " // c\n}",
        "{" + fields + "//\n}",
        "{/*c*/" + fields + "}",
        "{//c\n" + fields + "}",
        R"({"send_uid":)" + n(a_) + R"( /*c*/,"recv_uid":)" + n(b_) + R"(,"content":"c"})",
        R"({"send_uid":)" + n(a_) + R"(,/*c*/"recv_uid":)" + n(b_) + R"(,"content":"c"})",
        R"({"send_uid":)" + n(a_) + R"(,"recv_uid":/*c*/)" + n(b_) + R"(,"content":"c"})",
        R"({"send_uid":)" + n(a_) + R"(,"recv_uid":)" + n(b_) + R"(,"content":"c","x":[1 /*c*/,2]})",
        "{" + fields + "}/*c*/",
        "{" + fields + "}//c",
        "{" + fields + "}\n// c\n",
        "/*c*/{" + fields + "}",
        "//c\n{" + fields + "}",
        "{" + fields + " /*c}",
        "{" + fields + " /}",
    };
    const Snapshot before = snapshot();
    for (const std::string& body : bodies) {
        for (const std::string route : {"/api/v12/kernel/data", "/api/v12/sync/status/get"}) {
            const HttpAnswer a = post(route, body);
            EXPECT_EQ(a.status, 400) << route << " " << body << "\n" << a.body;
            EXPECT_EQ(a.body, "Invalid JSON") << route << " " << body;
        }
    }
    expectNothingChangedSince(before);
    // Without its comments the same body is taken.
    const HttpAnswer taken = post("/api/v12/kernel/data", "{" + fields + "}");
    EXPECT_EQ(taken.status, 200) << taken.body;
    EXPECT_NE(taken.json["server_mid"].asUInt64(), 0u) << taken.body;
    EXPECT_TRUE(bob_->readCommand(zt::test::cmd::data)) << in().logs();
    EXPECT_TRUE(alice_->readCommand(zt::test::cmd::data)) << in().logs();
}

TEST_F(Bodies, IdsOfZeroAreRefusedAndNothingIsStoredOrFramed) {
    const std::string A = n(a_), B = n(b_), G = n(gid_), M = n(mid_);
    const struct Case {
        std::string path;
        std::string body;
        std::string message;
    } cases[] = {
        {"/api/v12/kernel/data", R"({"recv_uid":)" + B + R"(,"content":"c"})", "send_uid is required"},
        {"/api/v12/kernel/data", R"({"send_uid":0,"recv_uid":)" + B + R"(,"content":"c"})",
         "send_uid is required"},
        {"/api/v12/kernel/data", R"({"send_uid":"x","recv_uid":)" + B + R"(,"content":"c"})",
         "send_uid is required"},
        {"/api/v12/kernel/data", R"({"group_gid":)" + G + R"(,"content":"c"})", "send_uid is required"},
        {"/api/v12/kernel/data", R"({"send_uid":)" + A + R"(,"content":"c"})",
         "recv_uid or group_gid is required"},
        {"/api/v12/kernel/data", R"({"send_uid":)" + A + R"(,"recv_uid":0,"group_gid":0,"content":"c"})",
         "recv_uid or group_gid is required"},
        {"/api/v12/kernel/data", R"({"send_uid":)" + A + R"(,"recv_uid":4294967296,"content":"c"})",
         "recv_uid or group_gid is required"},
        {"/api/v12/kernel/message/action",
         R"({"user_uid":)" + A + R"(,"server_mid":0,"send_uid":)" + A + R"(,"recv_uid":)" + B +
             R"(,"send_post":1,"recv_post":1,"sync_status":64})",
         "server_mid is required"},
        {"/api/v12/kernel/message/action",
         R"({"user_uid":)" + A + R"(,"group_gid":)" + G + R"(,"send_uid":)" + A + R"(,"sync_status":256})",
         "server_mid is required"},
        {"/api/v12/kernel/message/action", "{}", "server_mid is required"},
        {"/api/v12/edit/setting", R"({"type":103,"flag_type":0,"flag_id":)" + B + R"(,"value":"r"})",
         "uid is required"},
        {"/api/v12/edit/setting", R"({"uid":0,"type":103,"flag_type":1,"flag_id":)" + G + R"(,"value":""})",
         "uid is required"},
        {"/api/v12/edit/setting",
         R"({"uid":)" + A + R"(,"type":103,"flag_type":2,"flag_id":)" + B + R"(,"value":"r"})",
         "Unsupported flag type"},
        {"/api/v12/edit/setting",
         R"({"uid":)" + A + R"(,"type":103,"flag_type":-1,"flag_id":)" + B + R"(,"value":"r"})",
         "Unsupported flag type"},
    };
    const Snapshot before = snapshot();
    for (const Case& c : cases) {
        const HttpAnswer a = post(c.path, c.body);
        const std::string what = c.path + " " + c.body + "\n" + a.body;
        EXPECT_EQ(a.status, 400) << what;
        EXPECT_TRUE(zt::test::hasType(a.contentType, "application/json")) << what << a.contentType;
        Json::Value expected;
        expected["code"] = 400;
        expected["message"] = c.message;
        // The action route refuses in its own failure form, which echoes the request's ids.
        if (c.path == "/api/v12/kernel/message/action") {
            expected["action"] = 0;
            expected["server_mid"] = 0;
        }
        EXPECT_EQ(a.json, expected) << what;
    }
    expectNothingChangedSince(before);
    // The message named by its mid, and a remark on a group, still go through.
    const HttpAnswer revoke = post("/api/v12/kernel/message/action",
                                   R"({"user_uid":)" + A + R"(,"server_mid":)" + M + R"(,"send_uid":)" + A +
                                       R"(,"recv_uid":)" + B + R"(,"send_post":)" + n(send_post_) +
                                       R"(,"recv_post":)" + n(recv_post_) + R"(,"sync_status":64})");
    EXPECT_EQ(revoke.status, 200) << revoke.body;
    EXPECT_TRUE(bob_->readCommand(kMessageAction)) << in().logs();
    const HttpAnswer remark =
        post("/api/v12/edit/setting",
             R"({"uid":)" + A + R"(,"type":103,"flag_type":1,"flag_id":)" + G + R"(,"value":"ours"})");
    EXPECT_EQ(remark.status, 200) << remark.body;
    EXPECT_TRUE(in().waitFor([&] {
        return !in().db()
                    ->execSqlSync("SELECT 1 FROM zelt_remark WHERE uid = ? AND flag_type = 1", a_)
                    .empty();
    })) << in().logs();
}

}  // namespace
