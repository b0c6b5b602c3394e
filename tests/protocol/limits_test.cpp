// Writers at and past their size limits still emit whole frames that read back field by field;
// readers stay within their destinations and the bytes of the frame.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "frame_writer.h"
#include "protocol/ptl_protocol.h"

using zt::test::FrameWriter;

namespace {

// Builds whole 3-byte characters only, stopping before one would pass the byte count, so
// chinese(8139) gives 2713 characters, exactly 8139 bytes.
std::string chinese(std::size_t bytes) {
    std::string s;
    while (s.size() + 3 <= bytes) s += "\xE4\xB8\xAD";
    return s;
}

// Uids start at 1, so a uid of 0 in a read-back list shows up as a mismatch.
std::vector<uint32_t> uid_list(std::size_t n) {
    std::vector<uint32_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint32_t>(i + 1);
    return v;
}

// One writer boundary: build with parameter n; expect whether everything fitted and how much of
// the text or list the frame carries.
struct Boundary {
    const char* what;
    std::size_t n;
    bool fits;
    std::size_t carried;
    // Builds the frame and reports what it carried (bytes of text or entries) after reading it back.
    std::function<std::size_t(std::size_t n, bool& full, std::vector<uint8_t>& frame)> run;
};

template <class Pack>
std::vector<uint8_t> frame_of(Pack& p) {
    const auto f = p.GetFrame();
    return {f.begin(), f.end()};
}

// The content field is filled with n bytes through ptl_set_text, which may itself cut them to the
// field's size; the reported count is what the reader gets back.
std::size_t message_action(std::size_t n, bool& full, std::vector<uint8_t>& frame) {
    Tptl_imp_message_action_pack p(ptl_cmd::message_action, 8192);
    p.sync_status = 0x80;
    ptl_set_text(p.content, std::string(n, 'x'));
    full = p.pack();
    p.Done();
    frame = frame_of(p);
    Tptl_imp_message_action_unpack u(frame.data(), static_cast<int>(frame.size()));
    EXPECT_TRUE(u.unpack());
    EXPECT_EQ(u.sync_status, 0x80u);
    return std::string(u.content).size();
}

std::size_t message_action_chinese(std::size_t n, bool& full, std::vector<uint8_t>& frame) {
    Tptl_imp_message_action_pack p(ptl_cmd::message_action, 8192);
    // The read-back text must be a prefix of the written one and a multiple of 3 bytes, so any cut
    // lands between characters.
    const std::string text = chinese(n);
    ptl_set_text(p.content, text);
    full = p.pack();
    p.Done();
    frame = frame_of(p);
    Tptl_imp_message_action_unpack u(frame.data(), static_cast<int>(frame.size()));
    u.unpack();
    const std::string got(u.content);
    EXPECT_EQ(got, text.substr(0, got.size())) << "cut inside a character";
    EXPECT_EQ(got.size() % 3, 0u);
    return got.size();
}

// The client record is filled from a server record by copy_from, so the test also covers a long
// server text passing into the smaller client frame.
std::size_t data_client(std::size_t n, bool& full, std::vector<uint8_t>& frame) {
    Tptl_imp_data_server server;
    ptl_set_text(server.content, std::string(n, 'c'));
    server.recv_post = 99;
    Tptl_imp_data_client_pack p(ptl_cmd::data_client, 8192);
    p.copy_from(server);
    full = p.pack();
    p.Done();
    frame = frame_of(p);
    Tptl_imp_data_client_unpack u(frame.data(), static_cast<int>(frame.size()));
    EXPECT_TRUE(u.unpack());
    EXPECT_EQ(u.recv_post, 99u);
    return std::string(u.content).size();
}

// full only counts as true when the pack and both text fields took the whole input; content is cut
// by its field to 8191 bytes, pushtext to 2047.
std::size_t data_server_both(std::size_t n, bool& full, std::vector<uint8_t>& frame) {
    // Field-size cuts: pushtext of n bytes and content of 3n bytes into a 16384 writer.
    Tptl_imp_data_server_pack p(ptl_cmd::data_server, 16384);
    const bool push_whole = ptl_set_text(p.pushtext, std::string(n, 'p'));
    const bool content_whole = ptl_set_text(p.content, std::string(3 * n, 'c'));
    full = p.pack() && push_whole && content_whole;
    p.Done();
    frame = frame_of(p);
    Tptl_imp_data_server_unpack u(frame.data(), static_cast<int>(frame.size()));
    u.unpack();
    EXPECT_EQ(std::string(u.content).size(), std::min<std::size_t>(3 * n, 8191));
    return std::string(u.pushtext).size();
}

std::size_t friend_init(std::size_t n, bool& full, std::vector<uint8_t>& frame) {
    Tptl_imp_friend_init_pack p(ptl_cmd::friend_init, 8192);
    p.uid = 5;
    const auto uids = uid_list(n);
    // The list counts as full only if every uid was packed; the read-back count must equal the
    // entries read and match the front of the input.
    full = p.pack_uids(uids);
    frame = frame_of(p);
    Tptl_imp_friend_init_unpack u(frame.data(), static_cast<int>(frame.size()));
    u.unpack();
    const auto got = u.unpack_uids();
    EXPECT_EQ(got.size(), u.count);
    EXPECT_FALSE(u.Missed());
    EXPECT_EQ(got, std::vector<uint32_t>(uids.begin(), uids.begin() + got.size()));
    return got.size();
}

std::size_t friend_update(std::size_t n, bool& full, std::vector<uint8_t>& frame, std::size_t text) {
    Tptl_imp_friend_update_pack p(ptl_cmd::friend_update, 8192);
    ptl_set_text(p.text, std::string(text, 't'));
    full = p.pack_uids(uid_list(n));
    frame = frame_of(p);
    Tptl_imp_friend_update_unpack u(frame.data(), static_cast<int>(frame.size()));
    u.unpack();
    EXPECT_EQ(std::string(u.text).size(), text);
    const auto got = u.unpack_uids();
    EXPECT_EQ(got.size(), u.count);
    EXPECT_FALSE(u.Missed());
    return got.size();
}

// Each state entry takes 5 bytes, so the list length field is 2 bytes of count plus 5 per entry.
std::size_t broadcast(std::size_t n, bool& full, std::vector<uint8_t>& frame) {
    Tptl_imp_broadcast_state_pack p(ptl_cmd::broadcast_state, 8192);
    std::vector<Tptl_state_entry> states(n, Tptl_state_entry{7, 1});
    full = p.pack_states(states);
    frame = frame_of(p);
    Tptl_imp_broadcast_state_unpack u(frame.data(), static_cast<int>(frame.size()));
    u.unpack();
    const auto got = u.unpack_states();
    EXPECT_EQ(u.list_length, 2 + 5 * got.size());
    EXPECT_FALSE(u.Missed());
    return got.size();
}

// Shared by the records that enclose a raw frame: the enclosed bytes either all come back or none
// do, and send_uid must survive either way.
template <class Pack, class Unpack>
std::size_t enclosing(std::size_t n, bool& full, std::vector<uint8_t>& frame, uint32_t command) {
    Pack p(command, 8192);
    p.send_uid = 3;
    const std::vector<uint8_t> inner(n, 0xAB);
    full = p.pack_frame(inner);
    frame = frame_of(p);
    Unpack u(frame.data(), static_cast<int>(frame.size()));
    EXPECT_TRUE(u.unpack());
    EXPECT_EQ(u.send_uid, 3u);
    return u.unpack_frame().size();
}

std::size_t user_notice(std::size_t n, bool& full, std::vector<uint8_t>& frame) {
    Tptl_imp_sync_user_pack p(ptl_cmd::sync_user, 1024);
    p.uid = 8;
    p.mode = 4;
    // The n bytes are split between name and show, the extra byte going to show when n is odd.
    const std::string name(n / 2, 'n'), show(n - n / 2, 's');
    full = p.pack_user_notice(3, 4, name, show);
    frame = frame_of(p);
    Tptl_imp_sync_user_unpack u(frame.data(), static_cast<int>(frame.size()));
    u.unpack();
    Tptl_user_notice notice;
    EXPECT_TRUE(u.unpack_user_notice(notice));
    EXPECT_EQ(notice.did, 4u);
    EXPECT_EQ(notice.name, name.substr(0, notice.name.size()));
    return notice.name.size() + notice.show.size();
}

// The value after the name must still read as 0x4242 however long the name is, since the name is
// cut to leave room for it.
std::size_t dept_notice(std::size_t n, bool& full, std::vector<uint8_t>& frame) {
    Tptl_imp_sync_user_pack p(ptl_cmd::dept_notify, 1024);
    full = p.pack_dept_notice(1, 2, std::string(n, 'd'), 0x4242);
    frame = frame_of(p);
    Tptl_imp_sync_user_unpack u(frame.data(), static_cast<int>(frame.size()));
    u.unpack();
    Tptl_dept_notice notice;
    EXPECT_TRUE(u.unpack_dept_notice(notice));
    EXPECT_EQ(notice.order, 0x4242) << "the field after the name still fits";
    return notice.name.size();
}

TEST(WriterLimits, ExactFitAndOneOver) {
    const auto update_empty = [](std::size_t n, bool& f, std::vector<uint8_t>& v) {
        return friend_update(n, f, v, 0);
    };
    const auto update_text = [](std::size_t n, bool& f, std::vector<uint8_t>& v) {
        return friend_update(n, f, v, 255);
    };
    const auto bridge = [](std::size_t n, bool& f, std::vector<uint8_t>& v) {
        return enclosing<Tptl_imp_data_bridge_pack, Tptl_imp_data_bridge_unpack>(n, f, v,
                                                                                 ptl_cmd::data_bridge);
    };
    const auto member_request = [](std::size_t n, bool& f, std::vector<uint8_t>& v) {
        return enclosing<Tptl_imp_load_group_member_pack, Tptl_imp_load_group_member_unpack>(
            n, f, v, ptl_cmd::load_group_member);
    };
    // Text and list limits follow from an 8192 writer less 14 bytes of head and trailer and the
    // record's least body: message_action has 39 fixed bytes and a NUL, leaving 8192 - 14 - 40 =
    // 8138; a 8139-byte Chinese text is cut to 8136 to end on a whole character. friend_init
    // leaves 8160 bytes for 4-byte uids, 2040 of them; friend_update with a 255-byte text leaves
    // 7908, 1977 uids; broadcast leaves 8174 for 5-byte entries, 1634 of them.
    const Boundary cases[] = {
        {"message_action content exact", 8138, true, 8138, message_action},
        {"message_action content one over", 8139, false, 8138, message_action},
        {"message_action content empty", 0, true, 0, message_action},
        {"message_action Chinese cut at a boundary", 8139, false, 8136, message_action_chinese},
        {"data_client content exact", 8127, true, 8127, data_client},
        {"data_client content one over", 8128, false, 8127, data_client},
        {"data_client content of a full data_server", 8191, false, 8127, data_client},
        {"data_server pushtext at its field size", 2047, true, 2047, data_server_both},
        {"data_server pushtext of 3000", 3000, false, 2047, data_server_both},
        {"friend_init exact", 2040, true, 2040, friend_init},
        {"friend_init one over", 2041, false, 2040, friend_init},
        {"friend_init none", 0, true, 0, friend_init},
        {"friend_update exact", 2040, true, 2040, update_empty},
        {"friend_update one over", 2041, false, 2040, update_empty},
        {"friend_update with a 255-byte text", 1978, false, 1977, update_text},
        {"broadcast exact", 1634, true, 1634, broadcast},
        {"broadcast one over", 1635, false, 1634, broadcast},
        {"data_bridge exact", 8154, true, 8154, bridge},
        {"data_bridge one over: left out whole", 8155, false, 0, bridge},
        {"load_group_member exact", 8161, true, 8161, member_request},
        {"load_group_member one over", 8162, false, 0, member_request},
        {"user notice exact", 981, true, 981, user_notice},
        {"user notice one over", 982, false, 981, user_notice},
        {"dept notice exact", 978, true, 978, dept_notice},
        {"dept notice one over", 979, false, 978, dept_notice},
    };
    for (const auto& c : cases) {
        bool full = false;
        std::vector<uint8_t> frame;
        const std::size_t carried = c.run(c.n, full, frame);
        // However much was cut, each output must still be exactly one whole frame.
        EXPECT_TRUE(ptl_is_frame(frame.data(), frame.size())) << c.what;
        EXPECT_EQ(full, c.fits) << c.what;
        EXPECT_EQ(carried, c.carried) << c.what;
    }
}

// Packs a record with empty texts into a writer of head, least body and trailer, plus extra bytes
// (negative: fewer); returns whether the fields fitted and the frame length.
using Packer = std::function<std::pair<bool, int>(std::size_t least, int extra)>;
template <class Pack>
Packer packer(uint32_t command) {
    return [command](std::size_t least, int extra) {
        // The writer's capacity is head + least body + trailer, shifted by extra bytes.
        Pack p(command, static_cast<int>(10 + least + 4) + extra);
        const bool full = p.pack();
        p.Done();
        return std::make_pair(full, static_cast<int>(p.GetPosition()));
    };
}

// The least body of each record, from its layout: the fixed fields and one NUL a text. The record
// fits a writer of exactly that size whole; one byte less and none of its fields is written.
TEST(WriterLimits, EachRecordNeedsItsFixedFieldsAndANulPerText) {
    const struct {
        const char* what;
        std::size_t least;
        Packer run;
    } cases[] = {
        {"login_fast", 28 + 1, packer<Tptl_imp_login_fast_pack>(ptl_cmd::login_fast)},
        {"heartbeat", 6, packer<Tptl_imp_heartbeat_pack>(ptl_cmd::heartbeat)},
        {"offline", 7, packer<Tptl_imp_offline_pack>(ptl_cmd::offline)},
        {"test", 11, packer<Tptl_imp_test_pack>(ptl_cmd::test)},
        {"sync_user", 19 + 2, packer<Tptl_imp_sync_user_pack>(ptl_cmd::sync_user)},
        {"broadcast_state", 4, packer<Tptl_imp_broadcast_state_pack>(ptl_cmd::broadcast_state)},
        {"friend_load", 15, packer<Tptl_imp_friend_load_pack>(ptl_cmd::friend_load)},
        {"friend_init", 18, packer<Tptl_imp_friend_init_pack>(ptl_cmd::friend_init)},
        {"friend_update", 12 + 1 + 2, packer<Tptl_imp_friend_update_pack>(ptl_cmd::friend_update)},
        {"market_request", 18 + 2, packer<Tptl_imp_market_request_pack>(ptl_cmd::market_request)},
        {"market_response", 16 + 1, packer<Tptl_imp_market_response_pack>(ptl_cmd::market_response)},
        {"data_server", 59 + 2, packer<Tptl_imp_data_server_pack>(ptl_cmd::data_server)},
        {"data_client", 50 + 1, packer<Tptl_imp_data_client_pack>(ptl_cmd::data_client)},
        {"data_offline", 19 + 1, packer<Tptl_imp_data_offline_pack>(ptl_cmd::data_offline)},
        {"message_action", 39 + 1, packer<Tptl_imp_message_action_pack>(ptl_cmd::message_action)},
        {"data_bridge", 22, packer<Tptl_imp_data_bridge_pack>(ptl_cmd::data_bridge)},
        {"message_status_report", 18,
         packer<Tptl_imp_message_status_report_pack>(ptl_cmd::message_status_report)},
        {"sync_group", 22 + 1 + 1, packer<Tptl_imp_sync_group_pack>(ptl_cmd::sync_group)},
        {"load_group_member", 15, packer<Tptl_imp_load_group_member_pack>(ptl_cmd::load_group_member)},
        {"load_group_member_ret", 15,
         packer<Tptl_imp_load_group_member_ret_pack>(ptl_cmd::load_group_member_ret)},
    };
    for (const auto& c : cases) {
        const int whole = static_cast<int>(10 + c.least + 4);
        EXPECT_EQ(c.run(c.least, 0), std::make_pair(true, whole)) << c.what;
        // One byte short, none of the fields is written, yet Done still fits the trailer, giving
        // an empty-body frame of 14 bytes.
        EXPECT_EQ(c.run(c.least, -1), std::make_pair(false, 14)) << c.what;
    }
}

TEST(WriterLimits, MemberAnswerShrinksTheBlockToFit) {
    // A full enclosed frame and a full member block do not both fit 16384 bytes.
    const std::vector<uint8_t> inner(8192, 0x11);
    Tptl_imp_load_group_member_ret_pack p(ptl_cmd::load_group_member_ret, 16384);
    p.group_gid = 5;
    // 3000 members and 70 muted do not fit beside the 8192-byte enclosed frame, so the member
    // block is shrunk and Shortened is set, but the frame stays whole.
    EXPECT_FALSE(p.pack_members(inner, uid_list(3000), uid_list(70)));
    EXPECT_TRUE(p.Shortened());
    const auto f = p.GetFrame();
    ASSERT_TRUE(ptl_is_frame(f));
    Tptl_imp_load_group_member_ret_unpack u(f.data(), static_cast<int>(f.size()));
    EXPECT_TRUE(u.unpack());
    std::span<const uint8_t> enclosed;
    std::vector<uint32_t> members, muted;
    EXPECT_TRUE(u.unpack_members(enclosed, members, muted));
    EXPECT_EQ(enclosed.size(), 8192u);
    // 16384 - 10 - 15 - 2 - 8192 - 2 - 4 = 8159 bytes of room: two counts and 2038 uids (8156).
    EXPECT_EQ(members.size() + muted.size(), 2038u);
    EXPECT_EQ(members.size(), 2038u);
    // The frame is 3 bytes short of the capacity: 8159 bytes of room minus the 8156 used.
    EXPECT_EQ(f.size(), 16381u);

    bool cut = false;
    // The block size is 2 + 2 + 4 * 3071 = 12288, exactly the limit, so all members fit and every
    // muted entry is left out, which sets cut.
    const auto block = ptl_member_block(uid_list(3071), uid_list(5), 12288, &cut);
    EXPECT_TRUE(cut);
    EXPECT_EQ(block.size(), 12288u);
    std::vector<uint32_t> m, x;
    EXPECT_TRUE(ptl_read_member_block(block, m, x));
    EXPECT_EQ(m.size(), 3071u);
    EXPECT_TRUE(x.empty());
}

TEST(WriterLimits, TooSmallABufferGivesAnEmptyBodyOrNoFrame) {
    // At capacity 15 the heartbeat's 6 fixed bytes do not fit but the trailer does, so Done gives
    // an empty-body frame of 14.
    Tptl_imp_heartbeat_pack fits_head(ptl_cmd::heartbeat, 15);
    fits_head.uid = 1;
    EXPECT_FALSE(fits_head.pack());
    EXPECT_TRUE(fits_head.Done());
    EXPECT_TRUE(ptl_is_frame(fits_head.GetFrame()));
    EXPECT_EQ(fits_head.GetPosition(), 14);

    // At 13 even the trailer does not fit, so Done fails and there is no valid frame.
    Tptl_imp_heartbeat_pack none(ptl_cmd::heartbeat, 13);
    EXPECT_FALSE(none.pack());
    EXPECT_FALSE(none.Done());
    EXPECT_FALSE(ptl_is_frame(none.GetFrame()));

    Tptl_imp_friend_init_pack tiny(ptl_cmd::friend_init, 20);
    EXPECT_FALSE(tiny.pack_uids(uid_list(3)));
    EXPECT_TRUE(ptl_is_frame(tiny.GetFrame()));
}

TEST(ReaderLimits, CountsAreBoundedByTheBytesPresent) {
    {
        // friend_init announcing 3 uids but carrying 2.
        const auto f =
            FrameWriter().u16(200).u32(1).u32(0).u32(2).u8(1).u8(0).u16(3).u32(10).u32(11).frame(30230606);
        Tptl_imp_friend_init_unpack u(f.data(), static_cast<int>(f.size()));
        EXPECT_TRUE(u.unpack());
        // The count field reads as announced, but the list stops at the uids actually present and
        // sets Missed.
        EXPECT_EQ(u.count, 3);
        EXPECT_EQ(u.unpack_uids(), (std::vector<uint32_t>{10, 11}));
        EXPECT_TRUE(u.Missed());
    }
    {
        // A count of 65535 in a short frame allocates nothing big.
        const auto f = FrameWriter().u16(200).u32(1).u32(0).u32(2).u8(1).u8(0).u16(0xFFFF).frame(30230606);
        // The list is bounded by the bytes present, not by the count, so a count of 65535 yields
        // an empty list.
        Tptl_imp_friend_init_unpack u(f.data(), static_cast<int>(f.size()));
        u.unpack();
        EXPECT_TRUE(u.unpack_uids().empty());
    }
    {
        // Status report announcing 3 pairs, carrying 2.
        const auto f = FrameWriter()
                           .u16(200)
                           .u8(0)
                           .u32(0)
                           .u32(9)
                           .u8(0)
                           .u32(0x20)
                           .u16(3)
                           .u64(100)
                           .u32(1)
                           .u64(101)
                           .u32(2)
                           .frame(20230615);
        Tptl_imp_message_status_report_unpack u(f.data(), static_cast<int>(f.size()));
        EXPECT_TRUE(u.unpack());
        const auto pairs = u.unpack_pairs();
        // Each pair is a u64 followed by a u32, 12 bytes; the third announced pair is absent, so
        // only two are returned.
        ASSERT_EQ(pairs.size(), 2u);
        EXPECT_EQ(pairs[1], (Tptl_status_pair{101, 2}));
    }
    {
        // Zero count: no tail at all.
        const auto f = FrameWriter().u16(200).u32(1).u32(0).u32(2).u8(1).u8(0).u16(0).frame(30230606);
        // A zero count reads nothing more, so Missed stays clear.
        Tptl_imp_friend_init_unpack u(f.data(), static_cast<int>(f.size()));
        u.unpack();
        EXPECT_TRUE(u.unpack_uids().empty());
        EXPECT_FALSE(u.Missed());
    }
    {
        // Member block whose counts exceed it.
        const auto block = FrameWriter{}.u16(5).u32(1).u32(2).bytes;
        std::vector<uint32_t> m, x;
        // The counts promise more uids than the block holds; the ones present are still returned,
        // and the result is false.
        EXPECT_FALSE(ptl_read_member_block(block, m, x));
        EXPECT_EQ(m, (std::vector<uint32_t>{1, 2}));
    }
}

TEST(ReaderLimits, EnclosedFramesAreReadWholeOrNotAtAll) {
    {
        // Announced 100 bytes, 6 present.
        const auto f =
            FrameWriter().u16(200).u32(0).u32(1).u32(0).u32(2).u32(3).u16(100).u32(7).u16(8).frame(30230603);
        Tptl_imp_data_bridge_unpack u(f.data(), static_cast<int>(f.size()));
        EXPECT_TRUE(u.unpack());
        // An enclosed frame is returned only when all its announced bytes are there; otherwise the
        // result is empty and Missed is set.
        EXPECT_TRUE(u.unpack_frame().empty());
        EXPECT_TRUE(u.Missed());
    }
    {
        // Present but above the bound: skipped unless the caller allows more.
        Tptl_imp_data_bridge_pack p(ptl_cmd::data_bridge, 16384);
        ASSERT_TRUE(p.pack_frame(std::vector<uint8_t>(8200, 1)));
        const auto f = p.GetFrame();
        Tptl_imp_data_bridge_unpack u(f.data(), static_cast<int>(f.size()));
        u.unpack();
        // The 8200-byte frame is present but above the reader's default bound, so it is skipped;
        // Reset returns to the body start so the fields can be read again with a bound of 65535.
        EXPECT_TRUE(u.unpack_frame().empty());
        u.Reset();
        u.unpack();
        EXPECT_EQ(u.unpack_frame(65535).size(), 8200u);
    }
}

TEST(ReaderLimits, LongTextsAreCutToTheirFieldAndLaterFieldsStillRead) {
    const auto f = FrameWriter()
                       .u16(200)
                       .u32(1)
                       .u32(2)
                       .u32(3)
                       .u8(0)
                       .u16(0)
                       .u8(0)
                       .u8(0)
                       .str(std::string(100, 'a'))
                       .str("second")
                       .frame(20230606);
    Tptl_imp_sync_user_unpack u(f.data(), static_cast<int>(f.size()));
    EXPECT_TRUE(u.unpack());
    // The first text is cut to 63 characters plus NUL, Cut is set, and the cursor still passes its
    // whole length so the second text reads in full.
    EXPECT_EQ(std::string(u.carried_text1), std::string(63, 'a'));
    EXPECT_STREQ(u.carried_text2, "second");
    EXPECT_TRUE(u.Cut());
}

TEST(ReaderLimits, ShortFramesReadAsZeros) {
    // A sync_user that ends after the uid reads as mode 0 with that uid.
    auto f = FrameWriter().u16(200).u32(42).frame(20230606);
    Tptl_imp_sync_user_unpack u(f.data(), static_cast<int>(f.size()));
    // Only the uid is present: unpack reports failure, the uid keeps its value, and every later
    // field reads as zero or an empty text.
    EXPECT_FALSE(u.unpack());
    EXPECT_EQ(u.uid, 42u);
    EXPECT_EQ(u.mode, 0);
    EXPECT_STREQ(u.carried_text1, "");
}

}  // namespace
