// Every reader over thousands of random and mutated frames; the sanitizers catch any stray access.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "protocol/ptl_protocol.h"
#include "read_all.h"

namespace {

// Valid frames of every record to mutate.
std::vector<std::vector<uint8_t>> seeds() {
    // Each block packs one record type with a few sample values and copies out its finished frame
    // before the pack object goes out of scope, giving eight frames in the order written.
    std::vector<std::vector<uint8_t>> out;
    const auto keep = [&out](std::span<const uint8_t> f) { out.emplace_back(f.begin(), f.end()); };
    {
        Tptl_imp_login_fast_pack p(ptl_cmd::login_fast, 1024);
        ptl_set_text(p.key, "0123456789abcdef0123456789abcdef");
        p.pack();
        p.Done();
        keep(p.GetFrame());
    }
    {
        Tptl_imp_data_server_pack p(ptl_cmd::data_server, 16384);
        ptl_set_text(p.pushtext, "push");
        ptl_set_text(p.content, "content \xE4\xB8\xAD");
        p.pack();
        p.Done();
        keep(p.GetFrame());
    }
    {
        Tptl_imp_friend_init_pack p(ptl_cmd::friend_init, 8192);
        const std::vector<uint32_t> uids{1, 2, 3, 4};
        p.pack_uids(uids);
        keep(p.GetFrame());
    }
    {
        Tptl_imp_message_status_report_pack p(ptl_cmd::message_status_report, 1024);
        const std::vector<Tptl_status_pair> pairs{{1, 2}, {3, 4}};
        p.pack_pairs(pairs);
        keep(p.GetFrame());
    }
    {
        Tptl_imp_sync_user_pack p(ptl_cmd::sync_user, 1024);
        p.pack_user_notice(1, 2, std::string_view("name"), std::string_view("show"));
        keep(p.GetFrame());
    }
    {
        Tptl_imp_load_group_member_ret_pack p(ptl_cmd::load_group_member_ret, 16384);
        // The enclosed block is forty copies of one byte, only so pack_members has something of
        // some size to carry.
        const std::vector<uint8_t> inner(40, 0x1C);
        const std::vector<uint32_t> members{5, 6}, muted{6};
        p.pack_members(inner, members, muted);
        keep(p.GetFrame());
    }
    {
        Tptl_imp_sync_group_pack p(ptl_cmd::sync_group, 1024);
        const std::vector<uint32_t> uids{9, 10};
        p.pack_uids(uids);
        keep(p.GetFrame());
    }
    {
        Tptl_imp_broadcast_state_pack p(ptl_cmd::broadcast_state, 128);
        const std::vector<Tptl_state_entry> states{{1, 1}, {2, 2}};
        p.pack_states(states);
        keep(p.GetFrame());
    }
    return out;
}

TEST(RandomFrames, ReadersSurviveRandomBytes) {
    // A fixed seed feeds the same bytes on every run, so any failure repeats.
    std::mt19937 rng(20230605);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<std::size_t> length(0, 300);
    for (int i = 0; i < 2000; ++i) {
        // Lengths run from 0 to 300, so empty and too-short buffers are read as well as longer
        // ones.
        std::vector<uint8_t> bytes(length(rng));
        for (auto& b : bytes) b = static_cast<uint8_t>(byte(rng));
        if (bytes.size() >= 6 && i % 2 == 0) {
            // Often a plausible head, so that the readers get past it.
            bytes[0] = static_cast<uint8_t>(bytes.size()), bytes[1] = static_cast<uint8_t>(bytes.size() >> 8);
            bytes[2] = 0x1C, bytes[3] = 0x1D, bytes[4] = 0x1E, bytes[5] = 0x1F;
        }
        read_all_records(bytes.data(), bytes.size());
    }
}

TEST(RandomFrames, ReadersSurviveMutatedFrames) {
    std::mt19937 rng(30230605);
    std::uniform_int_distribution<int> byte(0, 255);
    const auto base = seeds();
    ASSERT_FALSE(base.empty());
    // Every seed must pass the frame check first, so mutations start from bytes the readers accept
    // and break partway in.
    for (const auto& seed : base) ASSERT_TRUE(ptl_is_frame(seed.data(), seed.size()));
    for (int i = 0; i < 4000; ++i) {
        std::vector<uint8_t> bytes = base[static_cast<std::size_t>(i) % base.size()];
        // The edit count cycles from 1 to 8 with i, while the seed cycles with i modulo the seed
        // count.
        const int edits = 1 + i % 8;
        for (int e = 0; e < edits; ++e) {
            // This range needs a non-empty buffer; that holds because the seeds are non-empty and
            // the cut below keeps at least one byte.
            const std::size_t at = std::uniform_int_distribution<std::size_t>(0, bytes.size() - 1)(rng);
            switch (byte(rng) % 4) {
                case 0:
                    bytes[at] = static_cast<uint8_t>(byte(rng));
                    break;
                case 1:
                    bytes[at] = 0xFF;  // large counts and lengths
                    break;
                case 2:
                    // Cutting at 0 would empty the buffer, so one byte always stays; otherwise it
                    // ends just before the chosen byte.
                    bytes.resize(std::max<std::size_t>(at, 1));  // cut short
                    break;
                default:
                    // An inserted byte shifts everything after it by one, misaligning every later
                    // field.
                    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                 static_cast<uint8_t>(byte(rng)));
            }
        }
        read_all_records(bytes.data(), bytes.size());
    }
}

}  // namespace
