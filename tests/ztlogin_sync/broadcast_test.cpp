// Broadcasts to every user and to the users online, on a database of the installation's own: they
// reach every account there is.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kernel_user.h"
#include "sync_env.h"

namespace zt::test::sync {
namespace {

// Each test reads the whole user table and the whole presence table and compares them with the
// recipients, so the suite needs a database that only this installation writes to.
class Broadcast : public SyncSuite {
  protected:
    static void SetUpTestSuite() {
        Installation::Options options;
        // With a private database, the account snapshot a test takes covers every account that
        // "all" can reach, and every presence row that "online" can reach.
        options.private_database = true;
        startInstallation(options);
    }
    // Collects the first column of each row. A set drops repeated ids, so it can be compared with
    // a de-duplicated recipient set.
    static std::set<std::uint32_t> idsOf(const std::string& sql) {
        std::set<std::uint32_t> ids;
        for (const auto row : in().db()->execSqlSync(sql)) ids.insert(row[0].as<std::uint32_t>());
        return ids;
    }
    // A multiset keeps repeats: a user who got two rows for one text shows up twice, and the size
    // checks catch that.
    static std::multiset<std::uint32_t> recipientsOf(const std::string& content) {
        std::multiset<std::uint32_t> ids;
        for (const auto row :
             in().db()->execSqlSync("SELECT recv_uid FROM zelt_msg_data_user WHERE content = ?", content))
            ids.insert(row[0].as<std::uint32_t>());
        return ids;
    }
    // Callers pass text made only of letters, digits and hyphens, so it goes into the query
    // unencoded. The sender is a fresh uid on each call.
    static HttpAnswer broadcast(const std::string& dept, const std::string& text) {
        return get("/api/v12/sdk/broadcast?dept=" + dept + "&send=" + std::to_string(fresh()) +
                   "&msg=" + text);
    }
    static void addAccount(std::uint32_t uid) {
        in().db()->execSqlSync("INSERT INTO zelt_user (uid, account) VALUES (?, ?)", uid,
                               "broadcast" + std::to_string(uid));
    }
};

TEST_F(Broadcast, ToAllReachesEveryAccountOnceAndFramesTheConnected) {
    ASSERT_TRUE(in().waitLinkUp(20)) << in().logs();
    const std::uint32_t connected = fresh(), away = fresh();
    addAccount(connected);
    addAccount(away);
    KernelUser atConnected(in().kernelPort(), connected);
    // Taken before the broadcast, so the expected set is every account known at the moment of
    // sending.
    const std::set<std::uint32_t> accounts = idsOf("SELECT uid FROM zelt_user");
    const std::string text = "to-all-" + std::to_string(connected);

    const HttpAnswer r = broadcast("all", text);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parseJson(r.body), parseJson("{\"code\":200}"));
    const auto reached = recipientsOf(text);
    EXPECT_EQ(std::set<std::uint32_t>(reached.begin(), reached.end()), accounts);
    // Matching sizes between the multiset and the set show that no account got the text twice.
    EXPECT_EQ(reached.size(), accounts.size());
    const auto f = atConnected.readCommand(cmd::data);
    ASSERT_TRUE(f) << in().logs();
    EXPECT_EQ(readDelivered(*f).content, text);

    // "All" is not "all": it names department 0.
    const std::string other = "to-dept0-" + std::to_string(connected);
    EXPECT_EQ(broadcast("All", other).status, 200);
    // The expected count comes from department 0's membership rows. If that department has no
    // members, zero stored rows is the expected result.
    EXPECT_EQ(recipientsOf(other).size(), count("SELECT COUNT(*) FROM zelt_deptuser WHERE did = ?", 0));
}

TEST_F(Broadcast, ToOnlineReachesTheUsersWithAPresenceRow) {
    ASSERT_TRUE(in().waitLinkUp(20)) << in().logs();
    const std::uint32_t on1 = fresh(), on2 = fresh(), off = fresh();
    addAccount(off);
    KernelUser u1(in().kernelPort(), on1);
    KernelUser u2(in().kernelPort(), on2);
    // "online" takes its recipients from zelt_mem_state. The snapshot therefore waits until both
    // logins have written their presence rows, or it could miss them.
    ASSERT_TRUE(in().waitFor([&] {
        return count("SELECT COUNT(*) FROM zelt_mem_state WHERE uid IN (?, ?)", on1, on2) == 2;
    })) << in().logs();
    const std::set<std::uint32_t> present = idsOf("SELECT uid FROM zelt_mem_state");
    const std::string text = "to-online-" + std::to_string(on1);

    const HttpAnswer r = broadcast("online", text);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto reached = recipientsOf(text);
    EXPECT_EQ(std::set<std::uint32_t>(reached.begin(), reached.end()), present);
    // `off` has an account but no connection, and so no presence row. It must get no stored row.
    EXPECT_EQ(reached.count(off), 0u);
    // Each connected user gets its own frame with the broadcast text.
    for (KernelUser* u : {&u1, &u2}) {
        const auto f = u->readCommand(cmd::data);
        ASSERT_TRUE(f) << in().logs();
        EXPECT_EQ(readDelivered(*f).content, text);
    }
}

}  // namespace
}  // namespace zt::test::sync
