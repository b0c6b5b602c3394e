// Profile card, network text and setting edits through the real ztlogin.
#include <functional>
#include <string>
#include <vector>

#include "route_fixture.h"

namespace edit_test {
namespace {

using zt::test::HttpAnswer;

// Packed replies come as octet-stream; replies that carry only a code come as JSON with a charset.
constexpr const char* kOctet = "application/octet-stream";
constexpr const char* kJson = "application/json; charset=utf-8";

// The action defaults to 4, and tests overwrite it where another one is expected back.
Json::Value viewBody(std::uint32_t uid, std::uint32_t flag_type, std::uint32_t flag_id) {
    Json::Value b;
    b["action"] = 4;
    b["uid"] = uid;
    b["flag_type"] = flag_type;
    b["flag_id"] = flag_id;
    return b;
}

// The compact text of a view/user reply around the given info_data text.
std::string viewUserText(int action, std::uint32_t viewer, std::uint32_t target, const std::string& info) {
    // Keys are in alphabetical order with no spaces and a trailing newline, so replies are
    // compared as exact text. info is spliced in unescaped, as raw JSON.
    return "{\"action\":" + n(action) + ",\"code\":200,\"flag_id\":" + n(target) +
           ",\"flag_type\":0,\"info_data\":" + info + ",\"uid\":" + n(viewer) + "}\n";
}

class EditRoutes : public RouteTest {};

// Six paths times three bodies (empty, cut-off JSON, valid JSON under text/plain) make 18
// requests. Each must get 400 with an empty body.
TEST_F(EditRoutes, BodiesThatAreNotJsonGetAnEmpty400) {
    const std::vector<std::string> paths = {"/api/v12/view/user",     "/api/v12/view/net",
                                            "/api/v12/edit/setting",  "/api/v12/group/general",
                                            "/api/v12/group/adduser", "/api/v12/group/deluser"};
    struct Body {
        const char* text;
        const char* type;
    };
    const std::vector<Body> bodies = {
        {"", "application/json"}, {"{\"uid\": 1", "application/json"}, {"{\"uid\": 1}", "text/plain"}};
    for (const auto& path : paths) {
        for (const auto& body : bodies) {
            const HttpAnswer a = postRaw(path, body.text, body.type);
            EXPECT_EQ(a.status, 400) << path << " " << body.text;
            EXPECT_EQ(a.body, "") << path << " " << body.text;
        }
    }
}

TEST_F(EditRoutes, ViewUserSendsTheProfileWithTheViewersRemark) {
    const std::uint32_t viewer = addUser("viewer");
    const std::uint32_t target = addUser("Target \"T\"");
    // Every profile column gets a distinct value, so a field read from the wrong column shows up
    // in the text comparison.
    in().db()->execSqlSync(
        "UPDATE zelt_user SET shows = ?, sex = 2, job = 'dev', birth = '1990-01-02', mobile = '555', "
        "extnum = '12', area = 'north', email = 't@x', webs = 'w' WHERE uid = ?",
        std::string("line"), target);
    in().db()->execSqlSync("INSERT INTO zelt_remark (uid, flag_type, flag_id, remark) VALUES (?, 0, ?, ?)",
                           viewer, target, std::string("my friend"));
    // Someone else's remark on the same user stays his own.
    in().db()->execSqlSync("INSERT INTO zelt_remark (uid, flag_type, flag_id, remark) VALUES (?, 0, ?, ?)",
                           target, target, std::string("not this"));

    Json::Value body = viewBody(viewer, 0, target);
    body["action"] = 31;
    // The id goes as a numeric string and must be read the same as the number.
    body["flag_id"] = n(target);  // ids as numeric strings read like numbers
    const HttpAnswer a = post("/api/v12/view/user", body);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.contentType, kOctet);
    // Neither header is present, so the octet body is compared as plain text.
    EXPECT_EQ(a.header("content-encoding"), "");
    EXPECT_EQ(a.header("x-o-size"), "");
    // The quotes in the name must come back escaped, and the remark must be the viewer's, not the
    // target's own.
    EXPECT_EQ(a.body, viewUserText(31, viewer, target,
                                   "{\"account\":\"edit-" + n(target) +
                                       "\",\"area\":\"north\",\"birth\":\"1990-01-02\",\"email\":\"t@x\","
                                       "\"extnum\":\"12\",\"job\":\"dev\",\"mobile\":\"555\",\"name\":"
                                       "\"Target \\\"T\\\"\",\"remark\":\"my friend\",\"sex\":2,\"shows\":"
                                       "\"line\",\"webs\":\"w\"}"));
}

TEST_F(EditRoutes, ViewUserOfAnEmptyProfileWithoutRemark) {
    const std::uint32_t viewer = addUser();
    const std::uint32_t target = addUser("plain");
    const HttpAnswer a = post("/api/v12/view/user", viewBody(viewer, 0, target));
    EXPECT_EQ(a.status, 200);
    // Action 4 is echoed back. Unset text fields come as empty strings and sex as 0, with no key
    // left out.
    EXPECT_EQ(a.body, viewUserText(4, viewer, target,
                                   "{\"account\":\"edit-" + n(target) +
                                       "\",\"area\":\"\",\"birth\":\"\",\"email\":\"\",\"extnum\":\"\","
                                       "\"job\":\"\",\"mobile\":\"\",\"name\":\"plain\",\"remark\":\"\","
                                       "\"sex\":0,\"shows\":\"\",\"webs\":\"\"}"));
}

TEST_F(EditRoutes, ViewUserRefusesOtherTargetsAndUnknownUsers) {
    const std::uint32_t viewer = addUser();
    struct Case {
        std::uint32_t flag_type;
        std::uint32_t flag_id;
        int code;
        const char* message;
    };
    // Flag types 1 and 7 both give 400, and a fresh uid with no user row gives 404.
    const std::vector<Case> cases = {
        {1, viewer, 400, "Unsupported flag type"},
        {7, viewer, 400, "Unsupported flag type"},
        {0, zt::test::Installation::freshUid(), 404, "User not found"},
    };
    for (const auto& c : cases) {
        const HttpAnswer a = post("/api/v12/view/user", viewBody(viewer, c.flag_type, c.flag_id));
        // Refusals still come as HTTP 200 with the code inside the JSON; the whole object is
        // compared, so no extra key may appear.
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.contentType, kJson);
        Json::Value expected;
        expected["code"] = c.code;
        expected["action"] = 4;
        expected["message"] = c.message;
        EXPECT_EQ(a.json, expected) << c.flag_type << " " << a.body;
    }
}

