// New-user provisioning: permission limits, department order, the settings counter, friend edges.
#include <numeric>
#include <thread>

#include "db_env.h"
#include "web/app.h"
#include "ztlogin/src/mysql_login.h"

namespace zt::dbtest {
namespace {

class LoginProvision : public DbTest {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        initGood(login_);
    }
    Tmysql_login login_;
};

// Builds n consecutive values starting at first, e.g. limits(4, -3) is -3, -2, -1, 0.
std::vector<int> limits(std::size_t n, int first) {
    std::vector<int> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

TEST_F(LoginProvision, LimitsNeedTwentyFiveValuesAndAreInsertedThenUpdated) {
    const std::uint32_t uid = freshId();
    // Fewer than 25 values are refused without writing a row.
    EXPECT_FALSE(login_.saveUserLimit(uid, limits(24, 1)));
    EXPECT_TRUE(sqlArgs("SELECT 1 FROM zelt_limit WHERE uid = ?", uid).empty());

    EXPECT_TRUE(login_.saveUserLimit(uid, limits(26, -3)));  // the 26th is ignored
    // Values -3 to 21 are stored in column order: login_login takes the first, login_fromnat the
    // second, view_purview the 24th (20) and linux_pc_only the 25th (21).
    auto r = sqlArgs(
        "SELECT login_login, login_fromnat, view_purview, linux_pc_only FROM zelt_limit WHERE uid = ?", uid);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["login_login"].as<int>(), -3);
    EXPECT_EQ(r[0]["login_fromnat"].as<int>(), -2);
    EXPECT_EQ(r[0]["view_purview"].as<int>(), 20);
    EXPECT_EQ(r[0]["linux_pc_only"].as<int>(), 21);

    EXPECT_FALSE(login_.saveUserLimit(uid, limits(25, -3)));  // nothing changes
    // Values 100 to 124 change the row, so the update reports true and the first and last columns
    // become 100 and 124.
    EXPECT_TRUE(login_.saveUserLimit(uid, limits(25, 100)));
    r = sqlArgs("SELECT login_login, linux_pc_only FROM zelt_limit WHERE uid = ?", uid);
    EXPECT_EQ(r[0]["login_login"].as<int>(), 100);
    EXPECT_EQ(r[0]["linux_pc_only"].as<int>(), 124);
}

TEST_F(LoginProvision, DepartmentOrderAndMembership) {
    const std::uint32_t before = login_.getMaxUserOrder();
    const std::uint32_t uid = freshId();
    const std::uint32_t did = freshId();
    // The future's value is the new row's id, matched against the stored id below; a second
    // membership of the same uid and department yields -1.
    const long id = login_.AddUserToDeptuserTable(uid, did, before + 1).get();
    EXPECT_GT(id, 0);
    EXPECT_GE(login_.getMaxUserOrder(), before + 1);
    const auto r = sqlArgs("SELECT id, `order` FROM zelt_deptuser WHERE uid = ? AND did = ?", uid, did);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["id"].as<long>(), id);
    // A second membership of the same department is refused.
    EXPECT_EQ(login_.AddUserToDeptuserTable(uid, did, 1).get(), -1);
}

TEST_F(LoginProvision, FirstOrderOfAnEmptyDepartmentTableIsOne) {
    const OwnDatabase db("zt_dbtest_dept", "zelt_deptuser");
    Tmysql_login own;
    own.initFromJson(configFor(db.name()));
    // In a database whose department table is empty the maximum order is 0, so the next order is
    // 1; after one insert with order 1 the maximum is 1.
    EXPECT_EQ(own.getMaxUserOrder() + 1, 1u);
    EXPECT_GT(own.AddUserToDeptuserTable(7, 1, 1).get(), 0);
    EXPECT_EQ(own.getMaxUserOrder(), 1u);
}

TEST_F(LoginProvision, DroppedFutureLetsTheInsertRunOn) {
    const std::uint32_t uid = freshId();
    const std::uint32_t did = freshId();
    // The returned future is discarded without get(), yet the insert must still happen; the row is
    // polled for up to 200 times, 20 ms apart.
    login_.AddUserToDeptuserTable(uid, did, 5);  // future dropped at once
    bool found = false;
    for (int i = 0; i < 200 && !found; ++i) {
        found = !sqlArgs("SELECT 1 FROM zelt_deptuser WHERE uid = ? AND did = ?", uid, did).empty();
        if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(found);
}

TEST_F(LoginProvision, CounterIsCreatedThenRaised) {
    const std::string key = freshText("counter");
    auto raise = [&] {
        Waiter<bool> w;
        // incrementValueLong returns true at once and reports the outcome later through the
        // callback; the first raise creates the row with 1, the second makes it 2.
        EXPECT_TRUE(login_.incrementValueLong(key, w.sink()));
        return w.get();
    };
    EXPECT_TRUE(raise());
    EXPECT_EQ(
        sqlArgs("SELECT value_long FROM zelt_config WHERE ini_key = ?", key)[0]["value_long"].as<long>(), 1);
    EXPECT_TRUE(raise());
    EXPECT_EQ(
        sqlArgs("SELECT value_long FROM zelt_config WHERE ini_key = ?", key)[0]["value_long"].as<long>(), 2);
}

TEST_F(LoginProvision, FriendEdgesAreAddedOnceEachWay) {
    const std::uint32_t a = freshId();
    const std::uint32_t b = freshId();
    // One call writes both directions, (a, b) and (b, a); repeating it yields -1 because both
    // already exist.
    EXPECT_GT(login_.add_friend_node(a, b).get(), 0);
    EXPECT_EQ(sqlArgs("SELECT 1 FROM zelt_friend WHERE (ouid = ? AND uid = ?) OR (ouid = ? AND uid = ?)", a,
                      b, b, a)
                  .size(),
              2u);
    EXPECT_EQ(login_.add_friend_node(a, b).get(), -1);

    // Only (c, d) exists: the call adds (d, c).
    const std::uint32_t c = freshId();
    const std::uint32_t d = freshId();
    sqlArgs("INSERT INTO zelt_friend (ouid, uid) VALUES (?, ?)", c, d);
    EXPECT_GT(login_.add_friend_node(c, d).get(), 0);
    EXPECT_EQ(sqlArgs("SELECT 1 FROM zelt_friend WHERE ouid = ? AND uid = ?", d, c).size(), 1u);
}

}  // namespace
}  // namespace zt::dbtest
