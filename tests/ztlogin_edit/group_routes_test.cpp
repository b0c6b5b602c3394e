// The group panel and member additions and removals through the real ztlogin.
#include <string>
#include <vector>

#include "route_fixture.h"

namespace edit_test {
namespace {

using zt::test::HttpAnswer;

class GroupRoutes : public RouteTest {
  protected:
    // Posts the panel request as user uid for group gid. The panel reply is compared as plain JSON
    // text, not run through decodedBody, because it comes back without a content encoding.
    static HttpAnswer general(std::uint32_t uid, std::uint32_t gid) {
        Json::Value body;
        body["action"] = 5;
        body["uid"] = uid;
        body["gid"] = gid;
        return post("/api/v12/group/general", body);
    }

    // Shared by both member routes. The request carries a fixed group_name and the given list, and
    // the reply echoes both, so memberReply can predict the reply text. Each reply must have
    // status 200, an octet-stream type and no x-o-size header; the body is left encoded for
    // decodedBody.
    static HttpAnswer members(const std::string& path, std::uint32_t gid, const std::string& list) {
        Json::Value body;
        body["action"] = 6;
        body["gid"] = gid;
        body["group_name"] = "echo me";
        body["group_member"] = list;
        const HttpAnswer a = post(path, body);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.contentType, "application/octet-stream");
        EXPECT_EQ(a.header("x-o-size"), "");
        return a;
    }
    static HttpAnswer add(std::uint32_t gid, const std::string& list) {
        return members("/api/v12/group/adduser", gid, list);
    }
    static HttpAnswer del(std::uint32_t gid, const std::string& list) {
        return members("/api/v12/group/deluser", gid, list);
    }

    // The decoded text of a member route's reply.
    static std::string memberReply(std::uint64_t firstmid, std::uint32_t gid, const std::string& list,
                                   bool success) {
        // Keys are in alphabetical order and the text ends in a newline. For example,
        // memberReply(7, 3, "5", true) gives
        // {"action":6,"code":200,"firstmid":7,"gid":3,"group_member":"5","group_name":"echo
        // me","success":true} followed by a newline.
        return "{\"action\":6,\"code\":200,\"firstmid\":" + n(firstmid) + ",\"gid\":" + n(gid) +
               ",\"group_member\":\"" + list +
               "\",\"group_name\":\"echo me\",\"success\":" + (success ? "true" : "false") + "}\n";
    }

    // Only rows with type 0 count, so a member whose type has been changed reads as nothing. The
    // value is cast to text so that it compares directly with n(...).
    static std::optional<std::string> firstmid(std::uint32_t gid, std::uint32_t uid) {
        return text(
            "SELECT CAST(firstmid AS CHAR) FROM zelt_groupuser WHERE gid = ? AND uid = ? AND type = 0", gid,
            uid);
    }
    // Counts rows of every type, so it shows added or removed members whatever their type.
    static std::size_t memberRows(std::uint32_t gid) {
        return rows("SELECT uid FROM zelt_groupuser WHERE gid = ?", gid);
    }
};

// With fifteen members named n1 to n15, the panel lists the first 13 by insertion and then the
// viewer (n15). n14 is never listed.
TEST_F(GroupRoutes, GeneralShowsThePanelWithTheViewerAfterTheFirst13) {
    const std::uint32_t gid = addGroup("team");
    // These settings must come back unchanged as group_show, ban_speak, hide_member and
    // ban_friend.
    in().db()->execSqlSync(
        "UPDATE zelt_group SET shows = 'about', ban_speak = 1, hide_member = 0, ban_friend = 1 WHERE gid = ?",
        gid);
    std::vector<std::uint32_t> uids;
    for (int i = 1; i <= 15; ++i) {
        uids.push_back(addUser());
        addMember(gid, uids.back(), 0, "n" + n(i));
    }
    // The second member gets type 2, which its entry in the expected list must show.
    in().db()->execSqlSync("UPDATE zelt_groupuser SET type = 2 WHERE gid = ? AND uid = ?", gid, uids[1]);
    const std::uint32_t viewer = uids[14];
    // A remark with flag_type 1 on the group's id is the viewer's group_remark.
    in().db()->execSqlSync("INSERT INTO zelt_remark (uid, flag_type, flag_id, remark) VALUES (?, 1, ?, ?)",
                           viewer, gid, std::string("my team"));
    // The viewer's remark on a user with the group's id is another remark.
    in().db()->execSqlSync("INSERT INTO zelt_remark (uid, flag_type, flag_id, remark) VALUES (?, 0, ?, ?)",
                           viewer, gid, std::string("wrong"));

    std::string list;
    // Expected entries are sorted by key and each ends in a comma, because the viewer's entry
    // follows them.
    for (std::size_t i = 0; i < 13; ++i) {
        list += "{\"nickname\":\"n" + n(i + 1) + "\",\"type\":" + (i == 1 ? "2" : "0") +
                ",\"uid\":" + n(uids[i]) + "},";
    }
    list += "{\"nickname\":\"n15\",\"type\":0,\"uid\":" + n(viewer) + "}";

    const HttpAnswer a = general(viewer, gid);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.contentType, "application/octet-stream");
    EXPECT_EQ(a.header("content-encoding"), "");
    EXPECT_EQ(a.header("x-o-size"), "");
    EXPECT_EQ(a.body, "{\"action\":5,\"ban_friend\":1,\"ban_speak\":1,\"code\":200,\"gid\":" + n(gid) +
                          ",\"group_member\":[" + list +
                          "],\"group_name\":\"team\",\"group_remark\":\"my team\",\"group_show\":\"about\","
                          "\"hide_member\":0,\"member_count\":15,\"my_nickname\":\"n15\"}\n");

