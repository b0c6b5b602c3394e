/*
 * Packs and reads message_status_report frames: the fields, then count pairs of u64 server_mid and
 * u32 send_uid, 12 bytes each. pack_pairs writes the fields with count 0, then patches the count
 * to the number of pairs that fit. unpack_pairs reads as many pairs as the body holds.
 */
#include "protocol/ptl_imp_message_status_report.h"

#include <algorithm>

bool Tptl_imp_message_status_report_pack::pack(std::size_t tail) {
    return ptl_put_fields(*this, wire(), tail);
}

bool Tptl_imp_message_status_report_unpack::unpack() {
    return ptl_get_fields(*this, wire());
}

bool Tptl_imp_message_status_report_pack::pack_pairs(std::span<const Tptl_status_pair> pairs) {
    Reset();
    count = 0;
    const bool wrote = pack();
    std::size_t k = 0;
    if (wrote) {
        k = std::min({pairs.size(), std::size_t{0xFFFF}, EntriesThatFit(12, 0)});
        count = static_cast<uint16_t>(k);
        // count is the last wire field, so its u16 is the two bytes just written.
        PatchUint16(GetPosition() - 2, count);
        for (std::size_t i = 0; i < k; ++i) {
            PutUint64(pairs[i].server_mid);
            PutUint32(pairs[i].send_uid);
        }
    }
    if (k < pairs.size()) MarkShortened();
    return Done() && wrote && k == pairs.size();
}

std::vector<Tptl_status_pair> Tptl_imp_message_status_report_unpack::unpack_pairs() {
    const std::size_t k = EntriesLeft(count, 12);
    // If fewer pairs are present than count says, the frame is marked missed.
    if (k < count) missed = true;
    std::vector<Tptl_status_pair> pairs(k);
    for (auto& pair : pairs) {
        pair.server_mid = GetUint64();
        pair.send_uid = GetUint32();
    }
    return pairs;
}
