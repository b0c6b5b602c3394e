// Accounts and profiles, device tokens and file boxes of the user-side store.
#include <openssl/evp.h>

#include <algorithm>
#include <thread>

#include "db_env.h"
#include "web/app.h"
#include "ztlogin/src/mysql_login.h"

namespace zt::dbtest {
namespace {

// EVP_Digest with MD5 writes 16 bytes and their count into length; each byte becomes two lowercase
// hex digits, so the result has 32 characters.
std::string md5Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    // Two digits plus the terminating nul that snprintf writes.
    char buf[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", digest[i]);
        hex += buf;
    }
    return hex;
}

// Texts that would change a statement if they were spliced into it.
const std::string kHostile = "O'Brien \\ \"q\" 100% _x_ 😀 '); DROP TABLE zelt_user; --";

class LoginAccounts : public DbTest {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        initGood(login_);
    }
    Tmysql_login login_;
};

TEST_F(LoginAccounts, RegisterStoresASaltedDigestAndFindsTheAccount) {
    const std::string a = freshText("reg_a");
    const std::string b = freshText("reg_b");
    // Both accounts get the same password, so the check below shows the salt keeps their stored
    // values apart.
    const std::uint32_t ua = login_.RegisterUserAccount(a, "Name A", "secret", "shows a");
    const std::uint32_t ub = login_.RegisterUserAccount(b, "Name B", "secret", "shows b");
    ASSERT_NE(ua, 0u);
    ASSERT_NE(ub, 0u);
    EXPECT_NE(ua, ub);
    EXPECT_EQ(login_.UserAccountIsExist(a), ua);
    EXPECT_EQ(login_.UserAccountIsExist(b), ub);

    // n characters, each one that ok takes.
    const auto form = [](const std::string& text, std::size_t n, auto ok) {
        // True when text has exactly n characters and ok accepts each; a 32-character digest with
        // any uppercase letter fails lowerHex.
        return text.size() == n && std::all_of(text.begin(), text.end(), ok);
    };
    const auto lowerHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    const auto alnum = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    std::vector<std::string> digests;
    for (const std::uint32_t uid : {ua, ub}) {
        const auto r = sqlArgs("SELECT name, shows, password, salt, aver FROM zelt_user WHERE uid = ?", uid);
        ASSERT_EQ(r.size(), 1u);
        const std::string password = r[0]["password"].as<std::string>();
        const std::string salt = r[0]["salt"].as<std::string>();
        // The stored password is the MD5 of the plain password followed by the salt, as 32
        // lowercase hex digits; the salt is six letters or digits.
        EXPECT_TRUE(form(password, 32, lowerHex)) << password;
        EXPECT_TRUE(form(salt, 6, alnum)) << salt;
        EXPECT_EQ(password, md5Hex("secret" + salt));
        EXPECT_EQ(r[0]["aver"].as<int>(), 0);
        digests.push_back(password + salt);
    }
    EXPECT_NE(digests[0], digests[1]);

    // A second account of the same name is refused, told apart from other failures, and creates
    // nothing.
    bool taken = false;
    EXPECT_EQ(login_.RegisterUserAccount(a, "again", "x", "y", &taken), 0u);
    EXPECT_TRUE(taken);
    EXPECT_EQ(sqlArgs("SELECT uid FROM zelt_user WHERE account = ?", a).size(), 1u);
    // taken was left true by the refusal; a success must reset it to false.
    const std::uint32_t uc = login_.RegisterUserAccount(freshText("reg_c"), "c", "x", "y", &taken);
    EXPECT_NE(uc, 0u);
    EXPECT_FALSE(taken);
}

// A database that cannot answer is not an account that is free.
TEST_F(LoginAccounts, AccountLookupTellsAFailureFromAnAbsentAccount) {
    const std::string a = freshText("look");
    const std::uint32_t uid = insertUser(a);
    EXPECT_EQ(login_.lookupAccount(a), std::optional<std::uint32_t>(uid));
    // An absent account is an engaged 0; only a failed query gives nullopt.
    EXPECT_EQ(login_.lookupAccount(freshText("absent")), std::optional<std::uint32_t>(0));
    Tmysql_login broken, missing;
    initBroken(broken);
    initMissing(missing);
    for (Tmysql_login* store : {&broken, &missing}) {
        // Both the failing database and the unregistered client give nullopt, while
        // UserAccountIsExist can only answer 0, the same as an absent account.
        EXPECT_EQ(store->lookupAccount(a), std::nullopt);
        EXPECT_EQ(store->UserAccountIsExist(a), 0u);
        bool taken = true;
        // taken starts true, so the check shows a failed database clears it rather than claiming
        // the name is in use.
        EXPECT_EQ(store->RegisterUserAccount(freshText("nowhere"), "n", "p", "s", &taken), 0u);
        EXPECT_FALSE(taken);
    }
}

