// The friend market routes against the real ztlogin and ztkernel in customer mode: the replies, the
// rows left behind, and the frames the kernel's test clients receive.
#include <gtest/gtest.h>

#include "market_env.h"

namespace market {
namespace {

using app::HttpAnswer;
using app::Installation;
using namespace std::chrono_literals;

// The whole suite shares one installation started with ownDatabase(1). Tests set up rows by
// writing to the database directly and use fresh uids, so rows left by earlier tests do not clash.
class Market : public app::AppSuite {
  protected:
    static void SetUpTestSuite() { startInstallation(app::ownDatabase(1)); }
    static void TearDownTestSuite() { stopInstallation(); }

    // Counts the rows that a query with two uid parameters returns.
    static std::size_t count(const std::string& sql, std::uint32_t a, std::uint32_t b) {
        return in().db()->execSqlSync(sql, a, b).size();
    }
    static bool edge(std::uint32_t ouid, std::uint32_t uid) {
        // A friendship is stored as one row per direction, so this checks one directed edge only;
        // befriend inserts both rows.
        return count("SELECT 1 FROM zelt_friend WHERE ouid = ? AND uid = ?", ouid, uid) == 1;
    }
    static std::size_t requests(std::uint32_t ruid, std::uint32_t auid) {
        return count("SELECT 1 FROM zelt_event WHERE ruid = ? AND auid = ?", ruid, auid);
    }
    static void addRequest(std::uint32_t ruid, std::uint32_t auid) {
        // Stores a pending request directly, without the request route, using placeholder name and
        // message; repeated calls add duplicate rows, which the accept test relies on.
        exec("INSERT INTO zelt_event (ruid, auid, rname, rmessage) VALUES (?, ?, 'r', 'm')", ruid, auid);
    }
    static void befriend(std::uint32_t a, std::uint32_t b) {
        exec("INSERT INTO zelt_friend (ouid, uid) VALUES (?, ?), (?, ?)", a, b, b, a);
    }
    static int version(std::uint32_t uid) {
        const auto r = in().db()->execSqlSync("SELECT ver FROM zelt_version WHERE uid = ?", uid);
        // A missing row reads as 0, so a version of 1 means one bump from no row at all.
        return r.empty() ? 0 : r[0]["ver"].as<int>();
    }
    // allow is passed as a Json value so tests can send it as a number or as a string; astate 259
    // is 0x103, so the relayed low byte is 3.
    static Json::Value answer(std::uint32_t ruid, std::uint32_t auid, const Json::Value& allow) {
        Json::Value body;
        body["action"] = 44;
        body["ruid"] = ruid;
        body["auid"] = auid;
        body["astate"] = 259;  // only the low byte travels
        body["aname"] = "Bea";
        body["allow"] = allow;
        return body;
    }
};

TEST_F(Market, SearchFindsByAccountNameOrUidButNeverTheSearcher) {
    // Both users get accounts "u<uid>" and names "user <uid>"; a uid of 0 with an empty name means
    // the search expects no result.
    const std::uint32_t me = addUser(0), other = addUser(0);
    const std::string otherAccount = "u" + std::to_string(other), otherName = "user " + std::to_string(other);
    struct Case {
        std::string keyword;
        std::uint32_t uid;
        std::string name;
    };
    const Case cases[] = {
        {otherAccount, other, otherName},
        {otherName, other, otherName},
        {std::to_string(other) + "zz", other, otherName},  // the leading number names the uid
        {"u" + std::to_string(me), 0, ""},                 // the searcher himself
        {"nobody at all", 0, ""},
    };
    for (const Case& c : cases) {
        Json::Value body;
        body["action"] = 5;
        body["uid"] = me;
        body["keyword"] = c.keyword;
        // Every case searches as the same user, `me`, so the self-search case can expect no hit.
        const HttpAnswer a = post("/api/v12/market/search", body);
        EXPECT_EQ(a.status, 200) << c.keyword;
        EXPECT_EQ(a.json["code"].asInt(), 200) << c.keyword;
        EXPECT_EQ(a.json["action"].asUInt(), 5u) << c.keyword;
        EXPECT_EQ(a.json["result"]["uid"].asUInt(), c.uid) << c.keyword;
        EXPECT_EQ(a.json["result"]["name"].asString(), c.name) << c.keyword;
    }
}

TEST_F(Market, RequestIsStoredAndReachesTheUserAsked) {
    // Only the user being asked logs in; the requester exists only as a uid in the request body.
    const std::uint32_t r = Installation::freshUid(), a = Installation::freshUid();
    auto asked = logIn(in(), a, 1);
    Json::Value body;
    body["action"] = 9;
    body["uid"] = r;
    body["answer_uid"] = a;
    // The UTF-8 name checks that text is relayed byte for byte; "Ray 雷" is 7 bytes, which the
    // offset below relies on.
    body["request_name"] = "Ray 雷";
    body["request_message"] = "let us be friends";
    const HttpAnswer reply = post("/api/v12/market/request", body);
    EXPECT_EQ(reply.status, 200);
    // Comparing the exact body fixes the key order and rules out any extra fields.
    EXPECT_EQ(reply.body, "{\"action\":9,\"code\":200}");

    const auto rows = in().db()->execSqlSync(
        "SELECT iid, rname, rmessage FROM zelt_event WHERE ruid = ? AND auid = ?", r, a);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["rname"].as<std::string>(), "Ray 雷");
    // market_request body layout: iid at 6, auid at 10, ruid at 14, then the name from 18; the
    // message follows the name's NUL, at body offset 18+7+1 = 26.
    const auto frame = asked->readCommand(cmd::market_request);
    ASSERT_TRUE(frame) << in().logs();
    EXPECT_EQ(zt::test::rd32(*frame, 10 + 6), rows[0]["iid"].as<std::uint32_t>());
    EXPECT_EQ(zt::test::rd32(*frame, 10 + 10), a);
    EXPECT_EQ(zt::test::rd32(*frame, 10 + 14), r);
    EXPECT_EQ(textAt(*frame, 10 + 18), "Ray 雷");
    EXPECT_EQ(textAt(*frame, 10 + 18 + std::string("Ray 雷").size() + 1), "let us be friends");
}

TEST_F(Market, AcceptLinksBothWaysRelaysTheAnswerAndJoinsTheKernelsFriendSets) {
    const std::uint32_t r = Installation::freshUid(), a = Installation::freshUid();
    auto requester = logIn(in(), r, 2);
    auto answerer = logIn(in(), a, 1);
    // Two requests go from r to a and one goes back from a to r; accepting r's request must remove
    // both r-to-a rows and leave the reverse row in place.
    addRequest(r, a);
    addRequest(r, a);
    addRequest(a, r);
    // Not friends yet: the requester's changes stay his own.
    requester->send(stateChange(r, 3));
    // Before the accept, r's change must not reach a within 500ms; the wait that follows makes
    // sure state 3 is stored before the accept, whose reply is expected to carry rstate 3.
    EXPECT_FALSE(hearsState(*answerer, r, 3, 500ms));
    ASSERT_TRUE(in().waitFor([&] {
        const auto s = in().db()->execSqlSync("SELECT state FROM zelt_mem_state WHERE uid = ?", r);
        return !s.empty() && s[0]["state"].as<int>() == 3;
    }));

    const HttpAnswer reply = post("/api/v12/market/response", answer(r, a, 1));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json["code"].asInt(), 200) << reply.body;
    EXPECT_EQ(reply.json["action"].asUInt(), 44u);
    EXPECT_EQ(reply.json["ruid"].asUInt(), r);
    EXPECT_EQ(reply.json["rstate"].asInt(), 3);

