// Records against byte vectors written from the record layouts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame_writer.h"
#include "protocol/ptl_imp_broadcast_state.h"
#include "protocol/ptl_imp_data_server.h"
#include "protocol/ptl_imp_heartbeat.h"
#include "protocol/ptl_imp_load_group_member_ret.h"
#include "protocol/ptl_imp_login_fast.h"
#include "protocol/ptl_imp_market_request.h"
#include "protocol/ptl_imp_presence_ack.h"
#include "protocol/ptl_imp_presence_term.h"
#include "protocol/ptl_imp_sync_user.h"
#include "protocol/ptl_imp_test.h"

using zt::test::FrameWriter;

namespace {

// Copies the span into a vector so gtest can compare it with the expected bytes by value and print
// both on a mismatch.
std::vector<uint8_t> as_vector(std::span<const uint8_t> s) {
    return {s.begin(), s.end()};
}

// Each test packs a record and compares the whole frame with a hand-written vector, then unpacks
// that same vector. This holds the writer and the reader each to the layout, rather than only to
// each other.
TEST(Vectors, Heartbeat) {
    const std::vector<uint8_t> expect{0x14, 0x00, 0x1C, 0x1D, 0x1E, 0x1F, 0xD5, 0xB1, 0x34, 0x01,
                                      0xC8, 0x00, 0x04, 0x03, 0x02, 0x01, 0x1F, 0x1E, 0x1D, 0x1C};
    Tptl_imp_heartbeat_pack p(ptl_cmd::heartbeat, 64);
    p.uid = 0x01020304;
    // Both pack() and Done() run before GetFrame() is read, and in this test each must also return
    // true.
    EXPECT_TRUE(p.pack());
    EXPECT_TRUE(p.Done());
    EXPECT_EQ(as_vector(p.GetFrame()), expect);

    Tptl_imp_heartbeat_unpack u(expect.data(), static_cast<int>(expect.size()));
    EXPECT_TRUE(u.unpack());
    EXPECT_EQ(u.GetCommand(), 20230613u);
    // version is never set on the pack, so 200 is the value the heartbeat pack writes by itself.
    EXPECT_EQ(u.version, 200);
    EXPECT_EQ(u.uid, 0x01020304u);
}

TEST(Vectors, ServerLogInIs75Bytes) {
    // The key is 32 characters; with the NUL pushed after it, it takes the 33 bytes the layout
    // comment counts: 10 + 28 + 33 + 4 = 75.
    const std::string key = "0123456789abcdef0123456789ABCDEF";
    // 10-byte head, 28 bytes of fixed fields, 33 bytes of key, 4-byte trailer.
    std::vector<uint8_t> expect{75,   0,    0x1C, 0x1D, 0x1E, 0x1F, 0xCB, 0xB1,
                                0x34, 0x01, 0xCB, 0x00,                       // version 203
                                0,    0,    0,    0,                          // login_value
                                101,  0,                                      // kind, carried
                                0x39, 0x30, 0,    0,                          // uid 12345 (process id)
                                0,                                            // state
                                0,    0,    0,    0,    0,    0,    0,    0,  // carried u64
                                0,    0,    0,                                // carried u8, u16
                                0,    0,    0,    0};                         // socket_id
    // The key's bytes follow the fixed fields directly, followed by one zero byte and then the
    // trailer.
    expect.insert(expect.end(), key.begin(), key.end());
    expect.push_back(0);
    for (const uint8_t b : {0x1F, 0x1E, 0x1D, 0x1C}) expect.push_back(b);
    ASSERT_EQ(expect.size(), 75u);

    Tptl_imp_login_fast_pack p(ptl_cmd::login_fast, 1024);
    // Only kind, uid and key are set. Every other field in the expected bytes is zero, apart from
    // the version the pack supplies itself.
    p.kind = Tptl_imp_login_fast::kind_server;
    p.uid = 12345;
    ptl_set_text(p.key, key);
    EXPECT_TRUE(p.pack());
    p.Done();
    // GetPosition() after Done() equals the full frame length, trailer included.
    EXPECT_EQ(p.GetPosition(), 75);
    EXPECT_EQ(as_vector(p.GetFrame()), expect);

    Tptl_imp_login_fast_unpack u(expect.data(), static_cast<int>(expect.size()));
    EXPECT_TRUE(u.unpack());
    EXPECT_EQ(u.version, 203);
    // kind_server is read back as 101, the value the expected bytes carry.
    EXPECT_EQ(u.kind, 101);
    EXPECT_EQ(u.uid, 12345u);
    EXPECT_EQ(std::string(u.key), key);
}

TEST(Vectors, BroadcastOfOneChange) {
    // list_length covers the count and the entries: 2 bytes of count plus 5 per entry (a 4-byte
    // uid and a 1-byte state), which gives 7 for one change.
    const std::vector<uint8_t> expect{0x19, 0x00, 0x1C, 0x1D, 0x1E, 0x1F,
                                      0xD2, 0xB1, 0x34, 0x01, 0xC8, 0x00,  // version
                                      0x07, 0x00,                          // list_length 2 + 5
                                      0x01, 0x00,                          // count
                                      0x2A, 0x00, 0x00, 0x00,              // uid 42
                                      0x03,                                // state
                                      0x1F, 0x1E, 0x1D, 0x1C};
    Tptl_imp_broadcast_state_pack p(ptl_cmd::broadcast_state, 128);
    const Tptl_state_entry change{42, 3};
    // pack_states writes the list and completes the frame itself, so no pack() or Done() call
    // comes before GetFrame() here.
    EXPECT_TRUE(p.pack_states({&change, 1}));
    EXPECT_EQ(as_vector(p.GetFrame()), expect);

    Tptl_imp_broadcast_state_unpack u(expect.data(), static_cast<int>(expect.size()));
    EXPECT_TRUE(u.unpack());
    EXPECT_EQ(u.list_length, 7);
    // The entries are read by unpack_states, after unpack() has read list_length.
    const auto states = u.unpack_states();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0], change);
}