TEST_F(LoginAccounts, EmptyPasswordIsTheDigestOfTheSaltAlone) {
    const std::string a = freshText("reg_empty");
    const std::uint32_t uid = login_.RegisterUserAccount(a, "", "", "");
    ASSERT_NE(uid, 0u);
    const auto r = sqlArgs("SELECT password, salt FROM zelt_user WHERE uid = ?", uid);
    EXPECT_EQ(r[0]["password"].as<std::string>(), md5Hex(r[0]["salt"].as<std::string>()));
}

TEST_F(LoginAccounts, AccountLookupIsExact) {
    const std::string a = freshText("Exact");
    const std::uint32_t uid = insertUser(a);
    EXPECT_EQ(login_.UserAccountIsExist(a), uid);
    EXPECT_EQ(login_.UserAccountIsExist(freshText("absent")), 0u);
    std::string lower = a;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Expected not found: the lower-cased account must not match the stored mixed-case one.
    EXPECT_EQ(login_.UserAccountIsExist(lower), 0u);
    // A trailing % must not act as a LIKE wildcard.
    EXPECT_EQ(login_.UserAccountIsExist(a + "%"), 0u);
}

TEST_F(LoginAccounts, ProfileReadsNullFieldsAsEmptyTextsAndSexZero) {
    const std::uint32_t uid = insertUser(freshText("prof"));
    sqlArgs("UPDATE zelt_user SET name = NULL, shows = NULL WHERE uid = ?", uid);
    Waiter<Json::Value> w;
    login_.getUserFullData(uid, w.sink());
    const Json::Value v = w.get();
    ASSERT_TRUE(v.isObject());
    // Eleven keys: the ten strings below and the number sex.
    EXPECT_EQ(v.size(), 11u);
    for (const char* key :
         {"account", "name", "job", "birth", "mobile", "extnum", "area", "email", "webs", "shows"}) {
        ASSERT_TRUE(v[key].isString()) << key;
    }
    EXPECT_EQ(v["name"].asString(), "");
    EXPECT_EQ(v["webs"].asString(), "");
    // sex is an unsigned number and reads as 0 on a row insertUser made.
    EXPECT_TRUE(v["sex"].isUInt());
    EXPECT_EQ(v["sex"].asUInt(), 0u);

    Waiter<Json::Value> none;
    login_.getUserFullData(freshId(), none.sink());
    // An unknown uid yields a null value rather than an object of defaults.
    EXPECT_TRUE(none.get().isNull());
}

// pcinfo is not part of the profile object; getPcInfo reads it on its own.
TEST_F(LoginAccounts, ProfileReadsStoredFields) {
    const std::uint32_t uid = insertUser(freshText("prof2"));
    sqlArgs("UPDATE zelt_user SET sex = 2, job = 'Dev', email = 'a@b.c', pcinfo = 'pc 1' WHERE uid = ?", uid);
    Waiter<Json::Value> w;
    login_.getUserFullData(uid, w.sink());
    const Json::Value v = w.get();
    EXPECT_EQ(v["sex"].asUInt(), 2u);
    EXPECT_EQ(v["job"].asString(), "Dev");
    EXPECT_EQ(v["email"].asString(), "a@b.c");

    Waiter<std::string> pc;
    login_.getPcInfo(uid, pc.sink());
    EXPECT_EQ(pc.get(), "pc 1");
    Waiter<std::string> nopc;
    login_.getPcInfo(freshId(), nopc.sink());
    // No row gives an empty string.
    EXPECT_EQ(nopc.get(), "");
}

TEST_F(LoginAccounts, NameAndShowsAreBoundAndStoredExactly) {
    const std::uint32_t uid = insertUser(freshText("upd"));
    Waiter<bool> name;
    login_.userUpdateName(uid, kHostile, name.sink());
    EXPECT_TRUE(name.get());
    Waiter<bool> shows;
    login_.userUpdateShow(uid, kHostile + "!", shows.sink());
    EXPECT_TRUE(shows.get());
    const auto r = sqlArgs("SELECT name, shows FROM zelt_user WHERE uid = ?", uid);
    EXPECT_EQ(r[0]["name"].as<std::string>(), kHostile);
    EXPECT_EQ(r[0]["shows"].as<std::string>(), kHostile + "!");

    // The same name again changes no row.
    Waiter<bool> same;
    login_.userUpdateName(uid, kHostile, same.sink());
    // Rewriting the same value changes no row and reports false, as does an update of a uid with
    // no row.
    EXPECT_FALSE(same.get());
    Waiter<bool> nobody;
    login_.userUpdateShow(freshId(), "x", nobody.sink());
    EXPECT_FALSE(nobody.get());
}

