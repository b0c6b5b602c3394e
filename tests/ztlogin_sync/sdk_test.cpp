// Server-side sending with the real ztlogin and ztkernel: recipients from a list or a department,
// the stored rows, the frames at connected recipients, failures reported per recipient, and post
// numbers shared with message posting.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kernel_user.h"
#include "net.h"
#include "sync_env.h"
#include "tcp_relay.h"
#include "test_env.h"

namespace zt::test::sync {
namespace {

// This is the largest signed 64-bit value. Frames for injected messages carry it as their
// reference mid, while the stored rows hold 0.
constexpr std::uint64_t kFrameRefMid = 9223372036854775807ull;

// Keeps letters, digits and "-_.~" as they are. Every other byte becomes %XX in uppercase hex. For
// example, ' ' becomes %20 and '&' becomes %26, and each UTF-8 byte of an emoji is encoded on its
// own.
std::string urlEncode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out += '%';
            // The high nibble comes first, then the low one: for 0x26 ('&') that is hex[2] then
            // hex[6].
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

using Params = std::vector<std::pair<std::string, std::string>>;

// Joins pairs as key=value with '&'. Only values are encoded. For example,
// {{"recv","1,2"},{"msg","a b"}} gives "recv=1%2C2&msg=a%20b". Empty params give "", so a GET
// becomes just "path?".
std::string formOf(const Params& params) {
    std::string out;
    for (const auto& [k, v] : params) out += (out.empty() ? "" : "&") + k + "=" + urlEncode(v);
    return out;
}

// A stored row of an injected message.
struct Row {
    std::uint64_t mid = 0;
    std::uint32_t recv_uid = 0, send_post = 0, recv_post = 0;
    // Injected messages are expected to be stored with 0 here.
    std::uint64_t ref_mid = 0;
};

class Sdk : public SyncSuite {
  protected:
    // The same request as GET with query parameters or as POST with form fields.
    static HttpAnswer call(bool asGet, const std::string& path, const Params& params) {
        // Both methods carry the same encoded string, so the GET and POST variants of a test
        // differ only in transport.
        if (asGet) return get(path + "?" + formOf(params));
        return postRaw(path, formOf(params), "application/x-www-form-urlencoded");
    }
    static std::unique_ptr<KernelUser> online(std::uint32_t uid) {
        auto u = std::make_unique<KernelUser>(in().kernelPort(), uid);
        // EXPECT rather than ASSERT, so the test goes on and shows its later failures too.
        EXPECT_NE(u->socketId(), 0u) << "log-in of " << uid << " not answered";
        return u;
    }
    // The rows of this sender with this content, in the order they were stored: a test's own rows,
    // whatever earlier runs left in the database.
    static std::vector<Row> rowsWith(std::uint32_t sender, const std::string& content) {
        std::vector<Row> rows;
        // Each test uses a fresh sender and content unique to the test, so rows left by earlier
        // runs do not match the filter.
        for (const auto row :
             in().db()->execSqlSync("SELECT mid, recv_uid, send_post, recv_post, ref_mid "
                                    "FROM zelt_msg_data_user WHERE send_uid = ? AND content = ? "
                                    "ORDER BY mid",
                                    sender, content)) {
            rows.push_back({row["mid"].as<std::uint64_t>(), row["recv_uid"].as<std::uint32_t>(),
                            row["send_post"].as<std::uint32_t>(), row["recv_post"].as<std::uint32_t>(),
                            row["ref_mid"].as<std::uint64_t>()});
        }
        return rows;
    }
    // Every post number of the user's sequence, sent or received, ascending.
    static std::vector<std::uint32_t> postsOf(std::uint32_t uid) {
        std::vector<std::uint32_t> posts;
        // UNION ALL keeps duplicates, so a post number handed out twice shows up twice and fails
        // the exact comparison. The sort puts the numbers in ascending order for that comparison.
        for (const auto row : in().db()->execSqlSync(
                 "SELECT send_post AS p FROM zelt_msg_data_user WHERE send_uid = ? UNION ALL "
                 "SELECT recv_post AS p FROM zelt_msg_data_user WHERE recv_uid = ?",
                 uid, uid))
            posts.push_back(row["p"].as<std::uint32_t>());
        std::sort(posts.begin(), posts.end());
        return posts;
    }
    static void linkUp() { ASSERT_TRUE(in().waitLinkUp(20)) << in().logs(); }
    // The route's failure form for messages that were not stored: the status equal to the code, the
    // text, and the recipients whose message is missing, in order (none when the list was not read).
    static void expectNotStored(const HttpAnswer& r, const std::vector<std::uint32_t>& failed) {
        EXPECT_EQ(r.status, 500) << r.body;
        // rfind at position 0 is a prefix test, so a charset suffix after "application/json" is
        // accepted.
        EXPECT_EQ(r.header("content-type").rfind("application/json", 0), 0u);
        const Json::Value body = parseJson(r.body);
        EXPECT_EQ(body["code"].asInt(), 500) << r.body;
        EXPECT_EQ(body["msg"].asString(), "Database error") << r.body;
        std::vector<std::uint32_t> listed;
        for (const auto& uid : body["failed"]) listed.push_back(uid.asUInt());
        EXPECT_EQ(listed, failed) << r.body;
        EXPECT_EQ(body.isMember("failed"), !failed.empty()) << r.body;
    }
};

// Refuses to store messages for one recipient for as long as it lives.
class RefusedRecipient {
  public:
    RefusedRecipient(web::orm::DbClientPtr db, std::uint32_t uid)
        : db_(std::move(db)), name_("zt_refuse_" + std::to_string(uid)) {
        db_->execSqlSync("CREATE TRIGGER " + name_ +
                         " BEFORE INSERT ON zelt_msg_data_user FOR EACH ROW BEGIN IF NEW.recv_uid = " +
                         std::to_string(uid) +
                         " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF; END");
    }
    // IF EXISTS keeps teardown from raising an error if the trigger is already gone. Copying is
    // deleted, so each trigger is dropped by exactly one owner.
    ~RefusedRecipient() { db_->execSqlSync("DROP TRIGGER IF EXISTS " + name_); }
    RefusedRecipient(const RefusedRecipient&) = delete;
    RefusedRecipient& operator=(const RefusedRecipient&) = delete;