TEST_F(EditRoutes, ViewNetSendsThePcinfoPackedWithBrotli) {
    const std::uint32_t uid = addUser();
    in().db()->execSqlSync("UPDATE zelt_user SET pcinfo = ? WHERE uid = ?",
                           std::string("host=pc1;ip=10.0.0.7"), uid);
    const std::uint32_t unknown = zt::test::Installation::freshUid();
    struct Case {
        std::uint32_t uid;
        std::string pcinfo;
    };
    // An unknown uid still gets 200 with an empty pcinfo, not an error.
    for (const Case& c : {Case{uid, "host=pc1;ip=10.0.0.7"}, Case{unknown, ""}}) {
        Json::Value body;
        body["action"] = 9;
        body["uid"] = c.uid;
        const HttpAnswer a = post("/api/v12/view/net", body);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.contentType, kOctet);
        EXPECT_EQ(a.header("x-o-size"), "");
        // The body is compared after decodedBody has turned it back into text.
        EXPECT_EQ(decodedBody(a),
                  "{\"action\":9,\"code\":200,\"pcinfo\":\"" + c.pcinfo + "\",\"uid\":" + n(c.uid) + "}\n");
    }
}

// A user, a group he belongs to, and a second user as remark target.
struct EditTargets {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint32_t other = 0;
};

class SettingEdits : public RouteTest {
  protected:
    // Each call makes fresh rows: a named user, a second user and a group the first one belongs to
    // with nickname "old nick". Cases therefore never see one another's edits.
    EditTargets targets() {
        EditTargets t;
        t.uid = addUser("old name");
        t.other = addUser();
        t.gid = addGroup("old group");
        addMember(t.gid, t.uid, 0, "old nick");
        return t;
    }