TEST(Vectors, KernelTestAnswer) {
    const std::vector<uint8_t> expect{0x19, 0x00, 0x1C, 0x1D, 0x1E, 0x1F, 0xCA, 0xB1, 0x34,
                                      0x01, 0xC9, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                                      0x00, 0x00, 0x00, 0x1F, 0x1E, 0x1D, 0x1C};
    Tptl_imp_test_pack p(ptl_cmd::test, 128);
    // reply is the only field set. The version read back is 201, not the 200 of the other records,
    // and kind stays 0.
    p.reply = 1;
    EXPECT_TRUE(p.pack());
    p.Done();
    EXPECT_EQ(as_vector(p.GetFrame()), expect);

    Tptl_imp_test_unpack u(expect.data(), static_cast<int>(expect.size()));
    EXPECT_TRUE(u.unpack());
    EXPECT_EQ(u.version, 201);
    EXPECT_EQ(u.reply, 1);
    EXPECT_EQ(u.kind, 0);
}

TEST(Vectors, EmptyDataServerIs75Bytes) {
    // The fixed fields take 2 + 6×4 + 3×8 + 2×4 + 1 = 59 bytes, and the two empty strings add one
    // NUL each, for 61. With the 10-byte head and the 4-byte trailer, that gives the 75 asserted
    // below.
    std::vector<uint8_t> expect = FrameWriter()
                                      .u16(200)
                                      .u32(7)    // client_mid
                                      .u32(0)    // not set
                                      .u32(3)    // socket_id
                                      .u32(0)    // group_gid
                                      .u32(100)  // send_uid
                                      .u32(200)  // recv_uid
                                      .u64(0x7fffffffffffffffULL)
                                      .u64(0x0102030405060708ULL)
                                      .u64(1700000000)
                                      .u32(11)
                                      .u32(12)
                                      .u8(6)  // data_action
                                      .str("")
                                      .str("")
                                      .frame(20230605);
    ASSERT_EQ(expect.size(), 75u);

    // Fields left unset, namely the one between client_mid and socket_id and group_gid, pack as
    // zero, matching the zeros in the expected body.
    Tptl_imp_data_server_pack p(ptl_cmd::data_server, 16384);
    p.client_mid = 7;
    p.socket_id = 3;
    p.send_uid = 100;
    p.recv_uid = 200;
    p.ref_mid = 0x7fffffffffffffffULL;
    p.server_mid = 0x0102030405060708ULL;
    p.send_time = 1700000000;
    p.send_post = 11;
    p.recv_post = 12;
    p.data_action = 6;
    EXPECT_TRUE(p.pack());
    p.Done();
    EXPECT_EQ(as_vector(p.GetFrame()), expect);

    Tptl_imp_data_server_unpack u(expect.data(), static_cast<int>(expect.size()));
    EXPECT_TRUE(u.unpack());
    EXPECT_EQ(u.server_mid, 0x0102030405060708ULL);
    EXPECT_EQ(u.ref_mid, 0x7fffffffffffffffULL);
    EXPECT_EQ(u.recv_post, 12u);
    EXPECT_EQ(u.data_action, 6);
    // An empty content unpacks as an empty C string.
    EXPECT_STREQ(u.content, "");
}

