// Actions while the database refuses ztlogin's writes: the answer is the database-error reply, no
// device learns of the action, and nothing of it is stored; once the rights are back the same
// action is taken and relayed.
#include <memory>
#include <string>
#include <vector>

#include "action_env.h"
#include "db_account.h"

namespace action {
namespace {

// Status bits passed as the action's status; after the rights return, the relayed sync_status must
// equal the bit that was sent.
constexpr uint32_t kRevoked = 0x40, kEdited = 0x80;
// How long the recipient must hear no action command before a refused action counts as unrelayed;
// a relay arriving later than this would go unnoticed.
constexpr auto kQuiet = 1500ms;

// The tables whose rights are taken in every direct case; a group case adds the group's two tables
// through withGroupTables.
const std::vector<std::string> kMessageTables = {"zelt_msg_data_user", "zelt_msg_status_user",
                                                 "zelt_msg_action_history"};

// One installation per suite, started with the DbAccount's user and password as ztlogin's database
// login, so rights taken from or given back to that account act on ztlogin's own writes.
class RefusedWrites : public ActionSuite {
  protected:
    // With no database settings, neither the account nor the installation is created.
    static void SetUpTestSuite() {
        const auto settings = zt::test::dbSettings();
        if (!settings) return;
        // The account must exist before the installation starts, because its user and password go
        // into the options.
        account_ = std::make_unique<zt::test::DbAccount>(*settings, "zeltra_office");
        zt::test::Installation::Options options;
        options.login_db_user = account_->user();
        options.login_db_password = account_->password();
        startInstallation(options);
    }
    // The installation is stopped before the account is released, since ztlogin was started with
    // that account's credentials.
    static void TearDownTestSuite() {
        stopInstallation();
        account_.reset();
    }