    // Posts the edit and checks the fixed answer.
    void edit(std::uint32_t uid, std::uint32_t type, std::uint32_t flag_type, std::uint32_t flag_id,
              const std::string& value) {
        Json::Value body;
        body["action"] = 77;
        body["uid"] = uid;
        body["type"] = type;
        body["flag_type"] = flag_type;
        body["flag_id"] = flag_id;
        body["value"] = value;
        // Only the fixed answer is checked here; the change is stored later, so callers poll for
        // it with waitFor.
        const HttpAnswer a = post("/api/v12/edit/setting", body);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.contentType, kJson);
        Json::Value expected;
        expected["code"] = 200;
        expected["action"] = 77;
        EXPECT_EQ(a.json, expected) << a.body;
    }

    using Reader = std::function<std::optional<std::string>(const EditTargets&)>;

    static Reader userColumn(const std::string& column) {
        return [column](const EditTargets& t) {
            return text("SELECT " + column + " FROM zelt_user WHERE uid = ?", t.uid);
        };
    }
    static Reader groupColumn(const std::string& column) {
        return [column](const EditTargets& t) {
            // The cast makes the numeric switch columns compare as the texts "0" and "1".
            return text("SELECT CAST(" + column + " AS CHAR) FROM zelt_group WHERE gid = ?", t.gid);
        };
    }
    static Reader userRemark() {
        return [](const EditTargets& t) {
            return text("SELECT remark FROM zelt_remark WHERE uid = ? AND flag_type = 0 AND flag_id = ?",
                        t.uid, t.other);
        };
    }
    static Reader groupRemark() {
        return [](const EditTargets& t) {
            return text("SELECT remark FROM zelt_remark WHERE uid = ? AND flag_type = 1 AND flag_id = ?",
                        t.uid, t.gid);
        };
    }
    static Reader nickname() {
        return [](const EditTargets& t) {
            return text("SELECT nickname FROM zelt_groupuser WHERE gid = ? AND uid = ?", t.gid, t.uid);
        };
    }
};

TEST_F(SettingEdits, EveryTypeStoresItsValueAndOnlyOwnTextsRaiseTheVersion) {
    struct Case {
        std::uint32_t type;
        std::string value;
        Reader stored;
        bool raisesVersion;
    };
    // The quote, semicolon and comment marker must be stored verbatim as a name, and no user row
    // may be deleted.
    const std::string hostile = "x'); DELETE FROM zelt_user; -- \"";
    // Only 101 and 102, the user's own name and signature, raise the version.
    const std::vector<Case> cases = {
        {101, "New name", userColumn("name"), true},
        {101, hostile, userColumn("name"), true},
        {102, "new signature", userColumn("shows"), true},
        {103, "  my friend ", userRemark(), false},
        {104, "renamed group", groupColumn("name"), false},
        {105, "group signature", groupColumn("shows"), false},
        {106, "my label", groupRemark(), false},
        {107, "new nick", nickname(), false},
        {108, "1", groupColumn("ban_speak"), false},
        {109, "1", groupColumn("hide_member"), false},
        {110, "1", groupColumn("ban_friend"), false},
    };
    for (const auto& c : cases) {
        const EditTargets t = targets();
        // Type 103 is a remark on the other user with flag type 0. Every other type is sent
        // against the group with flag type 1, including 101 and 102.
        const std::uint32_t flag_id = c.type == 103 ? t.other : t.gid;
        edit(t.uid, c.type, c.type == 103 ? 0 : 1, flag_id, c.value);
        EXPECT_TRUE(in().waitFor([&] { return c.stored(t) == c.value; }))
            << c.type << ": " << c.stored(t).value_or("(none)");
        // A fresh user starts at version 0, so one stored text takes it to 1.
        if (c.raisesVersion)
            EXPECT_TRUE(in().waitFor([&] { return version(t.uid) == 1; })) << c.type;
        else
            EXPECT_EQ(version(t.uid), 0u) << c.type;
    }
}