TEST(Vectors, NoticeTailsSitRightAfterTheRecord) {
    // New-user notice with empty record strings: NULs at body offsets 19 and 20, then the tail.
    const std::vector<uint8_t> expect = FrameWriter()
                                            .u16(200)
                                            .u32(55)
                                            .u32(0)
                                            .u32(0)
                                            .u8(0)
                                            .u16(0)
                                            .u8(4)  // mode
                                            .u8(0)
                                            .str("")
                                            .str("")
                                            .u16(9)   // order
                                            .u32(77)  // did
                                            .str("\xE5\xBC\xA0\xE4\xB8\x89")
                                            .str("Zhang")
                                            .frame(20230606);
    Tptl_imp_sync_user_pack p(ptl_cmd::sync_user, 1024);
    p.uid = 55;
    p.mode = 4;
    // pack_user_notice takes the names as wide strings, and the frame holds them as the narrow
    // byte strings of the expected vector. uid and mode are packed in the same call, with no
    // separate pack().
    EXPECT_TRUE(p.pack_user_notice(9, 77, std::wstring(L"\u5F20\u4E09"), std::wstring(L"Zhang")));
    EXPECT_EQ(as_vector(p.GetFrame()), expect);
    // 19 is the size of the fixed fields before the strings, 2 + 4 + 4 + 4 + 1 + 2 + 1 + 1; the 10
    // skips the head.
    EXPECT_EQ(expect[10 + 19], 0);
    EXPECT_EQ(expect[10 + 20], 0);
    // The tail's u16 order, 9, starts at body offset 21, right after the second NUL, with its low
    // byte first.
    EXPECT_EQ(expect[10 + 21], 9);

    Tptl_imp_sync_user_unpack u(expect.data(), static_cast<int>(expect.size()));
    EXPECT_TRUE(u.unpack());
    Tptl_user_notice notice;
    // unpack_user_notice reads the tail after unpack() has read the record.
    EXPECT_TRUE(u.unpack_user_notice(notice));
    EXPECT_EQ(notice.order, 9);
    EXPECT_EQ(notice.did, 77u);
    EXPECT_EQ(notice.name, "\xE5\xBC\xA0\xE4\xB8\x89");
    EXPECT_EQ(notice.show, "Zhang");

    // Department notice: did, pid, name, order after the record.
    const std::vector<uint8_t> dept = FrameWriter()
                                          .u16(200)
                                          .u32(0)
                                          .u32(0)
                                          .u32(0)
                                          .u8(0)
                                          .u16(0)
                                          .u8(1)
                                          .u8(0)
                                          .str("")
                                          .str("")
                                          .u32(5)
                                          .u32(1)
                                          .str("Sales")
                                          .u16(3)
                                          .frame(20230608);
    // The same pack class builds the department notice under dept_notify. Only mode is set, so uid
    // and the rest of the record are zero.
    Tptl_imp_sync_user_pack d(ptl_cmd::dept_notify, 1024);
    d.mode = 1;
    EXPECT_TRUE(d.pack_dept_notice(5, 1, std::string_view("Sales"), 3));
    EXPECT_EQ(as_vector(d.GetFrame()), dept);
    Tptl_imp_sync_user_unpack du(dept.data(), static_cast<int>(dept.size()));
    du.unpack();
    Tptl_dept_notice dn;
    EXPECT_TRUE(du.unpack_dept_notice(dn));
    EXPECT_EQ(dn.did, 5u);
    EXPECT_EQ(dn.pid, 1u);
    EXPECT_EQ(dn.name, "Sales");
    EXPECT_EQ(dn.order, 3);
}

