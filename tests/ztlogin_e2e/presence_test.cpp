// Presence rows of users whose kernel connection logs in as another user, in both run modes, with
// the real programs and the private database.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "installation.h"
#include "kernel_user.h"

namespace zt::test {
namespace {

class PresenceRows : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        install_ = std::make_unique<Installation>(GetParam());
        if (!install_->requireReady()) GTEST_SKIP();
    }
    // The stored state of the uid; nothing when it has no row (offline).
    std::optional<int> state(std::uint32_t uid) const {
        const auto r = install_->db()->execSqlSync("SELECT state FROM zelt_mem_state WHERE uid = ?", uid);
        if (r.empty()) return std::nullopt;
        return r[0]["state"].as<int>();
    }
    bool waitState(std::uint32_t uid, std::optional<int> expected) {
        return install_->waitFor([&] { return state(uid) == expected; });
    }
    // ztlogin handles the kernel's frames in order: once a later user's log-in is stored, whatever
    // the kernel sent before it has been stored too.
    void settle() {
        const std::uint32_t probe = Installation::freshUid();
        KernelUser later(install_->kernelPort(), probe);
        ASSERT_TRUE(waitState(probe, 1)) << install_->logs();
    }

    std::unique_ptr<Installation> install_;
};

TEST_P(PresenceRows, SecondUserOnOneConnectionTakesTheFirstOfflineAndTheCloseTheSecond) {
    const std::uint32_t carol = Installation::freshUid(), dave = Installation::freshUid();
    auto conn = std::make_unique<KernelUser>(install_->kernelPort(), carol);
    ASSERT_NE(conn->socketId(), 0u);
    ASSERT_TRUE(waitState(carol, 1)) << install_->logs();

    conn->send(userLogin(dave, 2));
    ASSERT_TRUE(conn->readCommand(cmd::login));
    EXPECT_TRUE(waitState(dave, 2)) << install_->logs();
    EXPECT_TRUE(waitState(carol, std::nullopt)) << "carol stays online";

    conn.reset();
    EXPECT_TRUE(waitState(dave, std::nullopt)) << "dave stays online";
    settle();
    EXPECT_EQ(state(carol), std::nullopt);
}

TEST_P(PresenceRows, SameUserAgainStaysOnlineUntilTheClose) {
    const std::uint32_t carol = Installation::freshUid();
    auto conn = std::make_unique<KernelUser>(install_->kernelPort(), carol);
    ASSERT_TRUE(waitState(carol, 1)) << install_->logs();
    conn->send(userLogin(carol, 3));
    ASSERT_TRUE(conn->readCommand(cmd::login));
    EXPECT_TRUE(waitState(carol, 3)) << install_->logs();
    settle();
    EXPECT_EQ(state(carol), 3) << "taken offline by its own re-log-in";
    conn.reset();
    EXPECT_TRUE(waitState(carol, std::nullopt));
}

INSTANTIATE_TEST_SUITE_P(RunModes, PresenceRows, ::testing::Values(0, 1));

}  // namespace
}  // namespace zt::test
