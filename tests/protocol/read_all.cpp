/*
 * Feeds one buffer to the frame check and then to each record reader in turn, each in its own
 * scope, folding every value read into a running sum. Each reader is built over the same bytes and
 * unpacked through open_and_unpack, and its list or enclosed-frame tail readers are then called
 * whether or not unpack succeeded. String fields pass through text_digest, which stops the process
 * when a reader left a fixed array unterminated. The field reader Tptl_get_mem also runs directly
 * over the raw bytes.
 */
#include "read_all.h"

#include <cstring>
#include <string>

#include "protocol/ptl_protocol.h"

namespace {

template <std::size_t N>
uint64_t text_digest(const char (&text)[N]) {
    // A reader must leave every string field terminated inside its array.
    const std::size_t n = ::strnlen(text, N);
    if (n >= N) __builtin_trap();
    return n;
}

template <class Unpack>
Unpack& open_and_unpack(Unpack& reader, uint64_t& sum) {
    // unpack runs before any field is read; its result only adds 1 on success, and the fields are
    // still read when it fails.
    sum += reader.unpack() ? 1 : 0;
    sum += reader.GetCommand() + reader.GetLength();
    return reader;
}

}  // namespace

uint64_t read_all_records(const uint8_t* data, std::size_t size) {
    // Readers take an int size, so buffers above 100000 bytes are cut to that length, while the
    // frame functions see the full size.
    const int n = static_cast<int>(size > 100000 ? 100000 : size);
    uint64_t sum = static_cast<uint64_t>(ptl_check_frame(data, size)) + (ptl_is_frame(data, size) ? 1 : 0);
    sum += ptl_frame_length(data, size) + ptl_frame_command(data, size);
    {
        Tptl_imp_login_fast_unpack r(data, n);
        open_and_unpack(r, sum);
        sum += text_digest(r.key) + r.uid + r.socket_id;
    }
    {
        Tptl_imp_heartbeat_unpack r(data, n);
        open_and_unpack(r, sum);
        sum += r.uid;
    }
    {
        Tptl_imp_offline_unpack r(data, n);
        open_and_unpack(r, sum);
        sum += r.uid + r.state;
    }
    {
        Tptl_imp_test_unpack r(data, n);
        open_and_unpack(r, sum);
        sum += r.kind;
    }
    {
        Tptl_imp_sync_user_unpack r(data, n);
        open_and_unpack(r, sum);
        sum += text_digest(r.carried_text1) + text_digest(r.carried_text2);
        Tptl_user_notice user;
        sum += r.unpack_user_notice(user) ? user.name.size() + user.show.size() : 0;
        // Reset and a second unpack come between the two tail readers, so the dept tail is tried
        // after a fresh unpack of the same bytes rather than straight after the user tail.
        r.Reset();
        r.unpack();
        Tptl_dept_notice dept;
        sum += r.unpack_dept_notice(dept) ? dept.name.size() : 0;
    }
    {
        Tptl_imp_broadcast_state_unpack r(data, n);
        open_and_unpack(r, sum);
        for (const auto& e : r.unpack_states()) sum += e.uid + e.state;
    }
    {
        Tptl_imp_friend_load_unpack r(data, n);
        open_and_unpack(r, sum);
        sum += r.login_value;
    }
    {
        Tptl_imp_friend_init_unpack r(data, n);
        open_and_unpack(r, sum);
        for (const uint32_t uid : r.unpack_uids()) sum += uid;
    }
    {
        Tptl_imp_presence_term_unpack r(data, n);
        open_and_unpack(r, sum);
        sum += r.term;
    }
    {
        Tptl_imp_presence_ack_unpack r(data, n);
        open_and_unpack(r, sum);
        for (const uint32_t uid : r.unpack_uids()) sum += uid + r.first_seq;
    }
    {
        Tptl_imp_friend_update_unpack r(data, n);
        open_and_unpack(r, sum);
        sum += text_digest(r.text);
        for (const uint32_t uid : r.unpack_uids()) sum += uid;
    }
    {
        Tptl_imp_market_request_unpack r(data, n);
        open_and_unpack(r, sum);
        sum += text_digest(r.request_name) + text_digest(r.request_message);
    }
    {
        Tptl_imp_market_response_unpack r(data, n);
        open_and_unpack(r, sum);
        sum += text_digest(r.aname);
    }
    {
        Tptl_imp_data_server_unpack r(data, n);
        open_and_unpack(r, sum);
        sum += text_digest(r.pushtext) + text_digest(r.content);
        // Whatever the server reader holds, even after a failed unpack, is copied into a client
        // record and packed again, so the writing side runs on that data too.
        Tptl_imp_data_client_pack client(ptl_cmd::data_client, 8192);
        client.copy_from(r);
        client.pack();
        client.Done();
        sum += ptl_is_frame(client.GetFrame()) ? 1 : 0;
    }
    {
        Tptl_imp_data_client_unpack r(data, n);
        open_and_unpack(r, sum);
        sum += text_digest(r.content);
    }
    {
        Tptl_imp_data_offline_unpack r(data, n);
        open_and_unpack(r, sum);
        sum += text_digest(r.pushtext);
    }
    {
        Tptl_imp_message_action_unpack r(data, n);
        open_and_unpack(r, sum);
        sum += text_digest(r.content);
    }
    {
        Tptl_imp_data_bridge_unpack r(data, n);
        open_and_unpack(r, sum);
        for (const uint8_t b : r.unpack_frame()) sum += b;
    }
    {
        Tptl_imp_message_status_report_unpack r(data, n);
        open_and_unpack(r, sum);
        for (const auto& p : r.unpack_pairs()) sum += p.server_mid + p.send_uid;
    }
    {
        Tptl_imp_sync_group_unpack r(data, n);
        open_and_unpack(r, sum);
        sum += text_digest(r.carried_text);
        for (const uint32_t uid : r.unpack_uids()) sum += uid;
        // As with sync_user, the rule tail comes after a Reset and a fresh unpack.
        r.Reset();
        r.unpack();
        uint32_t rule_uid = 0;
        uint8_t rule = 0;
        sum += r.unpack_rule(rule_uid, rule) ? rule_uid + rule : 0;
    }
    {
        Tptl_imp_load_group_member_unpack r(data, n);
        open_and_unpack(r, sum);
        sum += r.unpack_frame().size();
    }
    {
        Tptl_imp_load_group_member_ret_unpack r(data, n);
        open_and_unpack(r, sum);
        std::span<const uint8_t> enclosed;
        std::vector<uint32_t> members, muted;
        r.unpack_members(enclosed, members, muted);
        sum += enclosed.size() + members.size() + muted.size();
    }
    {
        // The field reader alone, as over a member block.
        Tptl_get_mem r(data, n);
        std::string text;
        std::wstring wide;
        // A five-byte array gives the fixed-array GetString form a small bound to keep against
        // arbitrary data.
        char small[5];
        sum += r.GetUint16() + r.GetString(small) + r.GetString(text) + r.GetUniString(wide) + r.GetUint64();
    }
    return sum;
}