    static std::unique_ptr<zt::test::DbAccount> account_;
};

std::unique_ptr<zt::test::DbAccount> RefusedWrites::account_;

// gid 0 stands for a direct message and adds nothing; gid 12, for example, adds zelt_msg_group_12
// and zelt_msg_group_12_status.
std::vector<std::string> withGroupTables(uint32_t gid) {
    std::vector<std::string> tables = kMessageTables;
    if (gid != 0) {
        tables.push_back("zelt_msg_group_" + std::to_string(gid));
        tables.push_back("zelt_msg_group_" + std::to_string(gid) + "_status");
    }
    return tables;
}

TEST_F(RefusedWrites, AnActionNotStoredIsAnsweredAsADatabaseErrorAndReachesNoDevice) {
    // When only is null, the rights are taken on every message table of the case, so the action
    // fails at its first write; with only set, the earlier writes succeed and the refusal comes
    // from that one table.
    const struct {
        const char* name;
        const char* rights;  // taken from ztlogin's account on the message tables
        bool group;
        uint32_t status;
        std::string content;
        // Only this table's rights are taken, so that the writes before its own succeed.
        const char* only = nullptr;
    } cases[] = {
        {"direct revoke, no UPDATE", "UPDATE", false, kRevoked, ""},
        {"direct edit, no UPDATE", "UPDATE", false, kEdited, "changed"},
        {"direct revoke, no writes", "INSERT, UPDATE, DELETE", false, kRevoked, ""},
        {"direct edit, no writes", "INSERT, UPDATE, DELETE", false, kEdited, "changed"},
        {"group revoke, no UPDATE", "UPDATE", true, kRevoked, ""},
        {"group edit, no writes", "INSERT, UPDATE, DELETE", true, kEdited, "changed"},
        {"direct edit, no history INSERT", "INSERT", false, kEdited, "changed", "zelt_msg_action_history"},
        {"direct revoke, no history INSERT", "INSERT", false, kRevoked, "", "zelt_msg_action_history"},
        {"group revoke, no history INSERT", "INSERT", true, kRevoked, "", "zelt_msg_action_history"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh users for each case, so history and relays of one case cannot be seen in another.
        const uint32_t a = fresh(), b = fresh();
        uint32_t gid = 0;
        if (c.group) {
            gid = in().makeGroup({a, b}, {});
            // The group's own tables are new, so the account is granted them before the post
            // writes into them.
            account_->allow("zelt_msg_group_" + std::to_string(gid));
            account_->allow("zelt_msg_group_" + std::to_string(gid) + "_status");
        }
        auto acting = user(a), recipient = user(b);
        Posted m;
        if (c.group)
            m.mid = postGroup(gid, a, acting->socketId(), "original");
        else
            m = postDirect(a, b, acting->socketId(), "original");
        ASSERT_NE(m.mid, 0u);
        // History is kept under the group id for group actions and under the acting sender for
        // direct ones.
        const uint32_t owner = c.group ? gid : a;
        // Read before any right is taken, so that the comparison after the refusal shows that
        // nothing was stored.
        const std::string statusBefore = c.group ? groupStatusOf(gid, m.mid, a) : statusOf(m.mid);

        const std::vector<std::string> tables =
            c.only != nullptr ? std::vector<std::string>{c.only} : withGroupTables(gid);
        account_->take(c.rights, tables);
        // tryAct returns the answer instead of failing, so the refusal can be inspected; a group
        // action names no recipient, hence 0.
        const HttpAnswer refused = tryAct(a, acting->socketId(), gid, m.mid, a, c.group ? 0 : b, m.send_post,
                                          m.recv_post, c.status, false, c.content);
        EXPECT_EQ(refused.status, 500) << refused.body;
        EXPECT_EQ(refused.json["code"].asInt(), 500) << refused.body;
        EXPECT_EQ(refused.json["message"].asString(), "Database error") << refused.body;
        // Even a refused answer still names the message it was about.
        EXPECT_EQ(refused.json["server_mid"].asUInt64(), m.mid);
        EXPECT_TRUE(recipient->neverGets(kMessageActionCommand, kQuiet));
        // No history under the owner; a direct action is also checked under the recipient b.
        EXPECT_TRUE(history(c.group ? 1 : 0, owner, 0).empty());
        if (!c.group) {
            EXPECT_TRUE(history(0, b, 0).empty());
        }
        // The stored status and, for direct messages, the text must both be unchanged.
        EXPECT_EQ(c.group ? groupStatusOf(gid, m.mid, a) : statusOf(m.mid), statusBefore);
        if (!c.group) {
            EXPECT_EQ(contentOf(m.mid), "original");
        }

        // The rights back, the same action is taken and relayed.
        account_->give(c.rights, tables);
        // The same arguments as the refused attempt, so success shows only the rights made the
        // difference.
        act(a, acting->socketId(), gid, m.mid, a, c.group ? 0 : b, m.send_post, m.recv_post, c.status, false,
            c.content);
        const auto f = recipient->readCommand(kMessageActionCommand);
        ASSERT_TRUE(f) << in().logs();
        EXPECT_EQ(readAction(*f).sync_status, c.status);
        // Exactly one history entry, so the refused attempt left nothing behind.
        EXPECT_EQ(history(c.group ? 1 : 0, owner, 1).size(), 1u);
        // Text is compared only for direct edits; a revoke sends empty content.
        if (!c.group && !c.content.empty()) {
            EXPECT_EQ(contentOf(m.mid), c.content);
        }
    }
}

// The replaced text and its status bit are stored together or not at all, and the answer says which.
TEST_F(RefusedWrites, AnActionSyncWhoseStatusIsRefusedReplacesNoTextAndSaysSo) {
    const uint32_t a = fresh(), b = fresh();
    auto acting = user(a);
    const Posted m = postDirect(a, b, acting->socketId(), "original");
    ASSERT_NE(m.mid, 0u);
    // Waits until the status row is readable, so statusBefore holds a stored value rather than an
    // empty one.
    ASSERT_TRUE(in().waitFor([&] { return !statusOf(m.mid).empty(); }));
    const std::string statusBefore = statusOf(m.mid);
    Json::Value body;
    body["action"] = 4;
    body["group_gid"] = 0;
    body["send_uid"] = a;
    body["recv_uid"] = b;
    // With group_gid 0, post_mid is matched against the recipient's post number, as ActionSync
    // shows.
    body["post_mid"] = m.recv_post;
    body["status"] = 512;
    body["content"] = "replaced";
    // Even the refused sync comes back as HTTP 200 with a brotli body; the error travels in the
    // JSON code.
    const auto answerOf = [](const HttpAnswer& answer) {
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.header("content-encoding"), "br");
        return parseJson(unbrotli(answer.body).value_or(""));
    };

    // Only the status table refuses, while the text table stays writable; the text staying
    // "original" therefore shows that the two writes are stored together.
    account_->take("UPDATE", {"zelt_msg_status_user"});
    const Json::Value refused = answerOf(post("/api/v12/kernel/message/action/sync", body));
    // The rights are given back right after the post, before any check runs.
    account_->give("UPDATE", {"zelt_msg_status_user"});
    EXPECT_EQ(refused["code"].asInt(), 500) << refused.toStyledString();
    EXPECT_EQ(refused["message"].asString(), "Database error");
    EXPECT_EQ(refused["action"].asInt(), 4);
    EXPECT_EQ(contentOf(m.mid), "original");
    EXPECT_EQ(statusOf(m.mid), statusBefore);
    // The refusal is logged with the message's mid.
    EXPECT_NE(in().loginLogs().find("mid " + std::to_string(m.mid)), std::string::npos) << in().loginLogs();

    // The same body again, now with full rights.
    const Json::Value done = answerOf(post("/api/v12/kernel/message/action/sync", body));
    EXPECT_EQ(done["code"].asInt(), 200) << done.toStyledString();
    EXPECT_EQ(contentOf(m.mid), "replaced");
    EXPECT_NE(statusOf(m.mid), statusBefore);
}

}  // namespace
}  // namespace action