TEST_F(LoginAccounts, AvatarVersionRisesByOne) {
    const std::uint32_t uid = insertUser(freshText("aver"));
    // The id is passed as signed 32 bits, as the method takes it; two calls move aver from 0 to 2.
    EXPECT_TRUE(login_.UpdateUserAvatarVersion(static_cast<std::int32_t>(uid)));
    EXPECT_TRUE(login_.UpdateUserAvatarVersion(static_cast<std::int32_t>(uid)));
    EXPECT_EQ(sqlArgs("SELECT aver FROM zelt_user WHERE uid = ?", uid)[0]["aver"].as<int>(), 2);
    EXPECT_FALSE(login_.UpdateUserAvatarVersion(static_cast<std::int32_t>(freshId())));
}

TEST_F(LoginAccounts, LoginInfoNeedsExactlyOneRow) {
    const std::string a = freshText("li");
    const std::uint32_t uid = login_.RegisterUserAccount(a, "n", "pw", "s");
    ASSERT_NE(uid, 0u);
    Waiter<Json::Value> w;
    login_.loadUserLoginInfo(a, w.sink(), [](const std::string& e) { ADD_FAILURE() << e; });
    const Json::Value v = w.get();
    ASSERT_TRUE(v.isObject());
    // Every value comes back as text: uid as its decimal digits and aver as "0".
    EXPECT_EQ(v["uid"].asString(), std::to_string(uid));
    EXPECT_EQ(v["aver"].asString(), "0");
    EXPECT_EQ(v["salt"].asString().size(), 6u);
    // The login row carries the salt, so the digest can be recomputed from pw and it.
    EXPECT_EQ(v["password"].asString(), md5Hex("pw" + v["salt"].asString()));

    Waiter<Json::Value> none;
    // An account matching no row yields null without calling the error callback.
    login_.loadUserLoginInfo(kHostile, none.sink(), [](const std::string& e) { ADD_FAILURE() << e; });
    EXPECT_TRUE(none.get().isNull());
}

TEST_F(LoginAccounts, WholeRowReadsKeepNullAsJsonNull) {
    const std::uint32_t uid = insertUser(freshText("row"));
    sqlArgs("UPDATE zelt_user SET sex = 1, email = NULL WHERE uid = ?", uid);
    Waiter<Json::Value> w;
    login_.getUserById(std::to_string(uid), w.sink(), [](const std::string& e) { ADD_FAILURE() << e; });
    const Json::Value v = w.get();
    ASSERT_TRUE(v.isObject());
    EXPECT_EQ(v["uid"].asString(), std::to_string(uid));
    // The whole row comes back as text values, with sex as "1", and a NULL column stays present as
    // JSON null.
    EXPECT_EQ(v["sex"].asString(), "1");
    EXPECT_TRUE(v.isMember("email"));
    EXPECT_TRUE(v["email"].isNull());
    EXPECT_TRUE(v.isMember("pcinfo"));

    Waiter<Json::Value> none;
    // The id text must be taken as a value, so "0 OR 1=1" selects no row and yields null.
    login_.getUserById("0 OR 1=1", none.sink(), [](const std::string&) {});
    EXPECT_TRUE(none.get().isNull());
}

TEST_F(LoginAccounts, AllUsersObjectAndList) {
    const std::uint32_t uid = insertUser(freshText("all"));
    Waiter<Json::Value> w;
    // Wrapping the sink in JsonCallback picks the overload that delivers an object with users and
    // total.
    login_.getAllUsers(Tmysql_login::JsonCallback(w.sink()),
                       [](const std::string& e) { ADD_FAILURE() << e; });
    const Json::Value v = w.get();
    ASSERT_TRUE(v["users"].isArray());
    EXPECT_EQ(v["total"].asInt(), static_cast<int>(v["users"].size()));
    bool found = false;
    for (const auto& u : v["users"]) found = found || u["uid"].asString() == std::to_string(uid);
    EXPECT_TRUE(found);

    Waiter<std::vector<std::uint32_t>> list;
    // The IdsCallback overload takes no error callback and delivers the bare list of uids.
    login_.getAllUsers(Tmysql_login::IdsCallback(list.sink()));
    const auto ids = list.get();
    EXPECT_NE(std::find(ids.begin(), ids.end(), uid), ids.end());
}