  private:
    web::orm::DbClientPtr db_;
    std::string name_;
};

TEST_F(Sdk, SendToAListKeepsOrderAndRepeatsAndFramesEachMessage) {
    linkUp();
    // Each pass uses fresh uids, so the GET rows and the POST rows never mix.
    for (const bool asGet : {true, false}) {
        const std::uint32_t sender = fresh(), a = fresh(), b = fresh();
        auto atA = online(a);
        auto atB = online(b);
        // "&", spaces and a multi-byte emoji check that the encoded text arrives and is stored
        // byte for byte.
        const std::string text = std::string("notice ") + (asGet ? "by query" : "by form") + " & 😀";
        // The leading space, empty entry, "abc" and "0" are all skipped. The repeated `a` is kept,
        // so this yields three recipients in the order a, b, a.
        const std::string recv =
            " " + std::to_string(a) + ",," + std::to_string(b) + ",abc,0," + std::to_string(a);

        const HttpAnswer r = call(asGet, "/api/v12/sdk/send",
                                  {{"recv", recv}, {"send", std::to_string(sender)}, {"msg", text}});
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("content-type").rfind("application/json", 0), 0u);
        EXPECT_EQ(parseJson(r.body), parseJson("{\"code\":200}"));

        const std::vector<Row> rows = rowsWith(sender, text);
        ASSERT_EQ(rows.size(), 3u);
        const std::uint32_t order[] = {a, b, a};
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].recv_uid, order[i]);
            // The sender is new, so its numbers run 1, 2, 3 in list order.
            EXPECT_EQ(rows[i].send_post, i + 1);
            EXPECT_EQ(rows[i].ref_mid, 0u);
            // Injected messages get no status row.
            EXPECT_EQ(count("SELECT COUNT(*) FROM zelt_msg_status_user WHERE mid = ?", rows[i].mid), 0u);
        }
        // Receive numbers count per recipient: `a` gets 1 and then 2, `b` gets 1.
        EXPECT_EQ(rows[0].recv_post, 1u);
        EXPECT_EQ(rows[1].recv_post, 1u);
        EXPECT_EQ(rows[2].recv_post, 2u);

        // Each recipient sees his messages in order, with the reference mid of injected messages.
        const std::vector<std::pair<KernelUser*, std::vector<Row>>> expected = {
            {atA.get(), {rows[0], rows[2]}}, {atB.get(), {rows[1]}}};
        for (const auto& [user, mine] : expected) {
            for (const Row& row : mine) {
                const auto f = user->readCommand(cmd::data);
                ASSERT_TRUE(f) << in().logs();
                const Delivered d = readDelivered(*f);
                EXPECT_EQ(d.server_mid, row.mid);
                EXPECT_EQ(d.ref_mid, kFrameRefMid);
                EXPECT_EQ(d.client_mid, 0u);
                EXPECT_EQ(d.group_gid, 0u);
                EXPECT_EQ(d.send_uid, sender);
                EXPECT_EQ(d.recv_uid, row.recv_uid);
                EXPECT_EQ(d.send_post, row.send_post);
                EXPECT_EQ(d.recv_post, row.recv_post);
                EXPECT_EQ(d.content, text);
            }
        }
        // `b` had exactly one message. Any further frame within 300 ms would mean a duplicate.
        EXPECT_TRUE(atB->neverGets(cmd::data, 300ms));
    }
}

