// Every record written with distinct values in every field, checked as a frame and read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/ptl_protocol.h"

namespace {

// Writes, checks the frame and its command, and hands back a reader over a copy of it.
template <class Unpack, class Pack>
std::vector<uint8_t> finish(Pack& p, uint32_t command) {
    p.Done();
    const auto frame = p.GetFrame();
    EXPECT_TRUE(ptl_is_frame(frame)) << command;
    EXPECT_EQ(ptl_frame_command(frame.data(), frame.size()), command);
    EXPECT_FALSE(p.Shortened()) << command;
    return {frame.begin(), frame.end()};
}

template <class Unpack>
Unpack reader(const std::vector<uint8_t>& f) {
    return Unpack(f.data(), static_cast<int>(f.size()));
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
        EXPECT_TRUE(p.pack());
        const auto f = finish<Tptl_imp_login_fast_unpack>(p, 20230603);
        auto u = reader<Tptl_imp_login_fast_unpack>(f);
        EXPECT_TRUE(u.unpack());
        EXPECT_EQ(u.version, 203);
        EXPECT_EQ(u.login_value, p.login_value);
        EXPECT_EQ(u.kind, 7);
        EXPECT_EQ(u.carried_7, 8);
        EXPECT_EQ(u.uid, p.uid);
        EXPECT_EQ(u.state, 2);
        EXPECT_EQ(u.carried_13, p.carried_13);
        EXPECT_EQ(u.carried_21, 9);
        EXPECT_EQ(u.carried_22, 0xD1D2);
        EXPECT_EQ(u.socket_id, p.socket_id);
        EXPECT_STREQ(u.key, p.key);
        // The kernel's answer: the connection id in place.
        auto answer = f;
        EXPECT_TRUE(ptl_patch_u32(answer.data(), answer.size(), Tptl_imp_login_fast::socket_id_offset, 77));
        auto a = reader<Tptl_imp_login_fast_unpack>(answer);
        a.unpack();
        EXPECT_EQ(a.socket_id, 77u);
        EXPECT_EQ(a.uid, p.uid);
    }
    {
        Tptl_imp_offline_pack p(ptl_cmd::offline, 256);
        p.uid = 0x01020304;
        p.state = 5;
        p.pack();
        const auto f = finish<Tptl_imp_offline_unpack>(p, 20230604);
        auto u = reader<Tptl_imp_offline_unpack>(f);
        EXPECT_TRUE(u.unpack());
        EXPECT_EQ(u.uid, 0x01020304u);
        EXPECT_EQ(u.state, 5);
    }
    {
        Tptl_imp_test_pack p(ptl_cmd::test, 128);
        p.reply = 1;
        p.kind = 102;
        p.carried_4 = 3;
        p.carried_5 = 0x11223344;
        p.carried_9 = 0x5566;
        p.pack();
        const auto f = finish<Tptl_imp_test_unpack>(p, 20230602);
        auto u = reader<Tptl_imp_test_unpack>(f);
        EXPECT_TRUE(u.unpack());
        EXPECT_EQ(u.version, 201);
        EXPECT_EQ(u.kind, 102);
        EXPECT_EQ(u.carried_4, 3);
        EXPECT_EQ(u.carried_5, 0x11223344u);
        EXPECT_EQ(u.carried_9, 0x5566);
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
        p.pack();
        auto f = finish<Tptl_imp_sync_user_unpack>(p, 20230606);
        EXPECT_TRUE(ptl_patch_u32(f.data(), f.size(), Tptl_imp_sync_user::stamp_offset, 1001));
        auto u = reader<Tptl_imp_sync_user_unpack>(f);
        EXPECT_TRUE(u.unpack());
        EXPECT_EQ(u.uid, 1u);
        EXPECT_EQ(u.target_uid, 2u);
        EXPECT_EQ(u.stamp, 1001u);
        EXPECT_TRUE(u.carried_14);
        EXPECT_EQ(u.carried_15, 0x0405);
        EXPECT_EQ(u.mode, 7);
        EXPECT_EQ(u.state, 6);
        EXPECT_STREQ(u.carried_text1, "one");
        EXPECT_STREQ(u.carried_text2, "two");
    }
    {
        Tptl_imp_broadcast_state_pack p(ptl_cmd::broadcast_state, 8192);
        const std::vector<Tptl_state_entry> states{{1, 0}, {0xFFFFFFFF, 7}, {3, 2}};
        EXPECT_TRUE(p.pack_states(states));
        EXPECT_EQ(p.list_length, 17);
        const auto f = finish<Tptl_imp_broadcast_state_unpack>(p, 20230610);
        auto u = reader<Tptl_imp_broadcast_state_unpack>(f);
        EXPECT_TRUE(u.unpack());
        EXPECT_EQ(u.list_length, 17);
        EXPECT_EQ(u.unpack_states(), states);
    }
}

