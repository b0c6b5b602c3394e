// The single write routes against the real MariaDB when a write fails: refused by the database (a
// right taken from ztlogin's account), or with its answer lost (the connection cut right after the
// statement or the COMMIT reached the server). Each answer must agree with the rows, what the kernel
// relays must follow the rows, and a retry must be answered as done.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db_account.h"
#include "market_env.h"
#include "net.h"
#include "tcp_relay.h"

namespace market {
namespace {

using app::HttpAnswer;
using app::Installation;
using zt::test::DbAccount;
using zt::test::TcpRelay;
using namespace std::chrono_literals;

// The bytes of an integer as a bound statement carries it: 8 bytes, least significant first.
std::string le64(std::uint64_t value) {
    // Builds the string byte by byte, shifting right by 8·i and keeping the low byte, so 0x0102
    // gives 0x02, 0x01 and then six zero bytes. The cases join these to name the bound values of
    // the statement after which the relay cuts the connection.
    std::string bytes;
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return bytes;
}

// The ids of one case and what its set-up made.
struct Ids {
    // Everything starts at zero, so a set-up fills only what its case uses. The token case sets
    // just `a`, and the group cases also set `gid` from group() and `mid` from newest().
    std::uint32_t a = 0, b = 0, gid = 0;
    std::uint64_t mid = 0;
};

// True only when the HTTP status and the JSON "code" both match. They differ on the market routes,
// which report code 500 inside a status-200 reply.
bool code(const HttpAnswer& r, int status, int code) {
    return r.status == status && r.json["code"].asInt() == code;
}
// The generic failure of a write: code 500 "Database error", status 500.
bool dbError(const HttpAnswer& r) {
    return code(r, 500, 500) && r.json["message"].asString() == "Database error";
}
// The market routes' failure: code 500 with the database's text, status 200.
bool marketError(const HttpAnswer& r) {
    // rfind with position 0 is a prefix test. Only the fixed start is compared, so the database's
    // own text after it may be anything.
    return code(r, 200, 500) && r.json["error"].asString().rfind("Database error: ", 0) == 0;
}
// "success" of a member route's packed reply.
std::optional<bool> memberSuccess(const HttpAnswer& r) {
    // Decodes the br-encoded reply. It yields nullopt when decoding fails or the code is not 200,
    // so comparing the result with either true or false fails in those cases.
    const auto packed = zt::test::expectPacked(r, {.encoding = "br", .sized = false});
    if (!packed.decoded || packed.json["code"].asInt() != 200) return std::nullopt;
    return packed.json["success"].asBool();
}

// One row of the table. The test runs every row twice: once with the write refused, then once with
// its answer lost.
struct Case {
    const char* name;
    const char* route;  // as the log names it
    // Called again for each pass, so the refused pass and the lost pass each get fresh uids and
    // fresh rows.
    std::function<Ids()> setUp;
    // Built twice per pass, for the first post and for the retry, so both posts carry the same
    // request.
    std::function<Json::Value(const Ids&)> body;
    // The right taken, and from which table, for the refused write.
    std::string privilege;
    std::function<std::string(const Ids&)> table;
    // Text of the statement (its bound values) or "COMMIT" whose answer is lost.
    std::function<std::string(const Ids&)> lostAfter;
    // True when the rows show the write done, false when they show it not done; the test fails on
    // anything in between (a write half done).
    std::function<std::optional<bool>(const Ids&)> done;
    // Checked on the first answer when the rows show the write done and `looksUp` is set, and on
    // the retry unless `retryOfDone` replaces it.
    std::function<bool(const HttpAnswer&)> answeredDone;
    // Checked on the first answer in every other pass, together with a new "not written" line in
    // ztlogin's log.
    std::function<bool(const HttpAnswer&)> answeredFailed;
    // After a lost answer the rows decide the answer; without, the answer is a failure.
    bool looksUp = true;
    // A retry of a write that was done before it; answeredDone unless given.
    std::function<bool(const HttpAnswer&)> retryOfDone = nullptr;
    // The user who hears of the write, and the command, when it is done.
    std::function<std::uint32_t(const Ids&)> hearer = nullptr;
    // Only looked at when `hearer` is set.
    std::uint32_t command = 0;
};

// ztlogin logs in with an account of its own, through a relay that can cut its connections.
class WriteOutcomes : public app::AppSuite {
  protected:
    // Without database settings nothing is built. SetUp then fails each test on the null relay.
    static void SetUpTestSuite() {
        const auto settings = zt::test::dbSettings();
        if (!settings) return;
        // The account and the relay exist before the installation starts, because its options
        // carry the relay's port and the account's user and password.
        account_ = std::make_unique<DbAccount>(*settings, "zeltra_market");
        // The relay listens on a free local port and forwards to the database's real port.
        relay_ = std::make_unique<TcpRelay>(zt::test::freePort(), static_cast<std::uint16_t>(settings->port));
        Installation::Options options;
        options.runmode = 1;
        // ztlogin reaches the database only through the relay, which is what lets a case cut or
        // hold its connections.
        options.login_db_port = relay_->port();
        options.login_db_user = account_->user();
        options.login_db_password = account_->password();
        startInstallation(options);
    }
    // The installation is stopped before the relay and the account it was started with are
    // released.
    static void TearDownTestSuite() {
        stopInstallation();
        relay_.reset();
        account_.reset();
    }
    void SetUp() override {
        AppSuite::SetUp();
        // Fails each test when the suite could not set up the relay or the relay no longer
        // listens.
        ASSERT_TRUE(relay_ && relay_->listening());
    }

