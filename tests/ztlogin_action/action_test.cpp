// Revoke, delete and edit of direct and group messages through the action route: status bits and
// times, action-history rows in their order, and the frames that the devices concerned receive.
#include <string>
#include <utility>
#include <vector>

#include "action_env.h"

namespace action {
namespace {

// Action status bits as the route takes them. A freshly posted direct message's status row reads
// 2, so after a revoke it reads 0x40 + 2 = 66, after an edit 130 and after a delete 258.
constexpr uint32_t kRevoked = 0x40, kEdited = 0x80, kDeleted = 0x100;
// How long a device is watched to show that no action frame reaches it.
constexpr auto kQuiet = 500ms;

using Row = HistoryRow;

// Each fixture starts its own installation before its tests and stops it after them, through
// ActionSuite.
class DirectAction : public ActionSuite {};
class GroupAction : public ActionSuite {};

// Owners of the history rows of two users, in hid order.
std::vector<uint32_t> ownersInOrder(uint32_t a, uint32_t b, const web::orm::DbClientPtr& db) {
    std::vector<uint32_t> owners;
    // Only direct-message rows (flag_type 0) are read, and hid order shows which side's row was
    // written first.
    for (const auto row : db->execSqlSync("SELECT flag_id FROM zelt_msg_action_history WHERE flag_type = 0 "
                                          "AND flag_id IN (?, ?) ORDER BY hid",
                                          a, b))
        owners.push_back(row["flag_id"].as<uint32_t>());
    return owners;
}

// A revoke sent with other_side false still writes a row for each side, the actor's first. Every
// device but the acting one gets a frame marked other_side.
TEST_F(DirectAction, RevokeAlwaysActsOnBothSides) {
    const uint32_t a = fresh(), b = fresh();
    auto acting = user(a), other = user(a), recipient = user(b);
    const Posted m = postDirect(a, b, acting->socketId(), "oops");

    act(a, acting->socketId(), 0, m.mid, a, b, m.send_post, m.recv_post, kRevoked, /*other_side=*/false);

    // Direct-message history rows carry recv_uid 0 and the owner's own post number: send_post for
    // the sender, recv_post for the recipient.
    EXPECT_EQ(history(0, a, 1), (std::vector<Row>{{0, m.send_post, kRevoked, std::nullopt}}));
    EXPECT_EQ(history(0, b, 1), (std::vector<Row>{{0, m.recv_post, kRevoked, std::nullopt}}));
    EXPECT_EQ(ownersInOrder(a, b, in().db()), (std::vector<uint32_t>{a, b}));
    // 66 is kRevoked plus the 2 the message had when posted; only the sent and revoked times are
    // set.
    EXPECT_TRUE(in().waitFor([&] { return statusOf(m.mid) == "66 s---v-"; })) << statusOf(m.mid);

    // The actor's second device is reached as well as the recipient, while the acting device,
    // checked last, is not.
    for (KernelUser* device : {recipient.get(), other.get()}) {
        const auto f = device->readCommand(kMessageActionCommand);
        ASSERT_TRUE(f) << in().logs();
        const ActionFrame got = readAction(*f);
        EXPECT_TRUE(got.whole);
        EXPECT_EQ(got.user_uid, a);
        EXPECT_EQ(got.group_gid, 0u);
        EXPECT_EQ(got.server_mid, m.mid);
        EXPECT_EQ(got.send_uid, a);
        EXPECT_EQ(got.recv_uid, b);
        EXPECT_EQ(got.send_post, m.send_post);
        EXPECT_EQ(got.recv_post, m.recv_post);
        EXPECT_EQ(got.sync_status, kRevoked);
        // The frame says other_side even though the request did not.
        EXPECT_TRUE(got.other_side);
        EXPECT_EQ(got.content, "");
    }
    EXPECT_TRUE(acting->neverGets(kMessageActionCommand, kQuiet));
}

// Who deletes, for one side or both: the status row, the history rows of each side and the
// devices that learn of it at once.
TEST_F(DirectAction, DeleteBySenderOrRecipientForOneOrBothSides) {
    // Four cases cross who acts with whether the delete covers both sides; the actor, devices and
    // post numbers are picked per case from the sender/recipient pair.
    const struct {
        const char* name;
        bool by_sender, both;
    } cases[] = {{"sender, one side", true, false},
                 {"recipient, one side", false, false},
                 {"sender, both sides", true, true},
                 {"recipient, both sides", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t s = fresh(), r = fresh();
        auto s1 = user(s), s2 = user(s), r1 = user(r), r2 = user(r);
        const Posted m = postDirect(s, r, s1->socketId(), "delete me");
        const uint32_t actor = c.by_sender ? s : r, other = c.by_sender ? r : s;
        KernelUser* acting = c.by_sender ? s1.get() : r1.get();
        KernelUser* actorsOther = c.by_sender ? s2.get() : r2.get();
        const std::vector<KernelUser*> otherSide =
            c.by_sender ? std::vector{r1.get(), r2.get()} : std::vector{s1.get(), s2.get()};
        const uint32_t actorPost = c.by_sender ? m.send_post : m.recv_post;
        const uint32_t otherPost = c.by_sender ? m.recv_post : m.send_post;

        // The ids are always the message's own (s, r and their posts); only user_uid and the
        // socket tell who acts.
        act(actor, acting->socketId(), 0, m.mid, s, r, m.send_post, m.recv_post, kDeleted, c.both);

        EXPECT_EQ(history(0, actor, 1), (std::vector<Row>{{0, actorPost, kDeleted, std::nullopt}}));
        if (c.both) {
            EXPECT_EQ(history(0, other, 1), (std::vector<Row>{{0, otherPost, kDeleted, std::nullopt}}));
            EXPECT_EQ(ownersInOrder(s, r, in().db()), (std::vector<uint32_t>{actor, other}));
            // 258 is kDeleted plus the posted 2, and the deleted time is set only when both sides
            // are covered.
            EXPECT_TRUE(in().waitFor([&] { return statusOf(m.mid) == "258 s----x"; })) << statusOf(m.mid);
        } else {
            // The actor's row is written; a one-sided delete writes nothing else.
            settle();
            // With count 0, history is one snapshot, which is why settle runs first.
            EXPECT_TRUE(history(0, other, 0).empty());
            // A one-sided delete leaves the shared status row as it was when posted.
            EXPECT_EQ(statusOf(m.mid), "2 s-----");
        }

        // A recipient deleting only for itself is told to no device at all, not even its own
        // second one.
        if (!c.both && !c.by_sender) {
            for (KernelUser* device : {s1.get(), s2.get(), r1.get(), r2.get()})
                EXPECT_TRUE(device->neverGets(kMessageActionCommand, kQuiet));
            continue;
        }
        // Otherwise both devices of the other side and the actor's second device get the frame,
        // with other_side matching the request.
        std::vector<KernelUser*> reached = otherSide;
        reached.push_back(actorsOther);
        for (KernelUser* device : reached) {
            const auto f = device->readCommand(kMessageActionCommand);
            ASSERT_TRUE(f) << in().logs();
            const ActionFrame got = readAction(*f);
            EXPECT_EQ(got.user_uid, actor);
            EXPECT_EQ(got.server_mid, m.mid);
            EXPECT_EQ(got.sync_status, kDeleted);
            EXPECT_EQ(got.other_side, c.both);
        }
        EXPECT_TRUE(acting->neverGets(kMessageActionCommand, kQuiet));
    }
}

// Two successive edits each add a row per side with the new text. The status row stays at 130,
// since the edited bit is already set after the first.
TEST_F(DirectAction, EditReplacesTheTextAndARepeatWritesAgain) {
    const uint32_t a = fresh(), b = fresh();
    auto acting = user(a), other = user(a), recipient = user(b);
    const Posted m = postDirect(a, b, acting->socketId(), "first text");

    // The first text holds a two-byte character, so the stored and framed content must survive
    // multi-byte UTF-8.
    const std::string texts[] = {"second text, édité", "third text"};
    std::vector<Row> rowsA, rowsB;
    for (const std::string& text : texts) {
        act(a, acting->socketId(), 0, m.mid, a, b, m.send_post, m.recv_post, kEdited, false, text);
        rowsA.push_back({0, m.send_post, kEdited, text});
        rowsB.push_back({0, m.recv_post, kEdited, text});
        EXPECT_EQ(history(0, a, rowsA.size()), rowsA);
        EXPECT_EQ(history(0, b, rowsB.size()), rowsB);
        EXPECT_TRUE(in().waitFor([&] { return contentOf(m.mid) == text; })) << contentOf(m.mid);
        for (KernelUser* device : {recipient.get(), other.get()}) {
            const auto f = device->readCommand(kMessageActionCommand);
            ASSERT_TRUE(f) << in().logs();
            const ActionFrame got = readAction(*f);
            EXPECT_EQ(got.sync_status, kEdited);
            EXPECT_TRUE(got.other_side);
            EXPECT_EQ(got.content, text);
        }
        EXPECT_TRUE(in().waitFor([&] { return statusOf(m.mid) == "130 s--e--"; })) << statusOf(m.mid);
    }
    EXPECT_TRUE(acting->neverGets(kMessageActionCommand, kQuiet));
}

// When the recipient edits, its own row is written before the sender's, and the frames carry
// user_uid b.
TEST_F(DirectAction, EditByTheRecipientIsBridgedFromTheRecipient) {
    const uint32_t a = fresh(), b = fresh();
    auto sender = user(a), acting = user(b), other = user(b);
    const Posted m = postDirect(a, b, sender->socketId(), "typo");
    act(b, acting->socketId(), 0, m.mid, a, b, m.send_post, m.recv_post, kEdited, false, "fixed");
    EXPECT_EQ(history(0, b, 1), (std::vector<Row>{{0, m.recv_post, kEdited, std::string("fixed")}}));
    EXPECT_EQ(ownersInOrder(a, b, in().db()), (std::vector<uint32_t>{b, a}));
    EXPECT_TRUE(in().waitFor([&] { return contentOf(m.mid) == "fixed"; }));
    for (KernelUser* device : {sender.get(), other.get()}) {
        const auto f = device->readCommand(kMessageActionCommand);
        ASSERT_TRUE(f) << in().logs();
        EXPECT_EQ(readAction(*f).user_uid, b);
    }
    EXPECT_TRUE(acting->neverGets(kMessageActionCommand, kQuiet));
}

// Concatenates piece the given number of times; times 0 gives an empty string.
std::string repeated(const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// Texts up to the frame's room travel whole; a longer one reaches the devices cut at a character
// boundary inside a valid frame, is stored whole, and the link goes on working.
TEST_F(DirectAction, LongMultiByteEditsAreStoredWholeAndFramedWithinBounds) {
    const uint32_t a = fresh(), b = fresh();
    auto acting = user(a), recipient = user(b);
    const Posted m = postDirect(a, b, acting->socketId(), "short");

    // "汉" is three bytes in UTF-8: 2666 × 3 = 7998, plus two for "é", gives exactly 8000.
    const std::string fits = repeated("汉", 2666) + "é";  // 8000 bytes
    ASSERT_EQ(fits.size(), 8000u);
    act(a, acting->socketId(), 0, m.mid, a, b, m.send_post, m.recv_post, kEdited, false, fits);
    auto f = recipient->readCommand(kMessageActionCommand);
    ASSERT_TRUE(f) << in().logs();
    EXPECT_TRUE(readAction(*f).whole);
    // At 8000 bytes the text fits in the frame unchanged.
    EXPECT_EQ(readAction(*f).content, fits);
    EXPECT_TRUE(in().waitFor([&] { return contentOf(m.mid) == fits; }));
    EXPECT_EQ(history(0, b, 1).at(0).content, fits);

    // 3000 × 3 = 9000 bytes, more than an 8192-byte frame can carry.
    const std::string tooLong = repeated("汉", 3000);  // 9000 bytes
    act(a, acting->socketId(), 0, m.mid, a, b, m.send_post, m.recv_post, kEdited, false, tooLong);
    f = recipient->readCommand(kMessageActionCommand);
    ASSERT_TRUE(f) << in().logs();
    const ActionFrame cut = readAction(*f);
    EXPECT_TRUE(cut.whole);
    // The frame stays within 8192 bytes and its content is cut short, but it is still longer than
    // the 8000 that fit whole.
    EXPECT_LE(f->size(), 8192u);
    EXPECT_GT(cut.content.size(), 8000u);
    EXPECT_LT(cut.content.size(), tooLong.size());
    // Every character here is three bytes, so a length that is a multiple of 3 means the cut fell
    // between characters.
    EXPECT_EQ(cut.content.size() % 3, 0u) << "cut inside a character";
    // The cut text must be a prefix of the one sent.
    EXPECT_EQ(tooLong.compare(0, cut.content.size(), cut.content), 0);
    // The database keeps all 9000 bytes.
    EXPECT_TRUE(in().waitFor([&] { return contentOf(m.mid) == tooLong; }));

    // The link was not reset: the next action still arrives.
    act(a, acting->socketId(), 0, m.mid, a, b, m.send_post, m.recv_post, kRevoked, false);
    f = recipient->readCommand(kMessageActionCommand);
    ASSERT_TRUE(f) << in().logs();
    EXPECT_EQ(readAction(*f).sync_status, kRevoked);
}

// Adding 2^32 keeps the low 32 bits equal to the real mid. Frames carry the full 64-bit id, but
// the stored message's status and text stay as posted.
TEST_F(DirectAction, AMessageIdAbove32BitsNeverReachesTheMessageOfItsLowBits) {
    const uint32_t a = fresh(), b = fresh();
    auto acting = user(a), recipient = user(b);
    const Posted m = postDirect(a, b, acting->socketId(), "keep me");
    const uint64_t high = m.mid + (uint64_t{1} << 32);

    act(a, acting->socketId(), 0, high, a, b, m.send_post, m.recv_post, kEdited, false, "not for you");
    auto f = recipient->readCommand(kMessageActionCommand);
    ASSERT_TRUE(f) << in().logs();
    EXPECT_EQ(readAction(*f).server_mid, high);
    act(a, acting->socketId(), 0, high, a, b, m.send_post, m.recv_post, kRevoked, false);
    f = recipient->readCommand(kMessageActionCommand);
    ASSERT_TRUE(f);
    EXPECT_EQ(readAction(*f).server_mid, high);

    // Waits until both of b's history rows are written before the settle and the checks that
    // nothing else changed.
    history(0, b, 2);
    settle();
    // "2 s-----" is the status a message has right after it is posted.
    EXPECT_EQ(statusOf(m.mid), "2 s-----");
    EXPECT_EQ(contentOf(m.mid), "keep me");
}

// On a stored direct message only its own users and post numbers are taken: under others the
// action would land on another user's post of that number. A refused action writes and frames
// nothing; the matching action that follows still acts, and being sent after it, its frame is the
// first the devices get and its rows are the only ones.
TEST_F(DirectAction, AStoredMessageIsActedOnOnlyUnderItsOwnIds) {
    // Each action is first tried with one id wrong, then with the message's own ids; the expected
    // status row is the posted 2 plus the action's bit.
    const struct {
        const char* name;
        uint32_t status;
        bool other_side;
        std::string content;
        std::string statusRow;
    } actions[] = {{"edit", kEdited, false, "edited", "130 s--e--"},
                   {"revoke", kRevoked, false, "", "66 s---v-"},
                   {"delete for both", kDeleted, true, "", "258 s----x"}};
    enum class Wrong { sender, recipient, send_post, recv_post };
    const struct {
        const char* name;
        Wrong wrong;
    } wrongs[] = {{"sender", Wrong::sender},
                  {"recipient", Wrong::recipient},
                  {"sender's post number", Wrong::send_post},
                  {"recipient's post number", Wrong::recv_post}};
    for (const auto& action : actions) {
        for (const auto& w : wrongs) {
            SCOPED_TRACE(std::string(action.name) + ", wrong " + w.name);
            // Fresh users in each case keep the rows and frames of earlier cases apart.
            const uint32_t a = fresh(), b = fresh(), x = fresh();
            auto acting = user(a), other = user(a), recipient = user(b), outsider = user(x);
            // x's own post 1 is another message.
            const Posted own = postDirect(fresh(), x, 0, "x's own message");
            const Posted m = postDirect(a, b, acting->socketId(), "original");
            ASSERT_EQ(own.recv_post, m.send_post);

            uint32_t user_uid = a, send_uid = a, recv_uid = b;
            uint32_t send_post = m.send_post, recv_post = m.recv_post;
            // Each case changes one id: the sender or the recipient becomes x with x's own post
            // number, or one post number is off by one.
            switch (w.wrong) {
                case Wrong::sender:
                    user_uid = send_uid = x;
                    send_post = own.recv_post;
                    break;
                case Wrong::recipient:
                    recv_uid = x;
                    recv_post = own.recv_post;
                    break;
                case Wrong::send_post:
                    send_post = m.send_post + 1;
                    break;
                case Wrong::recv_post:
                    recv_post = m.recv_post + 1;
                    break;
            }
            const HttpAnswer refused =
                tryAct(user_uid, acting->socketId(), 0, m.mid, send_uid, recv_uid, send_post, recv_post,
                       action.status, action.other_side, action.content.empty() ? "" : "not yours");
            // Refused with 400, yet the answer still echoes action 31 and the mid.
            EXPECT_EQ(refused.status, 400) << refused.body;
            EXPECT_EQ(refused.json["code"].asInt(), 400) << refused.body;
            EXPECT_EQ(refused.json["action"].asInt(), 31);
            EXPECT_EQ(refused.json["server_mid"].asUInt64(), m.mid);
            // Read once, without waiting, before the good action is sent.
            EXPECT_EQ(statusOf(m.mid), "2 s-----");
            EXPECT_EQ(contentOf(m.mid), "original");

            // The good action follows, and the devices' first frame must be this one, so the
            // refused request must have framed nothing.
            act(a, acting->socketId(), 0, m.mid, a, b, m.send_post, m.recv_post, action.status,
                action.other_side, action.content);
            for (KernelUser* device : {recipient.get(), other.get()}) {
                const auto f = device->readCommand(kMessageActionCommand);
                ASSERT_TRUE(f) << in().logs();
                const ActionFrame got = readAction(*f);
                EXPECT_EQ(got.user_uid, a);
                EXPECT_EQ(got.send_uid, a);
                EXPECT_EQ(got.recv_uid, b);
                EXPECT_EQ(got.send_post, m.send_post);
                EXPECT_EQ(got.recv_post, m.recv_post);
                EXPECT_EQ(got.content, action.content);
            }
            // x's devices get nothing, and below, x gets no history row.
            EXPECT_TRUE(outsider->neverGets(kMessageActionCommand, kQuiet));
            // Revoke and delete rows have NULL content.
            const std::optional<std::string> text =
                action.content.empty() ? std::nullopt : std::optional<std::string>(action.content);
            EXPECT_EQ(history(0, a, 1), (std::vector<Row>{{0, m.send_post, action.status, text}}));
            EXPECT_EQ(history(0, b, 1), (std::vector<Row>{{0, m.recv_post, action.status, text}}));
            EXPECT_TRUE(history(0, x, 0).empty());
            EXPECT_TRUE(in().waitFor([&] { return statusOf(m.mid) == action.statusRow; })) << statusOf(m.mid);
            // Revoke and delete leave the text as it was; only the edit replaces it.
            EXPECT_EQ(contentOf(m.mid), action.content.empty() ? "original" : action.content);
        }
    }
}

// Actions on one message that come together take effect in the order they came, whichever lookup
// of the message answers first: the devices get the edits and the revoke as they were sent.
TEST_F(DirectAction, ActionsOnOneMessageReachTheDevicesInTheOrderTheyCame) {
    const uint32_t a = fresh(), b = fresh();
    auto acting = user(a), other = user(a), recipient = user(b);
    const Posted m = postDirect(a, b, acting->socketId(), "draft");
    // Eight actions on one message, edits interleaved with revokes, so any reordering would change
    // the sequence each device sees.
    const std::vector<std::pair<uint32_t, std::string>> actions = {
        {kEdited, "one"},  {kEdited, "two"},  {kEdited, "three"}, {kRevoked, ""},
        {kEdited, "four"}, {kEdited, "five"}, {kEdited, "six"},   {kRevoked, ""}};
    // Pipelined on one connection, the requests reach the server in this order and are taken
    // together.
    std::string requests;
    for (const auto& [status, text] : actions) {
        const Json::Value body =
            actionBody(a, acting->socketId(), 0, m.mid, a, b, m.send_post, m.recv_post, status, false, text);
        requests += zt::test::requestText("POST", "/api/v12/kernel/message/action",
                                          {{"Content-Type", "application/json"}}, zt::test::compactJson(body),
                                          /*keepAlive=*/true);
    }
    // A raw connection lets all the requests go out in one send, before any answer is read.
    zt::test::HttpConnection connection(in().httpPort());
    ASSERT_TRUE(connection.connected());
    connection.send(requests);
    // Answers come back on the one connection in request order, and each must be 200.
    for (std::size_t i = 0; i < actions.size(); ++i) {
        HttpAnswer answer;
        ASSERT_TRUE(connection.read(answer)) << i;
        EXPECT_EQ(answer.status, 200) << answer.body;
    }
    for (KernelUser* device : {recipient.get(), other.get()}) {
        std::vector<std::pair<uint32_t, std::string>> seen;
        for (std::size_t i = 0; i < actions.size(); ++i) {
            const auto f = device->readCommand(kMessageActionCommand);
            ASSERT_TRUE(f) << in().logs();
            const ActionFrame got = readAction(*f);
            seen.emplace_back(got.sync_status, got.content);
        }
        // The recipient and the actor's second device must each see exactly the sent sequence of
        // statuses and texts.
        EXPECT_EQ(seen, actions);
    }
}

// 0, 0x02, 0x20 and 0x200 are none of the three action bits, and 0x140 is kRevoked and kDeleted
// together. act expects each one answered 200, yet none writes, frames or changes anything.
TEST_F(DirectAction, OtherStatusesChangeNothing) {
    const uint32_t a = fresh(), b = fresh();
    auto acting = user(a), recipient = user(b);
    const Posted m = postDirect(a, b, acting->socketId(), "still here");
    for (const uint32_t status : {0u, 0x02u, 0x20u, 0x200u, 0x140u})
        act(a, acting->socketId(), 0, m.mid, a, b, m.send_post, m.recv_post, status, true, "changed");
    // other_side true is sent, yet the recipient gets nothing.
    EXPECT_TRUE(recipient->neverGets(kMessageActionCommand, kQuiet));
    EXPECT_TRUE(history(0, a, 0).empty());
    EXPECT_TRUE(history(0, b, 0).empty());
    EXPECT_EQ(statusOf(m.mid), "2 s-----");
    EXPECT_EQ(contentOf(m.mid), "still here");
}

// In a group, revoke and edit reach every member's devices and the actor's other device; the
// history is kept per group (flag_type 1, flag_id gid).
TEST_F(GroupAction, RevokeThenEditReachEveryActiveMember) {
    const uint32_t a = fresh(), b = fresh(), c = fresh();
    const uint32_t gid = in().makeGroup({a, b, c}, {});
    auto acting = user(a), other = user(a), memberB = user(b), memberC = user(c);
    const uint64_t mid = postGroup(gid, a, acting->socketId(), "to all");

    const struct {
        uint32_t status;
        std::string content;
        std::string statusRow;
    } steps[] = {{kRevoked, "", "64 s---v-"}, {kEdited, "edited for all", "192 s--ev-"}};
    std::vector<Row> rows;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.status);
        // The group request carries recv_uid 0, send_post 17 and recv_post 0; the row keeps post
        // 17 and recv_uid 0.
        act(a, acting->socketId(), gid, mid, a, 0, 17, 0, step.status, false, step.content);
        rows.push_back({0, 17, step.status,
                        step.content.empty() ? std::nullopt : std::optional<std::string>(step.content)});
        EXPECT_EQ(history(1, gid, rows.size()), rows);
        // This is the actor's row in the group status table: 64 after the revoke, then 192 = 0x40
        // + 0x80 after the edit, with both times set.
        EXPECT_TRUE(in().waitFor([&] { return groupStatusOf(gid, mid, a) == step.statusRow; }))
            << groupStatusOf(gid, mid, a);
        for (KernelUser* device : {other.get(), memberB.get(), memberC.get()}) {
            const auto f = device->readCommand(kMessageActionCommand);
            ASSERT_TRUE(f) << in().logs();
            const ActionFrame got = readAction(*f);
            EXPECT_EQ(got.user_uid, a);
            EXPECT_EQ(got.group_gid, gid);
            EXPECT_EQ(got.server_mid, mid);
            EXPECT_EQ(got.send_uid, a);
            // A group message has no post numbers: its mid stands in both places.
            EXPECT_EQ(got.send_post, mid);
            EXPECT_EQ(got.recv_post, mid);
            EXPECT_EQ(got.sync_status, step.status);
            EXPECT_TRUE(got.other_side);
            EXPECT_EQ(got.content, step.content);
        }
        EXPECT_TRUE(acting->neverGets(kMessageActionCommand, kQuiet));
    }
    // The group's stored text is not the store's to change; the members replay the history.
    EXPECT_EQ(
        in().db()
            ->execSqlSync("SELECT content FROM zelt_msg_group_" + std::to_string(gid) + " WHERE mid = ?",
                          mid)[0]["content"]
            .as<std::string>(),
        "to all");
}

// A group delete for oneself writes a row naming the actor in recv_uid and is framed only to the
// actor's other device, with other_side false.
TEST_F(GroupAction, OneSidedDeleteReachesOnlyTheActorsOtherDevices) {
    const uint32_t a = fresh(), b = fresh(), c = fresh();
    const uint32_t gid = in().makeGroup({a, b, c}, {});
    auto sender = user(a), acting = user(b), other = user(b), memberC = user(c);
    const uint64_t mid = postGroup(gid, a, sender->socketId(), "hide it from me");

    act(b, acting->socketId(), gid, mid, a, 0, 23, 0, kDeleted, false);
    EXPECT_EQ(history(1, gid, 1), (std::vector<Row>{{b, 23, kDeleted, std::nullopt}}));
    const auto f = other->readCommand(kMessageActionCommand);
    ASSERT_TRUE(f) << in().logs();
    EXPECT_EQ(readAction(*f).user_uid, b);
    EXPECT_FALSE(readAction(*f).other_side);
    // The sender, the third member and the acting device hear nothing within kQuiet.
    for (KernelUser* device : {sender.get(), memberC.get(), acting.get()})
        EXPECT_TRUE(device->neverGets(kMessageActionCommand, kQuiet));

    // Deleted for everybody: a row for all members and a frame to each of them.
    act(b, acting->socketId(), gid, mid, a, 0, 23, 0, kDeleted, true);
    // The second row, for everybody, has recv_uid 0 like the revoke and edit rows.
    EXPECT_EQ(history(1, gid, 2).back(), (Row{0, 23, kDeleted, std::nullopt}));
    // Every member device except the acting one gets a frame marked other_side.
    for (KernelUser* device : {sender.get(), memberC.get(), other.get()}) {
        const auto g = device->readCommand(kMessageActionCommand);
        ASSERT_TRUE(g) << in().logs();
        EXPECT_TRUE(readAction(*g).other_side);
    }
}

}  // namespace
}  // namespace action