// The enclosed frame carries one u16 body, so it is 2 bytes plus 14 of head and trailer, 16 in
// all. It is written after its own u16 length.
TEST(Vectors, MemberAnswerCarriesTheBlockAsWritten) {
    // Two members, no mute list: block 02 00, two u32, 00 00 (m = 12).
    const std::vector<uint8_t> enclosed = FrameWriter().u16(200).frame(20230605);
    const std::vector<uint8_t> block = FrameWriter{}.u16(2).u32(10).u32(11).u16(0).bytes;
    ASSERT_EQ(block.size(), 12u);
    const std::vector<uint8_t> expect = FrameWriter()
                                            .u16(200)
                                            .u32(900)
                                            .u32(100)
                                            .u32(4)
                                            .u8(1)
                                            .u16(static_cast<uint16_t>(enclosed.size()))
                                            .raw(enclosed)
                                            .u16(12)
                                            .raw(block)
                                            .frame(30230605);
    Tptl_imp_load_group_member_ret_pack p(ptl_cmd::load_group_member_ret, 16384);
    p.group_gid = 900;
    p.send_uid = 100;
    p.socket_id = 4;
    p.deliver = true;
    const std::vector<uint32_t> members{10, 11};
    // pack_members writes the enclosed frame's length and bytes, then the block's length and the
    // block, and completes the frame. The empty list here stands for the mute list.
    EXPECT_TRUE(p.pack_members(enclosed, members, {}));
    EXPECT_EQ(as_vector(p.GetFrame()), expect);
    // ptl_member_block yields exactly the block bytes that pack_members embeds, so the block can
    // be built on its own.
    EXPECT_EQ(ptl_member_block(members, {}), block);

    Tptl_imp_load_group_member_ret_unpack u(expect.data(), static_cast<int>(expect.size()));
    EXPECT_TRUE(u.unpack());
    EXPECT_TRUE(u.deliver);
    std::span<const uint8_t> got;
    std::vector<uint32_t> m, muted;
    // unpack_members returns the enclosed frame unchanged and splits the block back into the
    // members and an empty mute list.
    EXPECT_TRUE(u.unpack_members(got, m, muted));
    EXPECT_EQ(as_vector(got), enclosed);
    EXPECT_EQ(m, members);
    EXPECT_TRUE(muted.empty());
}

TEST(Vectors, MarketRequestMessageFollowsAnEmptyName) {
    const std::vector<uint8_t> f =
        FrameWriter().u16(200).u32(0).u32(31).u32(32).u32(33).str("").str("hello").frame(20230611);
    // The request name is left unset but still takes one NUL byte before the message.
    Tptl_imp_market_request_pack p(ptl_cmd::market_request, 1024);
    p.event_id = 31;
    p.answer_uid = 32;
    p.uid = 33;
    ptl_set_text(p.request_message, "hello");
    EXPECT_TRUE(p.pack());
    p.Done();
    EXPECT_EQ(as_vector(p.GetFrame()), f);
    // The body starts with 2 + 4×4 = 18 bytes of fixed fields and then the empty name's NUL at
    // offset 18, so the message starts at body offset 19.
    EXPECT_EQ(f[10 + 19], 'h');
}

