// Every record written with distinct values in every field, checked as a frame and read back whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/ptl_protocol.h"

namespace {

// Writes, checks the frame and its command, and hands back a copy of it.
template <class Pack>
std::vector<uint8_t> finish(Pack& p, uint32_t command) {
    // Done comes before GetFrame, and each check streams the command so a failure names the record
    // it came from.
    p.Done();
    const auto frame = p.GetFrame();
    EXPECT_TRUE(ptl_is_frame(frame)) << command;
    EXPECT_EQ(ptl_frame_command(frame.data(), frame.size()), command);
    EXPECT_FALSE(p.Shortened()) << command;
    // The frame is copied into a vector so callers can keep and patch it after the pack object is
    // gone.
    return {frame.begin(), frame.end()};
}

template <class Unpack>
Unpack reader(const std::vector<uint8_t>& f) {
    return Unpack(f.data(), static_cast<int>(f.size()));
}

// The record read back equals the record written, every field at once.
template <class Record, class Got, class Want>
void expect_record(const Got& got, const Want& want) {
    // Casting both sides to Record compares only the record's own fields through its ==, leaving
    // out whatever the pack and unpack types add.
    EXPECT_EQ(static_cast<const Record&>(got), static_cast<const Record&>(want));
}

// Packs with pack(), reads back and compares the whole record.
template <class Record, class Pack, class Unpack>
std::vector<uint8_t> round_trip(Pack& p, uint32_t command) {
    // pack() must succeed before finish; the frame is returned so a test can patch it or enclose
    // it in another record.
    EXPECT_TRUE(p.pack()) << command;
    const auto f = finish(p, command);
    auto u = reader<Unpack>(f);
    EXPECT_TRUE(u.unpack()) << command;
    expect_record<Record>(u, p);
    return f;
}

TEST(RoundTrip, LogInPresenceAndTest) {
    {
        Tptl_imp_login_fast_pack p(ptl_cmd::login_fast, 1024);
        p.login_value = 0xA1A2A3A4;
        p.kind = 7;
        p.carried_7 = 8;
        p.uid = 0xB1B2B3B4;
        p.state = 2;
        p.carried_13 = 0xC1C2C3C4C5C6C7C8ULL;
        p.carried_21 = 9;
        p.carried_22 = 0xD1D2;
        p.socket_id = 0xE1E2E3E4;
        ptl_set_text(p.key, "k\xC3\xA9y");
        // The command given here is the one the frame must carry; finish checks it.
        const auto f = round_trip<Tptl_imp_login_fast, Tptl_imp_login_fast_pack, Tptl_imp_login_fast_unpack>(
            p, 20230603);
        // pack sets version itself; the test pins the value written for this record.
        EXPECT_EQ(p.version, 203);
        // The kernel's answer: the connection id in place.
        auto answer = f;
        // Writing 77 at socket_id_offset in the copied frame must change only socket_id: the
        // read-back equals the written record with socket_id 77 and every other field as before.
        EXPECT_TRUE(ptl_patch_u32(answer.data(), answer.size(), Tptl_imp_login_fast::socket_id_offset, 77));
        auto a = reader<Tptl_imp_login_fast_unpack>(answer);
        a.unpack();
        Tptl_imp_login_fast want = p;
        want.socket_id = 77;
        expect_record<Tptl_imp_login_fast>(a, want);
    }
    {
        Tptl_imp_offline_pack p(ptl_cmd::offline, 256);
        p.uid = 0x01020304;
        p.state = 5;
        round_trip<Tptl_imp_offline, Tptl_imp_offline_pack, Tptl_imp_offline_unpack>(p, 20230604);
    }
    {
        Tptl_imp_test_pack p(ptl_cmd::test, 128);
        p.reply = 1;
        p.kind = 102;
        p.carried_4 = 3;
        p.carried_5 = 0x11223344;
        p.carried_9 = 0x5566;
        round_trip<Tptl_imp_test, Tptl_imp_test_pack, Tptl_imp_test_unpack>(p, 20230602);
        EXPECT_EQ(p.version, 201);
    }
    {
        Tptl_imp_sync_user_pack p(ptl_cmd::sync_user, 1024);
        p.uid = 1;
        p.target_uid = 2;
        p.stamp = 3;
        p.carried_14 = true;
        p.carried_15 = 0x0405;
        p.mode = 7;
        p.state = 6;
        ptl_set_text(p.carried_text1, "one");
        ptl_set_text(p.carried_text2, "two");
        auto f =
            round_trip<Tptl_imp_sync_user, Tptl_imp_sync_user_pack, Tptl_imp_sync_user_unpack>(p, 20230606);
        // The same holds at stamp_offset: after the patch the frame still unpacks and only stamp
        // differs, now 1001.
        EXPECT_TRUE(ptl_patch_u32(f.data(), f.size(), Tptl_imp_sync_user::stamp_offset, 1001));
        auto u = reader<Tptl_imp_sync_user_unpack>(f);
        EXPECT_TRUE(u.unpack());
        Tptl_imp_sync_user want = p;
        want.stamp = 1001;
        expect_record<Tptl_imp_sync_user>(u, want);
    }
    {
        Tptl_imp_broadcast_state_pack p(ptl_cmd::broadcast_state, 8192);
        // The entries include the largest uid and a zero state, so edge values must come back
        // unchanged.
        const std::vector<Tptl_state_entry> states{{1, 0}, {0xFFFFFFFF, 7}, {3, 2}};
        EXPECT_TRUE(p.pack_states(states));
        // pack_states fills list_length itself; 17 is the value the test expects for these three
        // entries.
        EXPECT_EQ(p.list_length, 17);
        const auto f = finish(p, 20230610);
        auto u = reader<Tptl_imp_broadcast_state_unpack>(f);
        EXPECT_TRUE(u.unpack());
        expect_record<Tptl_imp_broadcast_state>(u, p);
        // The fixed fields and the list are checked apart: expect_record for the head,
        // unpack_states for the entries in order.
        EXPECT_EQ(u.unpack_states(), states);
    }
}

TEST(RoundTrip, FriendRecords) {
    {
        Tptl_imp_friend_load_pack p(ptl_cmd::friend_load, 128);
        p.login_value = 9;
        p.uid = 10;
        p.state = 1;
        round_trip<Tptl_imp_friend_load, Tptl_imp_friend_load_pack, Tptl_imp_friend_load_unpack>(p, 30230608);
    }
    {
        Tptl_imp_friend_init_pack p(ptl_cmd::friend_init, 8192);
        p.login_value = 9;
        p.uid = 10;
        p.publish = true;
        p.state = 3;
        const std::vector<uint32_t> uids{4, 5, 6};
        EXPECT_TRUE(p.pack_uids(uids));
        // pack_uids sets count to the number of uids, here 3.
        EXPECT_EQ(p.count, 3);
        const auto f = finish(p, 30230606);
        auto u = reader<Tptl_imp_friend_init_unpack>(f);
        EXPECT_TRUE(u.unpack());
        expect_record<Tptl_imp_friend_init>(u, p);
        EXPECT_EQ(u.unpack_uids(), uids);
        // Missed must stay false after this complete, well-formed read.
        EXPECT_FALSE(u.Missed());
    }
    {
        Tptl_imp_friend_update_pack p(ptl_cmd::friend_update, 8192);
        p.uid = 10;
        p.add = true;
        p.notice = true;
        // The text holds non-ASCII bytes as well as ASCII and must still compare equal after the
        // read.
        ptl_set_text(p.text, "\xE6\x96\xB0 user");
        const std::vector<uint32_t> uids{1, 2};
        EXPECT_TRUE(p.pack_uids(uids));
        EXPECT_EQ(p.count, 2);
        const auto f = finish(p, 30230607);
        auto u = reader<Tptl_imp_friend_update_unpack>(f);
        EXPECT_TRUE(u.unpack());
        expect_record<Tptl_imp_friend_update>(u, p);
        EXPECT_EQ(u.unpack_uids(), uids);
    }
    {
        Tptl_imp_market_request_pack p(ptl_cmd::market_request, 1024);
        p.event_id = 1;
        p.answer_uid = 2;
        p.uid = 3;
        ptl_set_text(p.request_name, "Li");
        ptl_set_text(p.request_message, "let us be friends");
        round_trip<Tptl_imp_market_request, Tptl_imp_market_request_pack, Tptl_imp_market_request_unpack>(
            p, 20230611);
    }
    {
        // The buffer is only 320 bytes; the Shortened check in finish confirms the record fit.
        Tptl_imp_market_response_pack p(ptl_cmd::market_response, 320);
        p.ruid = 1;
        p.auid = 2;
        p.astate = 7;
        p.allow = true;
        ptl_set_text(p.aname, "Wang");
        round_trip<Tptl_imp_market_response, Tptl_imp_market_response_pack, Tptl_imp_market_response_unpack>(
            p, 20230612);
    }
}

// Builds one message with a different value in each field; each 8-byte id repeats its own single
// byte value, so the two are easy to tell apart.
Tptl_imp_data_server sample_message() {
    Tptl_imp_data_server d;
    d.client_mid = 1;
    d.socket_id = 2;
    d.group_gid = 3;
    d.send_uid = 4;
    d.recv_uid = 5;
    d.ref_mid = 0x0101010101010101ULL;
    d.server_mid = 0x0202020202020202ULL;
    d.send_time = 1700000000;
    d.send_post = 6;
    d.recv_post = 7;
    d.data_action = 8;
    ptl_set_text(d.pushtext, "push \xE4\xBD\xA0");
    ptl_set_text(d.content, "{\"text\":\"hi\"}");
    return d;
}

TEST(RoundTrip, MessageRecords) {
    const Tptl_imp_data_server d = sample_message();
    std::vector<uint8_t> server_frame;
    {
        Tptl_imp_data_server_pack p(ptl_cmd::data_server, 16384);
        // Assigning through the base reference copies every record field from d into the pack
        // object and leaves the pack type's own state alone.
        static_cast<Tptl_imp_data_server&>(p) = d;
        server_frame =
            round_trip<Tptl_imp_data_server, Tptl_imp_data_server_pack, Tptl_imp_data_server_unpack>(
                p, 20230605);
    }
    {
        // The kernel's rebuild for delivery keeps every field it carries.
        auto in = reader<Tptl_imp_data_server_unpack>(server_frame);
        // copy_from takes the unpacked server reader, so the client record is built from what was
        // read, not from d.
        in.unpack();
        Tptl_imp_data_client_pack p(ptl_cmd::data_client, 8192);
        p.copy_from(in);
        // server_mid and content are checked against the original message before the client record
        // is itself round-tripped with the same command as the server frame.
        EXPECT_EQ(p.server_mid, d.server_mid);
        EXPECT_STREQ(p.content, d.content);
        round_trip<Tptl_imp_data_client, Tptl_imp_data_client_pack, Tptl_imp_data_client_unpack>(p, 20230605);
    }
    {
        Tptl_imp_data_offline_pack p(ptl_cmd::data_offline, 8192);
        // The offline record is copied straight from the plain record d, with no frame in between.
        p.copy_from(d);
        EXPECT_EQ(p.server_mid, d.server_mid);
        EXPECT_STREQ(p.pushtext, d.pushtext);
        round_trip<Tptl_imp_data_offline, Tptl_imp_data_offline_pack, Tptl_imp_data_offline_unpack>(p,
                                                                                                    30230602);
    }
    std::vector<uint8_t> action_frame;
    {
        Tptl_imp_message_action_pack p(ptl_cmd::message_action, 8192);
        p.user_uid = 1;
        p.group_gid = 2;
        p.server_mid = 0x0303030303030303ULL;
        p.send_uid = 4;
        p.recv_uid = 5;
        p.send_post = 6;
        p.recv_post = 7;
        p.sync_status = 0x80;
        p.other_side = true;
        ptl_set_text(p.content, "edited");
        // The action frame is kept so the bridge record below can enclose it.
        action_frame =
            round_trip<Tptl_imp_message_action, Tptl_imp_message_action_pack, Tptl_imp_message_action_unpack>(
                p, 20230609);
    }
    {
        Tptl_imp_data_bridge_pack p(ptl_cmd::data_bridge, 8192);
        p.socket_id = 1;
        p.group_gid = 2;
        p.send_uid = 3;
        p.recv_uid = 4;
        // pack_frame encloses a whole frame; reading back must give the same bytes, which still
        // pass the frame check on their own.
        EXPECT_TRUE(p.pack_frame(action_frame));
        const auto f = finish(p, 30230603);
        auto u = reader<Tptl_imp_data_bridge_unpack>(f);
        EXPECT_TRUE(u.unpack());
        expect_record<Tptl_imp_data_bridge>(u, p);
        const auto enclosed = u.unpack_frame();
        EXPECT_EQ(std::vector<uint8_t>(enclosed.begin(), enclosed.end()), action_frame);
        EXPECT_TRUE(ptl_is_frame(enclosed));
    }
}

TEST(RoundTrip, StatusAndGroupRecords) {
    {
        Tptl_imp_message_status_report_pack p(ptl_cmd::message_status_report, 1024);
        p.flag_type = 1;
        p.group_gid = 2;
        p.recv_uid = 3;
        p.carried_11 = 4;
        p.status = 0x20;
        // One mid uses all 64 bits, so a truncated 8-byte field would not compare equal.
        const std::vector<Tptl_status_pair> pairs{{0x1111111111111111ULL, 5}, {2, 6}};
        EXPECT_TRUE(p.pack_pairs(pairs));
        EXPECT_EQ(p.count, 2);
        const auto f = finish(p, 20230615);
        auto u = reader<Tptl_imp_message_status_report_unpack>(f);
        EXPECT_TRUE(u.unpack());
        expect_record<Tptl_imp_message_status_report>(u, p);
        EXPECT_EQ(u.unpack_pairs(), pairs);
    }
    {
        Tptl_imp_sync_group_pack p(ptl_cmd::sync_group, 1024);
        p.uid = 1;
        p.group_gid = 2;
        p.other_uid = 3;
        p.carried_14 = 0x0405060708090A0BULL;
        ptl_set_text(p.carried_text, "group");
        p.operation = 1;
        const std::vector<uint32_t> uids{7, 8, 9};
        EXPECT_TRUE(p.pack_uids(uids));
        const auto f = finish(p, 20230607);
        auto u = reader<Tptl_imp_sync_group_unpack>(f);
        EXPECT_TRUE(u.unpack());
        expect_record<Tptl_imp_sync_group>(u, p);
        EXPECT_EQ(u.unpack_uids(), uids);

        Tptl_imp_sync_group_pack r(ptl_cmd::sync_group, 1024);
        r.operation = 6;
        // A second record with operation 6 carries a rule instead of uids; pack_rule(44, 2) must
        // come back as uid 44 and rule 2 through unpack_rule.
        EXPECT_TRUE(r.pack_rule(44, 2));
        const auto g = finish(r, 20230607);
        auto v = reader<Tptl_imp_sync_group_unpack>(g);
        // Its unpack result goes unchecked; expect_record and unpack_rule do the checking.
        v.unpack();
        expect_record<Tptl_imp_sync_group>(v, r);
        uint32_t rule_uid = 0;
        uint8_t rule = 0;
        EXPECT_TRUE(v.unpack_rule(rule_uid, rule));
        EXPECT_EQ(rule_uid, 44u);
        EXPECT_EQ(rule, 2);
    }
    // Sixteen bytes whose first two, 0x10 then 0, give 16 low byte first, the head layout
    // random_frames_test writes, then four fixed bytes, six payload bytes and those four fixed
    // bytes reversed.
    const std::vector<uint8_t> held{0x10, 0, 0x1C, 0x1D, 0x1E, 0x1F, 1,    2,
                                    3,    4, 5,    6,    0x1F, 0x1E, 0x1D, 0x1C};
    {
        Tptl_imp_load_group_member_pack p(ptl_cmd::load_group_member, 8192);
        p.group_gid = 1;
        p.send_uid = 2;
        p.socket_id = 3;
        // deliver is set here, unlike in the ret record below.
        p.deliver = true;
        EXPECT_TRUE(p.pack_frame(held));
        const auto f = finish(p, 30230604);
        auto u = reader<Tptl_imp_load_group_member_unpack>(f);
        EXPECT_TRUE(u.unpack());
        expect_record<Tptl_imp_load_group_member>(u, p);
        const auto enclosed = u.unpack_frame();
        // Only byte equality is checked for the held block here, not the frame check used in the
        // bridge case.
        EXPECT_EQ(std::vector<uint8_t>(enclosed.begin(), enclosed.end()), held);
    }
    {
        Tptl_imp_load_group_member_ret_pack p(ptl_cmd::load_group_member_ret, 16384);
        p.group_gid = 1;
        p.send_uid = 2;
        p.socket_id = 3;
        const std::vector<uint32_t> members{1, 2, 3}, muted{2};
        // pack_members writes the held block, the member list and the muted list; muted here is a
        // subset of members.
        EXPECT_TRUE(p.pack_members(held, members, muted));
        const auto f = finish(p, 30230605);
        auto u = reader<Tptl_imp_load_group_member_ret_unpack>(f);
        EXPECT_TRUE(u.unpack());
        expect_record<Tptl_imp_load_group_member_ret>(u, p);
        // deliver was never set on p, so it must read back false.
        EXPECT_FALSE(u.deliver);
        std::span<const uint8_t> enclosed;
        std::vector<uint32_t> m, x;
        // The three outputs come back in packing order: enclosed bytes, members, then muted.
        EXPECT_TRUE(u.unpack_members(enclosed, m, x));
        EXPECT_EQ(std::vector<uint8_t>(enclosed.begin(), enclosed.end()), held);
        EXPECT_EQ(m, members);
        EXPECT_EQ(x, muted);
    }
}

}  // namespace