    // An early member and a stranger see the first 13 alone.
    for (const std::uint32_t uid : {uids[4], addUser()}) {
        // uids[4] is already among the first 13 and is not repeated, so its list stays at 13. The
        // stranger gets an empty nickname. Neither gets a remark, because only the viewer wrote
        // one.
        const HttpAnswer b = general(uid, gid);
        EXPECT_EQ(b.json["group_member"].size(), 13u);
        EXPECT_EQ(b.json["my_nickname"].asString(), uid == uids[4] ? "n5" : "");
        EXPECT_EQ(b.json["group_remark"].asString(), "");
    }
}

TEST_F(GroupRoutes, GeneralOfAGroupWithoutRowIsEmpty) {
    // No zelt_group row exists for this id, so every field takes its empty or zero default and the
    // code is still 200.
    const std::uint32_t gid = zt::test::Installation::freshUid();  // far above the generated group ids
    const HttpAnswer a = general(addUser(), gid);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body,
              "{\"action\":5,\"ban_friend\":0,\"ban_speak\":0,\"code\":200,\"gid\":" + n(gid) +
                  ",\"group_member\":[],\"group_name\":\"\",\"group_remark\":\"\",\"group_show\":\"\","
                  "\"hide_member\":0,\"member_count\":0,\"my_nickname\":\"\"}\n");
}

TEST_F(GroupRoutes, AddStoresTheListedMembersFromTheNewestMessageOn) {
    const std::uint32_t gid = addGroup("kept name");
    const std::uint64_t newest = addMessageTable(gid, 3);
    const std::uint32_t a = addUser(), b = addUser(), c = addUser();
    // Of the tokens between the plus signs, only a, b and c may be stored. The empty tokens, x, 0
    // and 4294967296 (one past the largest uint32) add no row. The list is still echoed verbatim.
    const std::string list = n(a) + "++" + n(b) + "+x+0+4294967296+" + n(c);

    const HttpAnswer r = add(gid, list);
    // firstmid in the reply is the mid of the third and newest message.
    EXPECT_EQ(decodedBody(r), memberReply(newest, gid, list, true));
    EXPECT_EQ(memberRows(gid), 3u);
    for (const std::uint32_t uid : {a, b, c}) {
        EXPECT_EQ(firstmid(gid, uid), n(newest));
        // Each stored member's data version rises from none to 1.
        EXPECT_EQ(version(uid), 1u);
    }
    // The group_name sent in the request does not rename the group.
    EXPECT_EQ(text("SELECT name FROM zelt_group WHERE gid = ?", gid), std::string("kept name"));
}