TEST_F(Sdk, ListsWithoutRecipientsAreRefusedAndAuthIsNotImplemented) {
    const struct {
        const char* path;
        Params params;
        int code;
        const char* msg;
    } cases[] = {
        {"/api/v12/sdk/send", {{"recv", ""}, {"send", "1"}, {"msg", "x"}}, 400, "No valid recipients"},
        {"/api/v12/sdk/send", {{"recv", "0"}, {"msg", "x"}}, 400, "No valid recipients"},
        {"/api/v12/sdk/send", {{"recv", ",abc,-0"}, {"msg", "x"}}, 400, "No valid recipients"},
        {"/api/v12/sdk/send", {{"msg", "x"}}, 400, "No valid recipients"},
        {"/api/v12/sdk/auth", {}, 501, "Not implemented"},
    };
    for (const auto& c : cases) {
        for (const bool asGet : {true, false}) {
            const HttpAnswer r = call(asGet, c.path, c.params);
            EXPECT_EQ(r.status, c.code) << c.path << " " << asGet;
            const Json::Value body = parseJson(r.body);
            EXPECT_EQ(body["code"].asInt(), c.code);
            EXPECT_EQ(body["msg"].asString(), c.msg);
            // Neither answer form carries an "action" member.
            EXPECT_FALSE(body.isMember("action"));
        }
    }
}