TEST_F(LoginAccounts, AllUsersOfAnEmptyTable) {
    // A database of this test's own, so that the table is really empty.
    const OwnDatabase db("zt_dbtest_users", "zelt_user");
    Tmysql_login own;
    // configFor(db.name()) binds the store to the one-connection client OwnDatabase registered
    // under that name.
    own.initFromJson(configFor(db.name()));
    Waiter<Json::Value> w;
    own.getAllUsers(Tmysql_login::JsonCallback(w.sink()), [](const std::string& e) { ADD_FAILURE() << e; });
    const Json::Value v = w.get();
    // An empty table still gives total 0 and an empty array, not a null users.
    EXPECT_EQ(v["total"], Json::Value(0));
    EXPECT_TRUE(v["users"].isArray());
    EXPECT_EQ(v["users"].size(), 0u);
}

TEST_F(LoginAccounts, DeviceTokenIsReplacedWhole) {
    const std::uint32_t uid = freshId();
    Waiter<bool> first;
    // freshId gives a uid with no device row yet; after two updates exactly one row holds the
    // second token and type.
    login_.UpdateToken(uid, "token-1", 1, first.sink());
    EXPECT_TRUE(first.get());
    Waiter<bool> second;
    login_.UpdateToken(uid, kHostile, 2, second.sink());
    EXPECT_TRUE(second.get());
    const auto r = sqlArgs("SELECT devtoken, devtype FROM zelt_device WHERE uid = ?", uid);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["devtoken"].as<std::string>(), kHostile);
    EXPECT_EQ(r[0]["devtype"].as<int>(), 2);

    Waiter<bool> del;
    login_.DeleteAppDevice(uid, del.sink());
    EXPECT_TRUE(del.get());
    EXPECT_TRUE(sqlArgs("SELECT 1 FROM zelt_device WHERE uid = ?", uid).empty());
    Waiter<bool> again;
    login_.DeleteAppDevice(uid, again.sink());
    // Deleting when no row is left still reports true.
    EXPECT_TRUE(again.get());
}

TEST_F(LoginAccounts, FileBoxEntries) {
    const std::uint32_t a = freshId();
    const std::uint32_t b = freshId();
    // Above the 32-bit range, so the size must survive as 64 bits.
    const std::uint64_t big = 5'000'000'000ull;
    Waiter<bool> pair;
    login_.addFileToSendRecvBox(a, b, kHostile, "hash-1", big, pair.sink());
    EXPECT_TRUE(pair.get());
    const auto sent =
        sqlArgs("SELECT name, hash, type, user, size FROM zelt_cloud_user_file WHERE uid = ?", a);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["name"].as<std::string>(), kHostile);
    // The sender's row has type 3 and names the recipient; the recipient's row, below, has type 2
    // and names the sender.
    EXPECT_EQ(sent[0]["type"].as<int>(), 3);
    EXPECT_EQ(sent[0]["user"].as<std::uint32_t>(), b);
    EXPECT_EQ(sent[0]["size"].as<std::uint64_t>(), big);
    const auto recv = sqlArgs("SELECT type, user FROM zelt_cloud_user_file WHERE uid = ?", b);
    ASSERT_EQ(recv.size(), 1u);
    EXPECT_EQ(recv[0]["type"].as<int>(), 2);
    EXPECT_EQ(recv[0]["user"].as<std::uint32_t>(), a);

    // Sender equal to recipient: two entries of that user, one of each type.
    const std::uint32_t self = freshId();
    Waiter<bool> own;
    login_.addFileToSendRecvBox(self, self, "f", "h", 1, own.sink());
    EXPECT_TRUE(own.get());
    const auto both =
        sqlArgs("SELECT type, user FROM zelt_cloud_user_file WHERE uid = ? ORDER BY type", self);
    ASSERT_EQ(both.size(), 2u);
    // ORDER BY type puts the receive entry, 2, before the send entry, 3.
    EXPECT_EQ(both[0]["type"].as<int>(), 2);
    EXPECT_EQ(both[1]["type"].as<int>(), 3);
    EXPECT_EQ(both[1]["user"].as<std::uint32_t>(), self);

    const std::uint32_t c = freshId();
    Waiter<bool> single;
    // One entry of the given type, 7 here, with user set to the owner's own uid.
    login_.addFileToFileBox(c, "doc", "h2", 7, 12, single.sink());
    EXPECT_TRUE(single.get());
    const auto one = sqlArgs("SELECT type, user, size FROM zelt_cloud_user_file WHERE uid = ?", c);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0]["type"].as<int>(), 7);
    EXPECT_EQ(one[0]["user"].as<std::uint32_t>(), c);
}

}  // namespace
}  // namespace zt::dbtest