    EXPECT_TRUE(edge(r, a));
    EXPECT_TRUE(edge(a, r));
    EXPECT_EQ(requests(r, a), 0u);
    EXPECT_EQ(requests(a, r), 1u);  // only the requests from ruid to auid are answered
    const auto frame = requester->readCommand(cmd::market_response);
    ASSERT_TRUE(frame) << in().logs();
    const MarketResponse m = readMarketResponse(*frame);
    EXPECT_EQ(m.ruid, r);
    EXPECT_EQ(m.auid, a);
    // 3 is the low byte of the 259 sent by answer().
    EXPECT_EQ(m.astate, 3);
    EXPECT_TRUE(m.allow);
    EXPECT_EQ(m.aname, "Bea");
    // Each side's version goes from no row to 1 once the friendship is stored.
    EXPECT_TRUE(in().waitFor([&] { return version(r) == 1 && version(a) == 1; }));

    // The kernel holds them as friends now, both ways.
    requester->send(stateChange(r, 4));
    // After the accept, each side's change has to reach the other side within 5s, in both
    // directions.
    EXPECT_TRUE(hearsState(*answerer, r, 4, 5s));
    answerer->send(stateChange(a, 5));
    EXPECT_TRUE(hearsState(*requester, a, 5, 5s));
}