TEST(RoundTrip, FriendRecords) {
    {
        Tptl_imp_friend_load_pack p(ptl_cmd::friend_load, 128);
        p.login_value = 9;
        p.uid = 10;
        p.state = 1;
        p.pack();
        const auto f = finish<Tptl_imp_friend_load_unpack>(p, 30230608);
        auto u = reader<Tptl_imp_friend_load_unpack>(f);
        EXPECT_TRUE(u.unpack());
        EXPECT_EQ(u.login_value, 9u);
        EXPECT_EQ(u.reserved_6, 0u);
        EXPECT_EQ(u.uid, 10u);
        EXPECT_EQ(u.state, 1);
    }
    {
        Tptl_imp_friend_init_pack p(ptl_cmd::friend_init, 8192);
        p.login_value = 9;
        p.uid = 10;
        p.publish = true;
        p.state = 3;
        const std::vector<uint32_t> uids{4, 5, 6};
        EXPECT_TRUE(p.pack_uids(uids));
        const auto f = finish<Tptl_imp_friend_init_unpack>(p, 30230606);
        auto u = reader<Tptl_imp_friend_init_unpack>(f);
        EXPECT_TRUE(u.unpack());
        EXPECT_EQ(u.login_value, 9u);
        EXPECT_EQ(u.uid, 10u);
        EXPECT_TRUE(u.publish);
        EXPECT_EQ(u.state, 3);
        EXPECT_EQ(u.count, 3);
        EXPECT_EQ(u.unpack_uids(), uids);
        EXPECT_FALSE(u.Missed());
    }
    {
        Tptl_imp_friend_update_pack p(ptl_cmd::friend_update, 8192);
        p.uid = 10;
        p.add = true;
        p.notice = true;
        ptl_set_text(p.text, "\xE6\x96\xB0 user");
        const std::vector<uint32_t> uids{1, 2};
        EXPECT_TRUE(p.pack_uids(uids));
        const auto f = finish<Tptl_imp_friend_update_unpack>(p, 30230607);
        auto u = reader<Tptl_imp_friend_update_unpack>(f);
        EXPECT_TRUE(u.unpack());
        EXPECT_EQ(u.uid, 10u);
        EXPECT_TRUE(u.add);
        EXPECT_TRUE(u.notice);
        EXPECT_STREQ(u.text, p.text);
        EXPECT_EQ(u.count, 2);
        EXPECT_EQ(u.unpack_uids(), uids);
    }
    {
        Tptl_imp_market_request_pack p(ptl_cmd::market_request, 1024);
        p.event_id = 1;
        p.answer_uid = 2;
        p.uid = 3;
        ptl_set_text(p.request_name, "Li");
        ptl_set_text(p.request_message, "let us be friends");
        EXPECT_TRUE(p.pack());
        const auto f = finish<Tptl_imp_market_request_unpack>(p, 20230611);
        auto u = reader<Tptl_imp_market_request_unpack>(f);
        EXPECT_TRUE(u.unpack());
        EXPECT_EQ(u.event_id, 1u);
        EXPECT_EQ(u.answer_uid, 2u);
        EXPECT_EQ(u.uid, 3u);
        EXPECT_STREQ(u.request_name, "Li");
        EXPECT_STREQ(u.request_message, "let us be friends");
    }
    {
        Tptl_imp_market_response_pack p(ptl_cmd::market_response, 320);
        p.ruid = 1;
        p.auid = 2;
        p.astate = 7;
        p.allow = true;
        ptl_set_text(p.aname, "Wang");
        EXPECT_TRUE(p.pack());
        const auto f = finish<Tptl_imp_market_response_unpack>(p, 20230612);
        auto u = reader<Tptl_imp_market_response_unpack>(f);
        EXPECT_TRUE(u.unpack());
        EXPECT_EQ(u.ruid, 1u);
        EXPECT_EQ(u.auid, 2u);
        EXPECT_EQ(u.astate, 7);
        EXPECT_TRUE(u.allow);
        EXPECT_STREQ(u.aname, "Wang");
    }
}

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
        static_cast<Tptl_imp_data_server&>(p) = d;
        EXPECT_TRUE(p.pack());
        server_frame = finish<Tptl_imp_data_server_unpack>(p, 20230605);
        auto u = reader<Tptl_imp_data_server_unpack>(server_frame);
        EXPECT_TRUE(u.unpack());
        EXPECT_EQ(u.client_mid, 1u);
        EXPECT_EQ(u.socket_id, 2u);
        EXPECT_EQ(u.group_gid, 3u);
        EXPECT_EQ(u.send_uid, 4u);
        EXPECT_EQ(u.recv_uid, 5u);
        EXPECT_EQ(u.ref_mid, d.ref_mid);
        EXPECT_EQ(u.server_mid, d.server_mid);
        EXPECT_EQ(u.send_time, d.send_time);
        EXPECT_EQ(u.send_post, 6u);
        EXPECT_EQ(u.recv_post, 7u);
        EXPECT_EQ(u.data_action, 8);
        EXPECT_STREQ(u.pushtext, d.pushtext);
        EXPECT_STREQ(u.content, d.content);
    }
    {
        // The kernel's rebuild for delivery.
        auto in = reader<Tptl_imp_data_server_unpack>(server_frame);
        in.unpack();
        Tptl_imp_data_client_pack p(ptl_cmd::data_client, 8192);
        p.copy_from(in);
        EXPECT_TRUE(p.pack());
        const auto f = finish<Tptl_imp_data_client_unpack>(p, 20230605);
        auto u = reader<Tptl_imp_data_client_unpack>(f);
        EXPECT_TRUE(u.unpack());
        EXPECT_EQ(u.client_mid, 1u);
        EXPECT_EQ(u.group_gid, 3u);
        EXPECT_EQ(u.send_uid, 4u);
        EXPECT_EQ(u.recv_uid, 5u);
        EXPECT_EQ(u.ref_mid, d.ref_mid);
        EXPECT_EQ(u.server_mid, d.server_mid);
        EXPECT_EQ(u.send_time, d.send_time);
        EXPECT_EQ(u.send_post, 6u);
        EXPECT_EQ(u.recv_post, 7u);
        EXPECT_STREQ(u.content, d.content);
    }
    {
        Tptl_imp_data_offline_pack p(ptl_cmd::data_offline, 8192);
        p.copy_from(d);
        EXPECT_TRUE(p.pack());
        const auto f = finish<Tptl_imp_data_offline_unpack>(p, 30230602);
        auto u = reader<Tptl_imp_data_offline_unpack>(f);
        EXPECT_TRUE(u.unpack());
        EXPECT_EQ(u.server_mid, d.server_mid);
        EXPECT_EQ(u.send_uid, 4u);
        EXPECT_EQ(u.recv_uid, 5u);
        EXPECT_EQ(u.data_action, 8);
        EXPECT_STREQ(u.pushtext, d.pushtext);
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
        EXPECT_TRUE(p.pack());
        action_frame = finish<Tptl_imp_message_action_unpack>(p, 20230609);
        auto u = reader<Tptl_imp_message_action_unpack>(action_frame);
        EXPECT_TRUE(u.unpack());
        EXPECT_EQ(u.user_uid, 1u);
        EXPECT_EQ(u.group_gid, 2u);
        EXPECT_EQ(u.server_mid, 0x0303030303030303ULL);
        EXPECT_EQ(u.send_uid, 4u);
        EXPECT_EQ(u.recv_uid, 5u);
        EXPECT_EQ(u.send_post, 6u);
        EXPECT_EQ(u.recv_post, 7u);
        EXPECT_EQ(u.sync_status, 0x80u);
        EXPECT_TRUE(u.other_side);
        EXPECT_STREQ(u.content, "edited");
    }
    {
        Tptl_imp_data_bridge_pack p(ptl_cmd::data_bridge, 8192);
        p.socket_id = 1;
        p.group_gid = 2;
        p.send_uid = 3;
        p.recv_uid = 4;
        EXPECT_TRUE(p.pack_frame(action_frame));
        const auto f = finish<Tptl_imp_data_bridge_unpack>(p, 30230603);
        auto u = reader<Tptl_imp_data_bridge_unpack>(f);
        EXPECT_TRUE(u.unpack());
        EXPECT_EQ(u.socket_id, 1u);
        EXPECT_EQ(u.group_gid, 2u);
        EXPECT_EQ(u.send_uid, 3u);
        EXPECT_EQ(u.recv_uid, 4u);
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
        const std::vector<Tptl_status_pair> pairs{{0x1111111111111111ULL, 5}, {2, 6}};
        EXPECT_TRUE(p.pack_pairs(pairs));
        const auto f = finish<Tptl_imp_message_status_report_unpack>(p, 20230615);
        auto u = reader<Tptl_imp_message_status_report_unpack>(f);
        EXPECT_TRUE(u.unpack());
        EXPECT_EQ(u.flag_type, 1);
        EXPECT_EQ(u.group_gid, 2u);
        EXPECT_EQ(u.recv_uid, 3u);
        EXPECT_EQ(u.carried_11, 4);
        EXPECT_EQ(u.status, 0x20u);
        EXPECT_EQ(u.count, 2);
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
        const auto f = finish<Tptl_imp_sync_group_unpack>(p, 20230607);
        auto u = reader<Tptl_imp_sync_group_unpack>(f);
        EXPECT_TRUE(u.unpack());
        EXPECT_EQ(u.uid, 1u);
        EXPECT_EQ(u.group_gid, 2u);
        EXPECT_EQ(u.other_uid, 3u);
        EXPECT_EQ(u.carried_14, p.carried_14);
        EXPECT_STREQ(u.carried_text, "group");
        EXPECT_EQ(u.operation, 1);
        EXPECT_EQ(u.unpack_uids(), uids);

        Tptl_imp_sync_group_pack r(ptl_cmd::sync_group, 1024);
        r.operation = 6;
        EXPECT_TRUE(r.pack_rule(44, 2));
        const auto g = finish<Tptl_imp_sync_group_unpack>(r, 20230607);
        auto v = reader<Tptl_imp_sync_group_unpack>(g);
        v.unpack();
        uint32_t rule_uid = 0;
        uint8_t rule = 0;
        EXPECT_TRUE(v.unpack_rule(rule_uid, rule));
        EXPECT_EQ(rule_uid, 44u);
        EXPECT_EQ(rule, 2);
    }
    const std::vector<uint8_t> held{0x10, 0, 0x1C, 0x1D, 0x1E, 0x1F, 1,    2,
                                    3,    4, 5,    6,    0x1F, 0x1E, 0x1D, 0x1C};
    {
        Tptl_imp_load_group_member_pack p(ptl_cmd::load_group_member, 8192);
        p.group_gid = 1;
        p.send_uid = 2;
        p.socket_id = 3;
        p.deliver = true;
        EXPECT_TRUE(p.pack_frame(held));
        const auto f = finish<Tptl_imp_load_group_member_unpack>(p, 30230604);
        auto u = reader<Tptl_imp_load_group_member_unpack>(f);
        EXPECT_TRUE(u.unpack());
        EXPECT_EQ(u.group_gid, 1u);
        EXPECT_EQ(u.send_uid, 2u);
        EXPECT_EQ(u.socket_id, 3u);
        EXPECT_TRUE(u.deliver);
        const auto enclosed = u.unpack_frame();
        EXPECT_EQ(std::vector<uint8_t>(enclosed.begin(), enclosed.end()), held);
    }
    {
        Tptl_imp_load_group_member_ret_pack p(ptl_cmd::load_group_member_ret, 16384);
        p.group_gid = 1;
        p.send_uid = 2;
        p.socket_id = 3;
        const std::vector<uint32_t> members{1, 2, 3}, muted{2};
        EXPECT_TRUE(p.pack_members(held, members, muted));
        const auto f = finish<Tptl_imp_load_group_member_ret_unpack>(p, 30230605);
        auto u = reader<Tptl_imp_load_group_member_ret_unpack>(f);
        EXPECT_TRUE(u.unpack());
        EXPECT_EQ(u.group_gid, 1u);
        EXPECT_EQ(u.send_uid, 2u);
        EXPECT_EQ(u.socket_id, 3u);
        EXPECT_FALSE(u.deliver);
        std::span<const uint8_t> enclosed;
        std::vector<uint32_t> m, x;
        EXPECT_TRUE(u.unpack_members(enclosed, m, x));
        EXPECT_EQ(std::vector<uint8_t>(enclosed.begin(), enclosed.end()), held);
        EXPECT_EQ(m, members);
        EXPECT_EQ(x, muted);
    }
}

}  // namespace
