// What every method of the user-side store shares: the failure value without a client (reported at
// once, on the calling thread) and after a database error (reported once), empty callbacks, empty
// input lists and the blocking methods' failure values.
#include <map>
#include <thread>

#include "db_env.h"
#include "ztlogin/src/mysql_db_util.h"
#include "ztlogin/src/mysql_login.h"

namespace zt::dbtest {
namespace {

using Report = std::function<void(std::string)>;

// One method under test: call invokes it on the given store and turns whatever its callback
// receives into text through the Report, so every case can be compared as a string. failure is the
// text its result callback must give when the call fails; it is left empty and unused for the
// error-callback cases.
struct Case {
    const char* name;
    std::function<void(Tmysql_login&, Report)> call;
    std::string failure;
};

// The helpers render each callback type as text: a bool as true or false, a JSON value in styled
// form, and an id list only by its size, so a failure comparison checks the count and not the ids.
std::string text(bool v) {
    return v ? "true" : "false";
}
std::string text(const Json::Value& v) {
    return v.toStyledString();
}
std::string ids(const std::vector<std::uint32_t>& v) {
    return "ids:" + std::to_string(v.size());
}

// Methods that report a failure as a value through their one result callback; the expected failure
// texts are a null JSON value, an empty string, false, 0, 7, or an empty map or list.
std::vector<Case> resultCases() {
    return {
        {"getUserFullData",
         [](Tmysql_login& m, Report r) { m.getUserFullData(1, [r](const Json::Value& v) { r(text(v)); }); },
         text(Json::Value())},
        {"getPcInfo", [](Tmysql_login& m, Report r) { m.getPcInfo(1, [r](const std::string& v) { r(v); }); },
         ""},
        {"userUpdateName",
         [](Tmysql_login& m, Report r) { m.userUpdateName(1, "n", [r](bool v) { r(text(v)); }); }, "false"},
        {"userUpdateShow",
         [](Tmysql_login& m, Report r) { m.userUpdateShow(1, "s", [r](bool v) { r(text(v)); }); }, "false"},
        {"getUserState",
         [](Tmysql_login& m, Report r) { m.getUserState(1, [r](int v) { r(std::to_string(v)); }); }, "7"},
        {"getUserStatesBatch",
         [](Tmysql_login& m, Report r) {
             // Two ids are passed so that the call reaches the store with a non-empty list; an
             // empty list is answered without any statement, as
             // EmptyListsAndListsOfZerosAreAnsweredWithoutAStatement shows.
             m.getUserStatesBatch({1, 2},
                                  [r](std::map<int, int> v) { r("map:" + std::to_string(v.size())); });
         },
         "map:0"},
        {"getAllUserStates_ex_async",
         [](Tmysql_login& m, Report r) {
             m.getAllUserStates_ex_async(
                 [r](const std::vector<tag_user_fast_info>& v) { r("list:" + std::to_string(v.size())); });
         },
         "list:0"},
        {"getAllOnlineUsers",
         [](Tmysql_login& m, Report r) { m.getAllOnlineUsers([r](const auto& v) { r(ids(v)); }); }, "ids:0"},
        {"getAllUsers(list)",
         [](Tmysql_login& m, Report r) {
             // The explicit IdsCallback wrapper picks the list overload of getAllUsers; the
             // overload taking a JsonCallback and an error callback is among the error cases.
             m.getAllUsers(
                 Tmysql_login::IdsCallback([r](const std::vector<std::uint32_t>& v) { r(ids(v)); }));
         },
         "ids:0"},
        {"getAllDeptUsers",
         [](Tmysql_login& m, Report r) { m.getAllDeptUsers(1, [r](const auto& v) { r(ids(v)); }); }, "ids:0"},
        {"getRemark",
         [](Tmysql_login& m, Report r) { m.getRemark(1, 0, 2, [r](const std::string& v) { r(v); }); }, ""},
        {"updateRemark",
         [](Tmysql_login& m, Report r) { m.updateRemark(1, 0, 2, "x", [r](bool v) { r(text(v)); }); },
         "false"},
        {"updateRemark(blank)",
         [](Tmysql_login& m, Report r) { m.updateRemark(1, 0, 2, " ", [r](bool v) { r(text(v)); }); },
         "false"},
        {"deleteRemark",
         [](Tmysql_login& m, Report r) { m.deleteRemark(1, 0, 2, [r](bool v) { r(text(v)); }); }, "false"},
        {"getUserDataVersion",
         [](Tmysql_login& m, Report r) {
             m.getUserDataVersion(1, [r](std::uint32_t v) { r(std::to_string(v)); });
         },
         "0"},
        {"incrementUserDataVersion",
         [](Tmysql_login& m, Report r) { m.incrementUserDataVersion(1, [r](bool v) { r(text(v)); }); },
         "false"},
        {"incrementUserDataVersionEx",
         [](Tmysql_login& m, Report r) {
             // The list mixes a zero with the real ids 5 and 7; a list of zeros alone is answered
             // true without a statement, so the nonzero ids are what let this call fail.
             m.incrementUserDataVersionEx({5, 0, 7}, [r](bool v) { r(text(v)); });
         },
         "false"},
        {"incrementValueLong",
         [](Tmysql_login& m, Report r) { m.incrementValueLong("attrver", [r](bool v) { r(text(v)); }); },
         "false"},
        {"UpdateToken",
         [](Tmysql_login& m, Report r) { m.UpdateToken(1, "tok", 1, [r](bool v) { r(text(v)); }); }, "false"},
        {"DeleteAppDevice",
         [](Tmysql_login& m, Report r) { m.DeleteAppDevice(1, [r](bool v) { r(text(v)); }); }, "false"},
        {"addFileToSendRecvBox",
         [](Tmysql_login& m, Report r) {
             m.addFileToSendRecvBox(1, 2, "f", "h", 9, [r](bool v) { r(text(v)); });
         },
         "false"},
        {"addFileToFileBox",
         [](Tmysql_login& m, Report r) {
             m.addFileToFileBox(1, "f", "h", 3, 9, [r](bool v) { r(text(v)); });
         },
         "false"},
    };
}

// Methods that report a failure through their error callback instead.
std::vector<Case> errorCases() {
    // The Report is passed as the error callback while the result callback reports the word
    // result, so a call reaching the wrong callback shows up as a text without the Database error
    // prefix.
    return {
        {"loadUserLoginInfo",
         [](Tmysql_login& m, Report r) {
             m.loadUserLoginInfo(
                 "a", [r](const Json::Value&) { r("result"); }, r);
         },
         ""},
        {"getUserById",
         [](Tmysql_login& m, Report r) {
             m.getUserById(
                 "1", [r](const Json::Value&) { r("result"); }, r);
         },
         ""},
        {"getAllUsers(object)",
         [](Tmysql_login& m, Report r) {
             m.getAllUsers(Tmysql_login::JsonCallback([r](const Json::Value&) { r("result"); }), r);
         },
         ""},
        {"getGroupUsers",
         [](Tmysql_login& m, Report r) {
             m.getGroupUsers(
                 1, [r](const auto&) { r("result"); }, r);
         },
         ""},
        {"getGroupMuteUsers",
         [](Tmysql_login& m, Report r) {
             m.getGroupMuteUsers(
                 1, [r](const auto&) { r("result"); }, r);
         },
         ""},
        {"getGroupUserList",
         [](Tmysql_login& m, Report r) {
             m.getGroupUserList(
                 1, [r](const auto&, const auto&) { r("result"); }, r);
         },
         ""},
        {"get_friend_pure_list",
         [](Tmysql_login& m, Report r) {
             m.get_friend_pure_list(
                 1, [r](const auto&) { r("result"); }, r);
         },
         ""},
    };
}

// missing_ is the store the without-client test uses, set up by initMissing, and broken_ is set up
// by initBroken; tests that need a working store build their own with initGood.
class LoginConventions : public DbTest {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        // When the base set-up skipped or failed, the stores stay uninitialised and the test body
        // is not run.
        if (IsSkipped() || HasFatalFailure()) return;
        initMissing(missing_);
        initBroken(broken_);
    }
    Tmysql_login missing_;
    Tmysql_login broken_;
};

TEST_F(LoginConventions, WithoutClientEveryMethodReportsItsFailureAtOnce) {
    for (const Case& c : resultCases()) {
        std::vector<std::string> seen;
        const auto caller = std::this_thread::get_id();
        bool sameThread = true;
        // seen is read right after call returns, with no waiting, so each report must already have
        // happened exactly once, and on the thread that made the call.
        c.call(missing_, [&](std::string v) {
            sameThread = sameThread && std::this_thread::get_id() == caller;
            seen.push_back(std::move(v));
        });
        ASSERT_EQ(seen.size(), 1u) << c.name;
        EXPECT_EQ(seen[0], c.failure) << c.name;
        EXPECT_TRUE(sameThread) << c.name;
    }
    // Without a client the error callback must also be called once before the method returns, with
    // a message beginning Database error:; only that prefix is checked here, unlike in the
    // broken-store test.
    for (const Case& c : errorCases()) {
        std::vector<std::string> seen;
        c.call(missing_, [&](std::string v) { seen.push_back(std::move(v)); });
        ASSERT_EQ(seen.size(), 1u) << c.name;
        EXPECT_EQ(seen[0].rfind("Database error: ", 0), 0u) << c.name << ": " << seen[0];
    }
}

TEST_F(LoginConventions, DatabaseErrorReportsTheFailureValueOnce) {
    for (const Case& c : resultCases()) {
        Waiter<std::string> w;
        c.call(broken_, w.sink());
        EXPECT_EQ(w.get(), c.failure) << c.name;
        // The count is read only after drainBroken, not right after the first report, so a second
        // report that arrives later would still be counted.
        drainBroken();
        EXPECT_EQ(w.calls(), 1) << c.name;
    }
}

TEST_F(LoginConventions, DatabaseErrorReachesOnlyTheErrorCallbackOnce) {
    for (const Case& c : errorCases()) {
        Waiter<std::string> w;
        c.call(broken_, w.sink());
        const std::string first = w.get();
        EXPECT_EQ(first.rfind("Database error: ", 0), 0u) << c.name << ": " << first;
        EXPECT_NE(first, "Database error: ") << c.name << ": the driver's message is missing";
        drainBroken();
        EXPECT_EQ(w.calls(), 1) << c.name;
    }
}

// On both stores the blocking methods give 0 or false and the future-returning ones give -1; the
// limits carry 25 values so the call gets past its size check and fails at the store.
TEST_F(LoginConventions, BlockingAndFutureMethodsGiveTheirFailureValues) {
    for (Tmysql_login* m : {&missing_, &broken_}) {
        EXPECT_EQ(m->RegisterUserAccount(freshText("acc"), "n", "p", "s"), 0u);
        EXPECT_EQ(m->UserAccountIsExist("nobody"), 0u);
        EXPECT_FALSE(m->UpdateUserAvatarVersion(1));
        EXPECT_FALSE(m->addUserState(1, 1));
        EXPECT_FALSE(m->removeUserState(1));
        EXPECT_FALSE(m->saveUserLimit(1, std::vector<int>(25, 1)));
        EXPECT_EQ(m->getMaxUserOrder(), 0u);
        EXPECT_EQ(m->AddUserToDeptuserTable(1, 1, 1).get(), -1);
        EXPECT_EQ(m->add_friend_node(1, 2).get(), -1);
    }
}

// Default-constructed callbacks go to each store on its success, missing-client and
// failing-statement paths; none may be called, and each method must return normally.
TEST_F(LoginConventions, EmptyCallbacksAreNeverCalled) {
    Tmysql_login good;
    initGood(good);
    for (Tmysql_login* m : {&good, &missing_, &broken_}) {
        m->userUpdateName(1, "n", {});
        m->getUserFullData(1, {});
        m->getGroupUserList(1, {}, {});
        m->loadUserLoginInfo("a", {}, {});
        m->incrementUserDataVersionEx({}, {});
        m->getUserStatesBatch({}, {});
        // incrementValueLong returns true on all three stores, including the one without a client,
        // so its return value does not tell whether the statement succeeded.
        EXPECT_TRUE(m->incrementValueLong(freshText("k"), {}));
        m->deleteRemark(1, 0, 1, {});
    }
    drainBroken();
    // The statement still runs with an empty callback.
    const std::uint32_t uid = freshId();
    good.incrementUserDataVersion(uid, {});
    // With no callback to signal completion, the row is polled for: up to 200 reads 20 ms apart,
    // about 4 seconds, before the final check.
    for (int i = 0; i < 200 && sqlArgs("SELECT ver FROM zelt_version WHERE uid = ?", uid).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sqlArgs("SELECT ver FROM zelt_version WHERE uid = ?", uid).size(), 1u);
}

TEST_F(LoginConventions, EmptyListsAndListsOfZerosAreAnsweredWithoutAStatement) {
    // broken_ would fail any statement it sent, so a success proves nothing was sent; the report
    // comes before the method returns.
    int calls = 0;
    // states starts non-empty so the checks below prove that the callback replaced it with an
    // empty map rather than leaving it untouched.
    std::map<int, int> states{{1, 1}};
    broken_.getUserStatesBatch({}, [&](std::map<int, int> m) {
        ++calls;
        states = std::move(m);
    });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(states.empty());

    std::vector<bool> results;
    broken_.incrementUserDataVersionEx({}, [&](bool v) { results.push_back(v); });
    // A list of only zeros is treated like an empty one and answered true, and missing_ answers
    // true for an empty list too, so the empty-list answer comes before any client check.
    broken_.incrementUserDataVersionEx({0, 0}, [&](bool v) { results.push_back(v); });
    missing_.incrementUserDataVersionEx({}, [&](bool v) { results.push_back(v); });
    EXPECT_EQ(results, (std::vector<bool>{true, true, true}));
}

TEST_F(LoginConventions, HandlersRunMarkedAsDatabaseCallbacks) {
    Tmysql_login good;
    initGood(good);
    EXPECT_FALSE(mysql_util::inDbCallback());
    Waiter<bool> w;
    // The sink is captured by value and called inside the handler, so the value delivered is
    // inDbCallback as seen where the handler runs; on the test thread before the call it is false.
    good.getPcInfo(1, [s = w.sink()](const std::string&) mutable { s(mysql_util::inDbCallback()); });
    EXPECT_TRUE(w.get());
}

}  // namespace
}  // namespace zt::dbtest