TEST_F(Sdk, BroadcastToADepartmentReachesItsMembers) {
    linkUp();
    // The department id is fresh, so its membership is exactly the three rows inserted below.
    const std::uint32_t did = fresh(), sender = fresh();
    const std::vector<std::uint32_t> members = {fresh(), fresh(), fresh()};
    for (const std::uint32_t uid : members)
        in().db()->execSqlSync("INSERT INTO zelt_deptuser (uid, did) VALUES (?, ?)", uid, did);
    // Only the first member is connected. The other members are checked through their stored rows
    // alone.
    auto first = online(members[0]);
    const std::string text = "department notice " + std::to_string(did);

    const HttpAnswer r =
        call(false, "/api/v12/sdk/broadcast",
             {{"dept", std::to_string(did)}, {"send", std::to_string(sender)}, {"msg", text}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parseJson(r.body), parseJson("{\"code\":200}"));
    std::set<std::uint32_t> reached;
    for (const Row& row : rowsWith(sender, text)) reached.insert(row.recv_uid);
    EXPECT_EQ(reached, std::set<std::uint32_t>(members.begin(), members.end()));
    const auto f = first->readCommand(cmd::data);
    ASSERT_TRUE(f) << in().logs();
    EXPECT_EQ(readDelivered(*f).content, text);

    // A department without members: nothing to send, still code 200.
    const HttpAnswer empty =
        call(true, "/api/v12/sdk/broadcast", {{"dept", std::to_string(fresh())}, {"msg", "to nobody"}});
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(count("SELECT COUNT(*) FROM zelt_msg_data_user WHERE content = ?", std::string("to nobody")),
              0u);
}

TEST_F(Sdk, AFailedStoreInTheMiddleIsReportedAndNeverFramed) {
    linkUp();
    const std::uint32_t sender = fresh(), a = fresh(), refused = fresh(), b = fresh();
    auto atRefused = online(refused);
    auto atB = online(b);
    const std::string text = "partly stored " + std::to_string(sender);
    {
        const RefusedRecipient guard(in().db(), refused);
        const HttpAnswer r =
            call(false, "/api/v12/sdk/send",
                 {{"recv", std::to_string(a) + "," + std::to_string(refused) + "," + std::to_string(b)},
                  {"send", std::to_string(sender)},
                  {"msg", text}});
        // Only the refused recipient is listed. `a` and `b` were stored, so they are not listed.
        expectNotStored(r, {refused});
    }
    const std::vector<Row> rows = rowsWith(sender, text);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].recv_uid, a);
    EXPECT_EQ(rows[1].recv_uid, b);
    EXPECT_NE(rows[0].send_post, 0u);
    // Only the order of the two numbers is checked, not whether they are consecutive.
    EXPECT_GT(rows[1].send_post, rows[0].send_post);
    const auto f = atB->readCommand(cmd::data);
    ASSERT_TRUE(f);
    EXPECT_EQ(readDelivered(*f).server_mid, rows[1].mid);
    // A recipient whose row was refused must get no frame.
    EXPECT_TRUE(atRefused->neverGets(cmd::data, 500ms));
}

// A broadcast whose every store is refused answers the failure form with every member listed.
TEST_F(Sdk, ABroadcastWhoseStoresAreAllRefusedSaysSo) {
    linkUp();
    const std::uint32_t did = fresh(), sender = fresh();
    const std::vector<std::uint32_t> members = {fresh(), fresh(), fresh()};
    std::vector<std::unique_ptr<RefusedRecipient>> guards;
    for (const std::uint32_t uid : members) {
        in().db()->execSqlSync("INSERT INTO zelt_deptuser (uid, did) VALUES (?, ?)", uid, did);
        guards.push_back(std::make_unique<RefusedRecipient>(in().db(), uid));
    }
    const std::string text = "refused notice " + std::to_string(did);
    const HttpAnswer r =
        call(true, "/api/v12/sdk/broadcast",
             {{"dept", std::to_string(did)}, {"send", std::to_string(sender)}, {"msg", text}});
    // The triggers are dropped before the queries, so reading the membership is not affected.
    guards.clear();
    std::vector<std::uint32_t> stored;
    // The expected list is read in ascending uid order, so the answer must list the members in
    // that order.
    for (const auto row :
         in().db()->execSqlSync("SELECT uid FROM zelt_deptuser WHERE did = ? ORDER BY uid", did))
        stored.push_back(row["uid"].as<std::uint32_t>());
    expectNotStored(r, stored);
    EXPECT_TRUE(rowsWith(sender, text).empty());
}

TEST_F(Sdk, PostingAndSdkSendingShareOneSequenceForANewSender) {
    constexpr int kEach = 6;
    for (int round = 0; round < 3; ++round) {
        const std::uint32_t sender = fresh();
        // The number 41 exists only in the database, so both routes must start from the stored
        // value rather than from the cache.
        insertDirect(sender, fresh(), 41, 1, "before start");  // next post number 42, not yet cached
        std::vector<std::future<HttpAnswer>> answers;
        for (int i = 0; i < kEach; ++i) {
            // Six posts and six SDK sends race for the same sender. Each goes to a fresh
            // recipient, so only the sender's own numbers show up in postsOf.
            answers.push_back(std::async(std::launch::async, [sender] {
                Json::Value m;
                m["send_uid"] = sender;
                m["recv_uid"] = fresh();
                m["content"] = "posted";
                return in().postMessage(m).value_or(HttpAnswer{});
            }));
            answers.push_back(std::async(std::launch::async, [sender] {
                return call(
                    false, "/api/v12/sdk/send",
                    {{"recv", std::to_string(fresh())}, {"send", std::to_string(sender)}, {"msg", "sdk"}});
            }));
        }
        for (auto& a : answers) ASSERT_EQ(a.get().status, 200);

        // Expected is 41 followed by 42 to 53: twelve numbers with no gap and no repeat, whichever
        // route took each one.
        std::vector<std::uint32_t> expected = {41};
        for (std::uint32_t p = 42; p < 42 + 2 * kEach; ++p) expected.push_back(p);
        EXPECT_EQ(postsOf(sender), expected) << "round " << round;
    }
}