    template <typename... A>
    static std::uint64_t n(const std::string& sql, A... args) {
        // Returns the first column of the first row as an unsigned 64-bit value. With no row, or a
        // NULL, it returns 0, so MAX over an empty table reads as 0.
        const auto r = in().db()->execSqlSync(sql, args...);
        return r.empty() || r[0][0].isNull() ? 0 : r[0][0].template as<std::uint64_t>();
    }
    // A group with its tables, which ztlogin's account may use, and `messages` messages.
    static std::uint32_t group(const std::vector<std::uint32_t>& members, int messages) {
        // Each group has its own message table and status table named after its gid, for example
        // zelt_msg_group_7 and zelt_msg_group_7_status. Both are granted to ztlogin's account so
        // only the right a case takes is missing.
        const std::uint32_t gid = in().makeGroup(members, {});
        const std::string table = "zelt_msg_group_" + std::to_string(gid);
        account_->allow(table);
        account_->allow(table + "_status");
        // Every message is sent by the first member, so `members` must not be empty.
        for (int i = 0; i < messages; ++i)
            exec("INSERT INTO " + table + " (send_uid, content) VALUES (?, 'm')", members.front());
        return gid;
    }
    static std::uint64_t newest(std::uint32_t gid) {
        // Gives 0 for a group with no messages.
        return n("SELECT MAX(mid) FROM zelt_msg_group_" + std::to_string(gid));
    }

    // The table of cases over the write routes.
    static std::vector<Case> cases();