TEST_F(Market, AcceptBetweenFriendsStillClosesTheRequestsAndAnswers) {
    const std::uint32_t r = Installation::freshUid(), a = Installation::freshUid();
    // The friendship exists before log-in, so the kernel loads it at log-in; the string "1" is
    // also taken as acceptance.
    befriend(r, a);
    auto requester = logIn(in(), r, 1);
    addRequest(r, a);
    const HttpAnswer reply = post("/api/v12/market/response", answer(r, a, "1"));
    EXPECT_EQ(reply.json["code"].asInt(), 200) << reply.body;
    EXPECT_EQ(reply.json["rstate"].asInt(), 1);
    EXPECT_EQ(requests(r, a), 0u);
    EXPECT_TRUE(edge(r, a));
    EXPECT_TRUE(edge(a, r));
    const auto frame = requester->readCommand(cmd::market_response);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(readMarketResponse(*frame).allow);
}

TEST_F(Market, DeclineRemovesTheRequestsAndRelaysARefusal) {
    // 0, 2 and the string "no" all count as refusals; the 204 appears only in the JSON code, not
    // in the HTTP status.
    for (const Json::Value& allow : {Json::Value(0), Json::Value(2), Json::Value("no")}) {
        const std::uint32_t r = Installation::freshUid(), a = Installation::freshUid();
        auto requester = logIn(in(), r, 1);
        addRequest(r, a);
        addRequest(a, r);
        const HttpAnswer reply = post("/api/v12/market/response", answer(r, a, allow));
        EXPECT_EQ(reply.body, "{\"action\":44,\"code\":204}") << allow;
        EXPECT_EQ(requests(r, a), 0u) << allow;
        // Only requests from ruid to auid are removed, even on a refusal.
        EXPECT_EQ(requests(a, r), 1u) << allow;
        EXPECT_FALSE(edge(r, a)) << allow;
        EXPECT_FALSE(edge(a, r)) << allow;
        const auto frame = requester->readCommand(cmd::market_response);
        ASSERT_TRUE(frame) << allow;
        const MarketResponse m = readMarketResponse(*frame);
        EXPECT_FALSE(m.allow) << allow;
        EXPECT_EQ(m.auid, a) << allow;
    }
}

TEST_F(Market, DeleteRemovesOneStoredEdgeAndTheKernelsRelationBothWays) {
    const std::uint32_t u = Installation::freshUid(), f = Installation::freshUid();
    befriend(u, f);
    auto user = logIn(in(), u, 1);
    auto other = logIn(in(), f, 1);
    user->send(stateChange(u, 2));
    // First confirms that the kernel loaded the friendship at log-in, so the later silence comes
    // from the delete.
    ASSERT_TRUE(hearsState(*other, u, 2, 5s)) << "the friends loaded at log-in\n" << in().logs();

    Json::Value body;
    body["action"] = 12;
    body["uid"] = u;
    body["friend"] = f;
    EXPECT_EQ(post("/api/v12/market/delete", body).body, "{\"action\":12,\"code\":200}");
    EXPECT_FALSE(edge(u, f));
    EXPECT_TRUE(edge(f, u));  // the reverse edge stays in the database
    EXPECT_TRUE(in().waitFor([&] { return version(u) == 1 && version(f) == 1; }));
    ASSERT_TRUE(user->sync());
    // The kernel takes ztlogin's update beside the users' own frames, so a change sent at once may
    // still be heard: the relation is gone once changes are no longer heard, both ways.
    const auto unheard = [](KernelUser& from, KernelUser& to, std::uint32_t uid) {
        for (int i = 0; i < 20; ++i) {
            const auto state = static_cast<std::uint8_t>(3 + i % 2);
            from.send(stateChange(uid, state));
            if (!hearsState(to, uid, state, 500ms)) return true;
        }
        return false;
    };
    EXPECT_TRUE(unheard(*user, *other, u));
    EXPECT_TRUE(unheard(*other, *user, f));

    // Nothing left to remove: still 200, and no version moves.
    EXPECT_EQ(post("/api/v12/market/delete", body).json["code"].asInt(), 200);
    // The pause gives any version write time to land before checking that the version is still 1.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(version(u), 1);
}