TEST_F(SettingEdits, SwitchesAreOnOnlyForTheText1) {
    for (const std::string value : {"true", "0", "", "yes", "01"}) {
        const EditTargets t = targets();
        // The switches are set to 1 first, so that reading 0 proves each edit turned them off.
        in().db()->execSqlSync(
            "UPDATE zelt_group SET ban_speak = 1, hide_member = 1, ban_friend = 1 WHERE gid = ?", t.gid);
        edit(t.uid, 108, 1, t.gid, value);
        edit(t.uid, 109, 1, t.gid, value);
        edit(t.uid, 110, 1, t.gid, value);
        for (const char* column : {"ban_speak", "hide_member", "ban_friend"})
            EXPECT_TRUE(in().waitFor([&] { return groupColumn(column)(t) == std::string("0"); }))
                << column << " after \"" << value << "\"";
    }
}

TEST_F(SettingEdits, EmptyOrBlankRemarksDeleteTheRemark) {
    struct Case {
        std::uint32_t type;
        std::string value;
    };
    // Values that are empty or only spaces, tabs, CR and LF delete the row rather than storing
    // blank text.
    for (const Case& c : {Case{103, ""}, Case{103, "   "}, Case{106, ""}, Case{106, " \t\r\n"}}) {
        const EditTargets t = targets();
        const std::uint32_t flag_type = c.type == 103 ? 0 : 1;
        const std::uint32_t flag_id = c.type == 103 ? t.other : t.gid;
        in().db()->execSqlSync(
            "INSERT INTO zelt_remark (uid, flag_type, flag_id, remark) VALUES (?, ?, ?, 'old')", t.uid,
            flag_type, flag_id);
        const Reader stored = c.type == 103 ? userRemark() : groupRemark();
        edit(t.uid, c.type, flag_type, flag_id, c.value);
        EXPECT_TRUE(in().waitFor([&] { return !stored(t).has_value(); })) << c.type << " '" << c.value << "'";
    }
}

TEST_F(SettingEdits, TypesOutsideTheListChangeNothing) {
    const EditTargets t = targets();
    // Types 0, 111 and 100 lie outside 101 to 110; each still gets the plain 200 answer.
    edit(t.uid, 0, 1, t.gid, "changed");
    edit(t.uid, 111, 1, t.gid, "changed");
    edit(t.uid, 100, 0, t.other, "changed");
    // Edits run in arrival order; once a later one is stored the earlier ones have been issued.
    edit(t.uid, 107, 1, t.gid, "marker");
    ASSERT_TRUE(in().waitFor([&] { return nickname()(t) == std::string("marker"); }));
    EXPECT_EQ(userColumn("name")(t), std::string("old name"));
    EXPECT_EQ(userColumn("shows")(t), std::nullopt);
    EXPECT_EQ(groupColumn("name")(t), std::string("old group"));
    EXPECT_EQ(userRemark()(t), std::nullopt);
    EXPECT_EQ(groupRemark()(t), std::nullopt);
    EXPECT_EQ(version(t.uid), 0u);
}

TEST_F(SettingEdits, TheVersionRisesOnlyForStoredTexts) {
    const EditTargets t = targets();
    // Edits for a uid with no row must neither create the row nor raise its version.
    const std::uint32_t ghost = zt::test::Installation::freshUid();  // no user row to store into
    edit(ghost, 101, 0, 0, "nobody");
    edit(ghost, 102, 0, 0, "nobody");
    edit(t.uid, 101, 0, 0, "first");
    edit(t.uid, 102, 0, 0, "second");
    // Two stored texts for the same user take the version from 0 to 2.
    EXPECT_TRUE(in().waitFor([&] { return version(t.uid) == 2; }));
    EXPECT_EQ(userColumn("name")(t), std::string("first"));
    EXPECT_EQ(userColumn("shows")(t), std::string("second"));
    EXPECT_EQ(version(ghost), 0u);
    EXPECT_EQ(rows("SELECT uid FROM zelt_user WHERE uid = ?", ghost), 0u);
}

}  // namespace
}  // namespace edit_test