    // Shared by every test of the suite. A case that takes a right or cuts a connection restores
    // it before the next step.
    static std::unique_ptr<DbAccount> account_;
    static std::unique_ptr<TcpRelay> relay_;
};

std::unique_ptr<DbAccount> WriteOutcomes::account_;
std::unique_ptr<TcpRelay> WriteOutcomes::relay_;

std::vector<Case> WriteOutcomes::cases() {
    using W = WriteOutcomes;
    // Uids with no rows behind them. Cases that need a user row use addUser instead.
    const auto fresh = [] { return Installation::freshUid(); };
    std::vector<Case> list;

    // `looksUp` is false here. Even when the lost answer's row was stored, the first reply must be
    // the generic database error, and only the retry is answered as done.
    list.push_back(Case{"token update", "app/token/update", [=] { return Ids{fresh()}; },
                        [](const Ids& i) {
                            Json::Value b;
                            b["uid"] = i.a;
                            b["token"] = "tok-" + std::to_string(i.a);
                            b["devtype"] = 2;
                            return b;
                        },
                        "INSERT", [](const Ids&) { return "zelt_device"; },
                        [](const Ids& i) { return "tok-" + std::to_string(i.a); },
                        [](const Ids& i) -> std::optional<bool> {
                            // Done means exactly one device row holding this user's token.
                            return W::count("SELECT COUNT(*) FROM zelt_device WHERE uid = ? AND devtoken = ?",
                                            i.a, "tok-" + std::to_string(i.a)) == 1;
                        },
                        [](const HttpAnswer& r) { return r.status == 200 && r.body == "{\"code\":200}\n"; },
                        dbError, false});

    list.push_back(Case{
        "signature line and version", "edit/setting",
        [=] {
            // A real user row is needed because the done check reads `shows` from zelt_user.
            const Ids i{W::addUser(0)};
            return i;
        },
        [](const Ids& i) {
            Json::Value b;
            b["action"] = 3;
            b["uid"] = i.a;
            b["type"] = 102;
            b["value"] = "shows " + std::to_string(i.a);
            return b;
        },
        "INSERT", [](const Ids&) { return "zelt_version"; }, [](const Ids&) { return "COMMIT"; },
        [](const Ids& i) -> std::optional<bool> {
            // The setting and its version must agree. For example, `shows` written with no version
            // row gives nullopt, which the test reports as half done.
            const bool shows = W::count("SELECT COUNT(*) FROM zelt_user WHERE uid = ? AND shows = ?", i.a,
                                        "shows " + std::to_string(i.a)) == 1;
            const auto ver = W::n("SELECT COALESCE(MAX(ver), 0) FROM zelt_version WHERE uid = ?", i.a);
            if (shows != (ver == 1)) return std::nullopt;
            return shows;
        },
        [](const HttpAnswer& r) { return code(r, 200, 200) && r.json["action"].asUInt() == 3; }, dbError});

    // `looksUp` is false and the hearer is the answering user. A lost pass must answer the market
    // error, relay nothing within the wait, and relay the command only after the retry.
    list.push_back(Case{"friend request", "market/request",
                        [=] {
                            return Ids{fresh(), fresh()};
                        },
                        [](const Ids& i) {
                            Json::Value b;
                            b["action"] = 9;
                            b["uid"] = i.a;
                            b["answer_uid"] = i.b;
                            b["request_name"] = "req-" + std::to_string(i.a);
                            b["request_message"] = "hello";
                            return b;
                        },
                        "INSERT", [](const Ids&) { return "zelt_event"; },
                        [](const Ids& i) { return "req-" + std::to_string(i.a); },
                        [](const Ids& i) -> std::optional<bool> {
                            // Any event row for this requester and answerer counts as done.
                            return W::n("SELECT COUNT(*) FROM zelt_event WHERE ruid = ? AND auid = ?", i.a,
                                        i.b) != 0;
                        },
                        [](const HttpAnswer& r) { return code(r, 200, 200); }, marketError, false, nullptr,
                        [](const Ids& i) { return i.b; }, cmd::market_request});

    list.push_back(
        Case{"friend removal", "market/delete",
             [=] {
                 const Ids i{fresh(), fresh()};
                 // Both friendship edges are seeded, but the done check reads only the a→b edge.
                 exec("INSERT INTO zelt_friend (ouid, uid) VALUES (?, ?), (?, ?)", i.a, i.b, i.b, i.a);
                 return i;
             },
             [](const Ids& i) {
                 Json::Value b;
                 b["action"] = 12;
                 b["uid"] = i.a;
                 b["friend"] = i.b;
                 return b;
             },
             "DELETE", [](const Ids&) { return "zelt_friend"; },
             [](const Ids& i) { return le64(i.a) + le64(i.b); },
             [](const Ids& i) -> std::optional<bool> {
                 // Done is the a→b edge gone.
                 return W::n("SELECT COUNT(*) FROM zelt_friend WHERE ouid = ? AND uid = ?", i.a, i.b) == 0;
             },
             [](const HttpAnswer& r) { return code(r, 200, 200); }, marketError});

    // Builds the response body. `allow` 0 gives the declined case and 1 the accepted case.
    const auto answer = [](std::uint32_t allow) {
        return [allow](const Ids& i) {
            Json::Value b;
            b["action"] = 44;
            b["ruid"] = i.a;
            b["auid"] = i.b;
            b["astate"] = 1;
            b["aname"] = "Bea";
            b["allow"] = allow;
            return b;
        };
    };
    // Seeds the pending request both response cases answer.
    const auto withRequest = [=] {
        const Ids i{fresh(), fresh()};
        exec("INSERT INTO zelt_event (ruid, auid, rname, rmessage) VALUES (?, ?, 'r', 'm')", i.a, i.b);
        return i;
    };
    list.push_back(
        Case{"declined request", "market/response", withRequest, answer(0), "DELETE",
             [](const Ids&) { return "zelt_event"; }, [](const Ids& i) { return le64(i.a) + le64(i.b); },
             [](const Ids& i) -> std::optional<bool> {
                 // Done is the request row gone.
                 return W::n("SELECT COUNT(*) FROM zelt_event WHERE ruid = ? AND auid = ?", i.a, i.b) == 0;
             },
             [](const HttpAnswer& r) { return code(r, 200, 204); }, marketError, true, nullptr,
             [](const Ids& i) { return i.a; }, cmd::market_response});

    list.push_back(Case{
        "accepted request", "market/response", withRequest, answer(1), "DELETE",
        [](const Ids&) { return "zelt_event"; }, [](const Ids&) { return "COMMIT"; },
        [](const Ids& i) -> std::optional<bool> {
            // The three counts must tell one story. Two edges, no request and two version rows
            // mean done; no edges, one request and no versions mean not done. Any mix, such as two
            // edges with the request still there, is half done.
            const auto both = W::count(
                "SELECT COUNT(*) FROM zelt_friend WHERE (ouid = ? AND uid = ?) OR (ouid = ? AND uid = ?)",
                i.a, i.b, i.b, i.a);
            const auto requests =
                W::n("SELECT COUNT(*) FROM zelt_event WHERE ruid = ? AND auid = ?", i.a, i.b);
            const auto versions = W::count("SELECT COUNT(*) FROM zelt_version WHERE uid IN (?, ?)", i.a, i.b);
            if (both == 2 && requests == 0 && versions == 2) return true;
            if (both == 0 && requests == 1 && versions == 0) return false;
            return std::nullopt;
        },
        [](const HttpAnswer& r) {
            // Besides the code, an answer counted as done must echo action 44 and carry `rstate`.
            return code(r, 200, 200) && r.json["action"].asUInt() == 44 && r.json.isMember("rstate");
        },
        marketError, true, nullptr, [](const Ids& i) { return i.a; }, cmd::market_response});

    list.push_back(
        Case{"group clear", "sync/clear",
             [=] {
                 Ids i{fresh(), fresh()};
                 // Three messages make `mid` the newest message, which the clear should raise both
                 // members' marks to.
                 i.gid = W::group({i.a, i.b}, 3);
                 i.mid = W::newest(i.gid);
                 return i;
             },
             [](const Ids& i) {
                 Json::Value b;
                 b["action"] = 8;
                 b["uid"] = i.a;
                 b["flag_type"] = 1;
                 b["flag_id"] = i.gid;
                 return b;
             },
             "UPDATE", [](const Ids&) { return "zelt_groupuser"; },
             [](const Ids& i) { return le64(i.mid) + le64(i.mid) + le64(i.gid); },
             [](const Ids& i) -> std::optional<bool> {
                 // Counts members whose firstmid or syncmid is still below the newest mid. 0 means
                 // both were raised, 2 means neither was, and 1 is half done.
                 const auto below = W::count(
                     "SELECT COUNT(*) FROM zelt_groupuser WHERE gid = ? AND (firstmid < ? OR syncmid < ?)",
                     i.gid, i.mid, i.mid);
                 if (below == 0) return true;
                 if (below == 2) return false;
                 return std::nullopt;
             },
             [](const HttpAnswer& r) { return code(r, 200, 200); }, dbError});

    list.push_back(
        Case{"direct clear", "sync/clear",
             [=] {
                 const Ids i{fresh(), fresh()};
                 // Two messages, one in each direction, so the clear has a row on each side to
                 // delete.
                 for (int k = 0; k < 2; ++k) {
                     Json::Value m;
                     m["action"] = 6;
                     m["send_uid"] = k == 0 ? i.a : i.b;
                     m["recv_uid"] = k == 0 ? i.b : i.a;
                     m["content"] = "clear me";
                     const auto posted = in().postMessage(m);
                     // EXPECT rather than ASSERT, because ASSERT macros need a function returning
                     // void and this lambda returns Ids.
                     EXPECT_TRUE(posted && posted->json["server_mid"].asUInt64() != 0);
                 }
                 return i;
             },
             [](const Ids& i) {
                 Json::Value b;
                 b["action"] = 8;
                 b["uid"] = i.a;
                 b["flag_type"] = 0;
                 b["flag_id"] = i.b;
                 return b;
             },
             "DELETE", [](const Ids&) { return "zelt_msg_data_user"; },
             [](const Ids& i) { return le64(i.a) + le64(i.b) + le64(i.b) + le64(i.a); },
             [](const Ids& i) -> std::optional<bool> {
                 // Counts the rows left in both directions. 0 is done, 2 is untouched, and 1 means
                 // only one side was deleted.
                 const auto left = W::count(
                     "SELECT COUNT(*) FROM zelt_msg_data_user WHERE (send_uid = ? AND recv_uid = ?) OR "
                     "(send_uid = ? AND recv_uid = ?)",
                     i.a, i.b, i.b, i.a);
                 if (left == 0) return true;
                 if (left == 2) return false;
                 return std::nullopt;
             },
             [](const HttpAnswer& r) { return code(r, 200, 200); }, dbError});

    // The group name is set to the word passed in ("add" or "del"). The member list is b's uid as
    // a decimal string.
    const auto members = [](const char* route) {
        return [route](const Ids& i) {
            Json::Value b;
            b["action"] = 5;
            b["gid"] = i.gid;
            b["group_name"] = route;
            b["group_member"] = std::to_string(i.b);
            return b;
        };
    };
    // Whether b is in the group.
    const auto member = [](const Ids& i) {
        return W::n("SELECT COUNT(*) FROM zelt_groupuser WHERE gid = ? AND uid = ?", i.gid, i.b) == 1;
    };
    list.push_back(Case{"member added", "group/adduser",
                        [=] {
                            Ids i{fresh(), fresh()};
                            // The group starts with only a, so the write adds b.
                            i.gid = W::group({i.a}, 2);
                            i.mid = W::newest(i.gid);
                            return i;
                        },
                        members("add"), "INSERT", [](const Ids&) { return "zelt_groupuser"; },
                        [](const Ids& i) { return le64(i.gid) + le64(i.b) + le64(i.mid); },
                        [member](const Ids& i) -> std::optional<bool> { return member(i); },
                        [](const HttpAnswer& r) { return memberSuccess(r) == true; },
                        [](const HttpAnswer& r) { return memberSuccess(r) == false; }, true,
                        // Answered as the member already there, which he was when the retry came.
                        [](const HttpAnswer& r) { return memberSuccess(r) == false; }});

    list.push_back(Case{"member removed", "group/deluser",
                        [=] {
                            Ids i{fresh(), fresh()};
                            // Both members and no messages, so the write removes b.
                            i.gid = W::group({i.a, i.b}, 0);
                            return i;
                        },
                        members("del"), "DELETE", [](const Ids&) { return "zelt_groupuser"; },
                        [](const Ids& i) { return le64(i.gid) + le64(i.b); },
                        [member](const Ids& i) -> std::optional<bool> { return !member(i); },
                        [](const HttpAnswer& r) { return memberSuccess(r) == true; },
                        [](const HttpAnswer& r) { return memberSuccess(r) == false; }});

    list.push_back(Case{
        "reported sync mark", "group/syncmid",
        [=] {
            Ids i{fresh(), fresh()};
            i.gid = W::group({i.a}, 2);
            i.mid = W::newest(i.gid);
            return i;
        },
        [](const Ids& i) {
            Json::Value b;
            b["action"] = 4;
            b["gid"] = i.gid;
            b["uid"] = i.a;
            b["syncmid"] = static_cast<Json::UInt64>(i.mid);
            return b;
        },
        "UPDATE", [](const Ids&) { return "zelt_groupuser"; },
        [](const Ids& i) { return le64(i.mid) + le64(i.gid) + le64(i.a); },
        [](const Ids& i) -> std::optional<bool> {
            // Done is a's syncmid equal to the newest mid. A missing row reads as 0, which never
            // equals a real mid.
            return W::n("SELECT syncmid FROM zelt_groupuser WHERE gid = ? AND uid = ?", i.gid, i.a) == i.mid;
        },
        [](const HttpAnswer& r) { return code(r, 200, 200) && r.json["success"].asBool(); }, dbError});
    return list;
}

TEST_F(WriteOutcomes, AnswersAgreeWithTheRowsAfterARefusedWriteOrALostAnswerAndARetryIsDone) {
    // Maps each case's route as the log names it to the URL it is posted to.
    const std::map<std::string, std::string> routes = {
        {"app/token/update", "/api/v12/app/token/update"}, {"edit/setting", "/api/v12/edit/setting"},
        {"market/request", "/api/v12/market/request"},     {"market/delete", "/api/v12/market/delete"},
        {"market/response", "/api/v12/market/response"},   {"sync/clear", "/api/v12/sync/clear"},
        {"group/adduser", "/api/v12/group/adduser"},       {"group/deluser", "/api/v12/group/deluser"},
        {"group/syncmid", "/api/v12/group/syncmid"}};
    for (const Case& c : cases()) {
        // Each case runs refused first, then with the answer lost, on fresh ids each time.
        for (const bool lost : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (lost ? ", answer lost" : ", refused"));
            const Ids ids = c.setUp();
            const std::string path = routes.at(c.route);
            std::unique_ptr<KernelUser> hearer;
            // The hearer logs in before the write so that a relayed command can reach it.
            if (c.hearer) hearer = logIn(in(), c.hearer(ids), 1);
            const std::string logged = std::string(c.route) + ": not written";
            // Taken before the write so only lines the write adds are counted.
            const std::size_t loggedBefore = zt::test::countOf(in().loginLogs(), logged);

            HttpAnswer first;
            if (lost) {
                // Cuts the connection once the given text has been forwarded. fired() confirms the
                // cut took place; without it, the pass would not test a lost answer.
                relay_->cutAfterForwarding(c.lostAfter(ids), false);
                first = post(path, c.body(ids));
                relay_->restore();
                EXPECT_TRUE(relay_->fired()) << in().logs();
            } else {
                // The right is missing only for the first post. It is given back before the rows
                // are read and before the retry.
                account_->take(c.privilege, {c.table(ids)});
                first = post(path, c.body(ids));
                account_->give(c.privilege, {c.table(ids)});
            }
            const std::optional<bool> done = c.done(ids);
            ASSERT_TRUE(done.has_value()) << "half done; answered " << first.body << "\n" << in().logs();
            // A refused write changed nothing; a lost answer's statement reached the server.
            EXPECT_EQ(*done, lost) << first.body;
            // Done rows alone are not enough. A case with `looksUp` false must answer failure even
            // when its lost write was stored, as the token update does.
            const bool answeredDone = *done && c.looksUp;
            if (answeredDone) {
                EXPECT_TRUE(c.answeredDone(first)) << first.status << " " << first.body << in().logs();
            } else {
                EXPECT_TRUE(c.answeredFailed(first)) << first.status << " " << first.body;
                EXPECT_GT(zt::test::countOf(in().loginLogs(), logged), loggedBefore) << in().loginLogs();
            }
            // The command reaches the hearer only when the write was answered as done. Otherwise
            // it must not arrive within 300 ms.
            if (hearer && answeredDone) {
                EXPECT_TRUE(hearer->readCommand(c.command)) << in().logs();
            } else if (hearer) {
                EXPECT_TRUE(hearer->neverGets(c.command, 300ms));
            }

            // The retry goes through the restored relay with the right given back.
            const HttpAnswer retry = post(path, c.body(ids));
            // `retryOfDone` applies only when the first write was done and the case gives one. In
            // the lost pass of "member added", that means success false.
            const auto& retried = *done && c.retryOfDone ? c.retryOfDone : c.answeredDone;
            EXPECT_TRUE(retried(retry)) << retry.status << " " << retry.body << in().logs();
            // After any retry, the rows must show the write done.
            EXPECT_EQ(c.done(ids), std::optional<bool>(true)) << retry.body;
            if (hearer) {
                // Every retry is relayed again, including one of a write already done and already
                // relayed.
                EXPECT_TRUE(hearer->readCommand(c.command)) << "the retry is relayed\n" << in().logs();
            }
        }
    }
}

// An accepted friendship reaches the kernel's friend sets also when the accept's answer was lost,
// and again with its retry, which finds nothing to add.
TEST_F(WriteOutcomes, AnAcceptWhoseCommitWasLostStillJoinsTheKernelsFriendSets) {
    const std::uint32_t r = Installation::freshUid(), a = Installation::freshUid();
    // Seeds a pending request from r to a, as the accepted case does.
    exec("INSERT INTO zelt_event (ruid, auid, rname, rmessage) VALUES (?, ?, 'r', 'm')", r, a);
    auto requester = logIn(in(), r, 1);
    // Both are logged in to the kernel before the accept, so each can hear the other's state.
    auto answerer = logIn(in(), a, 1);
    Json::Value body;
    body["action"] = 44;
    body["ruid"] = r;
    body["auid"] = a;
    body["astate"] = 1;
    body["aname"] = "Bea";
    body["allow"] = 1;
    // The COMMIT reaches the server, so the rows hold the friendship even though ztlogin loses the
    // answer.
    relay_->cutAfterForwarding("COMMIT", false);
    const HttpAnswer first = post("/api/v12/market/response", body);
    relay_->restore();
    ASSERT_TRUE(relay_->fired());
    // The rows show the accept done, so the first answer is code 200.
    EXPECT_EQ(first.json["code"].asInt(), 200) << first.body << in().logs();
    requester->send(stateChange(r, 4));
    // The answerer hearing the requester's new state is how the test sees the friendship in the
    // kernel's friend sets.
    EXPECT_TRUE(hearsState(*answerer, r, 4, 5s)) << in().logs();

    const HttpAnswer retry = post("/api/v12/market/response", body);
    // The retry finds nothing to add and still answers 200. The state change then goes the other
    // way.
    EXPECT_EQ(retry.json["code"].asInt(), 200) << retry.body;
    answerer->send(stateChange(a, 5));
    EXPECT_TRUE(hearsState(*requester, a, 5, 5s)) << in().logs();
}

// Two who were friends already have both edges whatever became of an accept: after a COMMIT that
// never reached the server, the request left behind tells that nothing was stored.
TEST_F(WriteOutcomes, AnAcceptOfFriendsWhoseCommitNeverRanIsNotAnsweredAsDone) {
    const std::uint32_t r = Installation::freshUid(), a = Installation::freshUid();
    // Both edges exist before the accept, so after a rollback only the request row tells that
    // nothing was stored.
    exec("INSERT INTO zelt_friend (ouid, uid) VALUES (?, ?), (?, ?)", r, a, a, r);
    exec("INSERT INTO zelt_event (ruid, auid, rname, rmessage) VALUES (?, ?, 'r', 'm')", r, a);
    Json::Value body;
    body["action"] = 44;
    body["ruid"] = r;
    body["auid"] = a;
    body["astate"] = 1;
    body["aname"] = "Bea";
    body["allow"] = 1;
    // The relay holds the COMMIT instead of forwarding it.
    relay_->holdForwarding("COMMIT", true);
    // The post runs on its own thread because it blocks while the COMMIT is held.
    auto answer = std::async(std::launch::async, [&] { return post("/api/v12/market/response", body); });
    ASSERT_TRUE(relay_->holding(30)) << in().logs();
    // The held session ends without its COMMIT: the server rolls the transaction back.
    const std::string held = "%:" + std::to_string(relay_->heldPort());
    for (const auto& row :
         in().db()->execSqlSync("SELECT ID FROM information_schema.PROCESSLIST WHERE HOST LIKE ?", held))
        in().db()->execSqlSync("KILL CONNECTION " + std::to_string(row["ID"].as<std::uint64_t>()));
    // The answer is read after the kill. The held bytes are let go only then, when no session
    // remains to receive them.
    const HttpAnswer first = answer.get();
    relay_->passHeld();
    // A rolled-back accept must not be answered as done, even though both friendship edges are
    // present.
    EXPECT_NE(first.json["code"].asInt(), 200) << first.body << in().logs();
    // The request still being there shows the transaction was rolled back.
    EXPECT_EQ(count("SELECT COUNT(*) FROM zelt_event WHERE ruid = ? AND auid = ?", r, a), 1u);
}

// A value longer than its column is refused before anything is written, and one that just fits, in
// characters that take several bytes, is stored whole.
TEST_F(WriteOutcomes, ValuesLongerThanTheirColumnAreRefusedBeforeTheWrite) {
    const std::uint32_t uid = addUser(0), other = Installation::freshUid();
    // Counts "not written" lines from any route, since a value refused before its write must add
    // none.
    const std::size_t loggedBefore = zt::test::countOf(in().loginLogs(), ": not written");
    struct Long {
        const char* path;
        Json::Value body;
        int status;
    };
    // Edit body with no "action" field. Type 102 is the value whose limit the é cases probe.
    const auto edit = [uid](int type, const std::string& value) {
        Json::Value b;
        b["uid"] = uid;
        b["type"] = type;
        b["value"] = value;
        return b;
    };
    Json::Value token;
    token["uid"] = uid;
    // One character over the limit that 512 'é' still fits.
    token["token"] = std::string(513, 't');
    Json::Value request;
    request["uid"] = uid;
    request["answer_uid"] = other;
    request["request_name"] = std::string(129, 'n');
    const std::string wide(129, 'x');
    std::string e512;
    // 512 characters that each take more than one byte in UTF-8. Refusing 513 'é' while storing
    // 512 shows the limit is checked in characters, not bytes.
    for (int i = 0; i < 512; ++i) e512 += "é";
    // Every over-long case expects status 400.
    const Long cases[] = {
        {"/api/v12/edit/setting", edit(102, std::string(513, 's')), 400},
        {"/api/v12/edit/setting", edit(101, wide), 400},
        {"/api/v12/edit/setting", edit(102, e512 + "é"), 400},
        {"/api/v12/app/token/update", token, 400},
        {"/api/v12/market/request", request, 400},
    };
    for (const Long& c : cases) {
        // The body is cut to 60 characters so the trace stays readable.
        SCOPED_TRACE(std::string(c.path) + " " + zt::test::compactJson(c.body).substr(0, 60));
        const HttpAnswer a = post(c.path, c.body);
        EXPECT_EQ(a.status, c.status) << a.body;
    }
    // The user row is untouched: `shows` is still NULL and `name` is still the default "user
    // <uid>".
    EXPECT_EQ(count("SELECT COUNT(*) FROM zelt_user WHERE uid = ? AND (shows IS NOT NULL OR name <> ?)", uid,
                    "user " + std::to_string(uid)),
              0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM zelt_version WHERE uid = ?", uid), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM zelt_device WHERE uid = ?", uid), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM zelt_event WHERE ruid = ?", uid), 0u);
    // No new log line, which shows the refusals came before any write was tried.
    EXPECT_EQ(zt::test::countOf(in().loginLogs(), ": not written"), loggedBefore) << in().loginLogs();

    // Exactly at the limit, the value is stored and compared back whole.
    const HttpAnswer fits = post("/api/v12/edit/setting", edit(102, e512));
    EXPECT_EQ(fits.json["code"].asInt(), 200) << fits.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM zelt_user WHERE uid = ? AND shows = ?", uid, e512), 1u);
}

}  // namespace
}  // namespace market