TEST_F(Market, FailedFriendStoreOnAcceptAnswers500AndTellsNobody) {
    const std::uint32_t r = Installation::freshUid(), a = Installation::freshUid();
    auto requester = logIn(in(), r, 1);
    addRequest(r, a);
    // With the table renamed, storing the friend edge fails; it is renamed back before any
    // assertion, so a failed check cannot leave later tests without the table.
    exec("RENAME TABLE zelt_friend TO zelt_friend_away");
    const HttpAnswer reply = post("/api/v12/market/response", answer(r, a, 1));
    exec("RENAME TABLE zelt_friend_away TO zelt_friend");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json["code"].asInt(), 500) << reply.body;
    // rfind(…, 0) == 0 checks that the error text starts with "Database error: ".
    EXPECT_EQ(reply.json["error"].asString().rfind("Database error: ", 0), 0u) << reply.body;
    EXPECT_FALSE(reply.json.isMember("rstate"));
    EXPECT_EQ(requests(r, a), 1u);
    EXPECT_TRUE(requester->neverGets(cmd::market_response, 500ms));
}

TEST_F(Market, BlockGuardsAndBodiesThatAreNotJson) {
    Json::Value block;
    block["action"] = 77;
    // The block route answers 200 and echoes the action.
    EXPECT_EQ(post("/api/v12/market/block", block).body, "{\"action\":77,\"code\":200}");

    // A body that is not JSON gives 400 with text/plain on every route.
    for (const char* route : {"search", "request", "response", "delete", "block"}) {
        const HttpAnswer a =
            postRaw(std::string("/api/v12/market/") + route, "{not json", "application/json");
        EXPECT_EQ(a.status, 400) << route;
        EXPECT_TRUE(app::hasType(a.contentType, "text/plain")) << route;
        EXPECT_EQ(a.body, "Invalid JSON") << route;
    }

    const std::uint32_t r = Installation::freshUid(), a = Installation::freshUid();
    struct Guard {
        std::string route;
        std::string body;
    };
    const std::string ids = std::to_string(r), ida = std::to_string(a);
    // Each guard leaves out a required field or sends it empty, or sends uid 0 as the requester.
    const Guard guards[] = {
        {"search", R"({"uid":)" + ids + R"(,"keyword":""})"},
        {"request", R"({"uid":0,"answer_uid":)" + ida + R"(,"request_name":"n"})"},
        {"request", R"({"uid":)" + ids + R"(,"request_name":"n"})"},
        {"request", R"({"uid":)" + ids + R"(,"answer_uid":)" + ida + R"(,"request_name":""})"},
        {"response", R"({"auid":)" + ida + R"(,"allow":1})"},
        {"response", R"({"ruid":)" + ids + R"(,"allow":0})"},
        {"delete", R"({"uid":)" + ids + R"(})"},
        {"delete", R"({"friend":)" + ida + R"(})"},
    };
    for (const Guard& g : guards) {
        const HttpAnswer reply = postRaw("/api/v12/market/" + g.route, g.body, "application/json");
        EXPECT_EQ(reply.status, 400) << g.route << " " << g.body;
    }
    // None of the refused bodies may have stored a request, including the one with uid 0.
    EXPECT_EQ(requests(r, a), 0u);
    EXPECT_EQ(requests(0, a), 0u);
}

}  // namespace
}  // namespace market