// ztlogin reaches its database through a relay that the tests cut: a database that went down.
class SdkDatabaseDown : public Sdk {
  protected:
    static void SetUpTestSuite() {
        const auto settings = dbSettings();
        if (!settings) return;
        relay_ = std::make_unique<TcpRelay>(freePort(), static_cast<std::uint16_t>(settings->port));
        Installation::Options options;
        // Only ztlogin's database port points at the relay, so cutting the relay takes the
        // database away from ztlogin alone.
        options.login_db_port = relay_->port();
        startInstallation(options);
    }
    static void TearDownTestSuite() {
        // The installation stops first, while the relay still forwards its database link.
        stopInstallation();
        relay_.reset();
    }
    void SetUp() override {
        Sdk::SetUp();
        ASSERT_TRUE(relay_ && relay_->listening());
    }
    // The answer to the request while the database is down; it is up again afterwards.
    template <typename Request>
    static HttpAnswer whileDown(Request request) {
        // The database is down only for the span of the one request. The restore runs after the
        // request returns, so later checks see the database up again.
        relay_->cut();
        HttpAnswer r = request();
        relay_->restore();
        return r;
    }
    static std::unique_ptr<TcpRelay> relay_;
};

// Out-of-class definition of the static relay shared by the suite's tests.
std::unique_ptr<TcpRelay> SdkDatabaseDown::relay_;

TEST_F(SdkDatabaseDown, SendingStoresNothingAndSaysSo) {
    linkUp();
    for (const bool asGet : {true, false}) {
        const std::uint32_t sender = fresh(), a = fresh(), b = fresh();
        const std::string text = "while down " + std::to_string(sender);
        const HttpAnswer r = whileDown([&] {
            return call(asGet, "/api/v12/sdk/send",
                        {{"recv", std::to_string(a) + "," + std::to_string(b)},
                         {"send", std::to_string(sender)},
                         {"msg", text}});
        });
        // No row could be stored, so both recipients are listed, in request order.
        expectNotStored(r, {a, b});
        EXPECT_TRUE(rowsWith(sender, text).empty());
    }
    // Up again: the same request is stored and answered as sent.
    const std::uint32_t sender = fresh(), a = fresh();
    const HttpAnswer r = call(true, "/api/v12/sdk/send",
                              {{"recv", std::to_string(a)}, {"send", std::to_string(sender)}, {"msg", "up"}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(rowsWith(sender, "up").size(), 1u);
}

// Recipients that cannot be read: nothing was sent, and the answer says so rather than a bare 200.
TEST_F(SdkDatabaseDown, ABroadcastWhoseRecipientsCannotBeReadSaysSo) {
    linkUp();
    // "online", "all" and a department id all read their recipients from the database. When that
    // read fails, the answer has no "failed" list.
    for (const std::string dept : {"online", "all", "7"}) {
        const std::uint32_t sender = fresh();
        const std::string text = "unread list " + std::to_string(sender);
        const HttpAnswer r = whileDown([&] {
            return call(false, "/api/v12/sdk/broadcast",
                        {{"dept", dept}, {"send", std::to_string(sender)}, {"msg", text}});
        });
        // Labels the failures below with the department value of the current pass.
        SCOPED_TRACE(dept);
        expectNotStored(r, {});
        EXPECT_TRUE(rowsWith(sender, text).empty());
    }
}

}  // namespace
}  // namespace zt::test::sync