TEST(Vectors, PresenceTerm) {
    const std::vector<uint8_t> expect{0x14, 0x00, 0x1C, 0x1D, 0x1E, 0x1F,
                                      0x51, 0x48, 0xCD, 0x01, 0xC8, 0x00,  // version 200
                                      0x04, 0x03, 0x02, 0x01,              // term
                                      0x1F, 0x1E, 0x1D, 0x1C};
    // This frame has the same shape as the heartbeat: 12 bytes of head and version, one u32 and
    // the trailer, 20 in all.
    Tptl_imp_presence_term_pack p(ptl_cmd::presence_term, 64);
    p.term = 0x01020304;
    EXPECT_TRUE(p.pack());
    EXPECT_TRUE(p.Done());
    EXPECT_EQ(as_vector(p.GetFrame()), expect);

    Tptl_imp_presence_term_unpack u(expect.data(), static_cast<int>(expect.size()));
    EXPECT_TRUE(u.unpack());
    EXPECT_EQ(u.GetCommand(), 30230609u);
    EXPECT_EQ(u.version, 200);
    EXPECT_EQ(u.term, 0x01020304u);
}

TEST(Vectors, PresenceAckOfTwoNotices) {
    const std::vector<uint8_t> expect{0x22, 0x00, 0x1C, 0x1D, 0x1E, 0x1F,
                                      0x52, 0x48, 0xCD, 0x01, 0xC8, 0x00,  // version 200
                                      0xEF, 0xBE, 0xAD, 0xDE,              // term
                                      0x07, 0x00, 0x00, 0x00,              // first_seq
                                      0x02, 0x00,                          // count
                                      0x2A, 0x00, 0x00, 0x00,              // uid 42
                                      0x00, 0x01, 0x00, 0x00,              // uid 256
                                      0x1F, 0x1E, 0x1D, 0x1C};
    // 0x22 is 34: 12 bytes of head and version, 4 of term, 4 of first_seq, 2 of count, 2×4 of uids
    // and 4 of trailer.
    ASSERT_EQ(expect.size(), 0x22u);
    Tptl_imp_presence_ack_pack p(ptl_cmd::presence_ack, 8192);
    p.term = 0xDEADBEEF;
    p.first_seq = 7;
    const std::vector<uint32_t> uids{42, 256};
    // pack_uids fills count from the list and completes the frame; term and first_seq come from
    // the fields set before the call.
    EXPECT_TRUE(p.pack_uids(uids));
    EXPECT_EQ(as_vector(p.GetFrame()), expect);

    Tptl_imp_presence_ack_unpack u(expect.data(), static_cast<int>(expect.size()));
    EXPECT_TRUE(u.unpack());
    EXPECT_EQ(u.GetCommand(), 30230610u);
    EXPECT_EQ(u.term, 0xDEADBEEFu);
    EXPECT_EQ(u.first_seq, 7u);
    EXPECT_EQ(u.count, 2);
    EXPECT_EQ(u.unpack_uids(), uids);

    // A count beyond what the frame carries yields only the uids that are there.
    std::vector<uint8_t> short_one = expect;
    // Index 20 is the low byte of count, after 12 bytes of head and version and the term and
    // first_seq at 12 to 19. The count becomes 5 while only two uids follow.
    short_one[20] = 5;
    Tptl_imp_presence_ack_unpack s(short_one.data(), static_cast<int>(short_one.size()));
    EXPECT_TRUE(s.unpack());
    // unpack() still succeeds, and unpack_uids returns just the two uids present, not reading the
    // trailer as uids.
    EXPECT_EQ(s.unpack_uids(), uids);
}

}  // namespace