TEST_F(GroupRoutes, AddToAGroupWithoutMessagesStartsAt0) {
    const std::uint32_t gid = addGroup();
    // The table exists but is empty, so the newest mid is 0 and the add still succeeds.
    addMessageTable(gid, 0);
    const std::uint32_t a = addUser();
    EXPECT_EQ(decodedBody(add(gid, n(a))), memberReply(0, gid, n(a), true));
    EXPECT_EQ(firstmid(gid, a), std::string("0"));
}

TEST_F(GroupRoutes, AddKeepsExistingMembersAsTheyAre) {
    const std::uint32_t gid = addGroup();
    const std::uint64_t newest = addMessageTable(gid, 2);
    const std::uint32_t old = addUser(), fresh = addUser();
    addMember(gid, old, 1, "keep");
    // old is already a member with firstmid 1 and nickname keep. fresh is listed twice.
    const std::string list = n(old) + "+" + n(fresh) + "+" + n(fresh);

    EXPECT_EQ(decodedBody(add(gid, list)), memberReply(newest, gid, list, true));
    // The duplicate mention of fresh adds no second row.
    EXPECT_EQ(memberRows(gid), 2u);
    EXPECT_EQ(firstmid(gid, old), std::string("1"));
    EXPECT_EQ(text("SELECT nickname FROM zelt_groupuser WHERE gid = ? AND uid = ?", gid, old),
              std::string("keep"));
    EXPECT_EQ(firstmid(gid, fresh), n(newest));
    // Every listed user's data version rises, once per mention.
    EXPECT_EQ(version(old), 1u);
    EXPECT_EQ(version(fresh), 2u);
}

TEST_F(GroupRoutes, AddStoresNothingWhenTheNewestMessageCannotBeRead) {
    const std::uint32_t gid = addGroup();  // no message table: the read fails
    const std::uint32_t a = addUser();
    // The failed read gives success false with firstmid 0, and no row or version changes.
    EXPECT_EQ(decodedBody(add(gid, n(a))), memberReply(0, gid, n(a), false));
    EXPECT_EQ(memberRows(gid), 0u);
    EXPECT_EQ(version(a), 0u);
}

TEST_F(GroupRoutes, ListsWithoutUsableIdsChangeNothing) {
    const std::uint32_t gid = addGroup();
    const std::uint64_t newest = addMessageTable(gid, 1);
    const std::uint32_t member = addUser();
    addMember(gid, member);
    // No list here holds a nonzero id. Add still reports the newest mid, and del always reports
    // firstmid 0.
    for (const std::string list : {"", "0+x++", "+"}) {
        EXPECT_EQ(decodedBody(add(gid, list)), memberReply(newest, gid, list, true)) << list;
        EXPECT_EQ(decodedBody(del(gid, list)), memberReply(0, gid, list, true)) << list;
    }
    EXPECT_EQ(memberRows(gid), 1u);
    EXPECT_EQ(version(member), 0u);
}

TEST_F(GroupRoutes, DelRemovesTheListedMembers) {
    const std::uint32_t gid = addGroup();
    addMessageTable(gid, 4);
    const std::uint32_t a = addUser(), b = addUser(), c = addUser(), stranger = addUser();
    for (const std::uint32_t uid : {a, b, c}) addMember(gid, uid);
    // stranger is listed but was never a member.
    const std::string list = n(a) + "+" + n(stranger) + "+" + n(b);

    EXPECT_EQ(decodedBody(del(gid, list)), memberReply(0, gid, list, true));
    EXPECT_EQ(memberRows(gid), 1u);
    EXPECT_TRUE(firstmid(gid, c).has_value());
    // Every listed user's version rises, stranger included, even though no row of theirs was
    // removed. The member left off the list keeps version 0.
    for (const std::uint32_t uid : {a, b, stranger}) EXPECT_EQ(version(uid), 1u);
    EXPECT_EQ(version(c), 0u);

    // Nobody left of the list: still a success.
    EXPECT_EQ(decodedBody(del(gid, list)), memberReply(0, gid, list, true));
}

}  // namespace
}  // namespace edit_test
