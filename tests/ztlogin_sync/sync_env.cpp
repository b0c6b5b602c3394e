#include "sync_env.h"

#include <brotli/decode.h>

#include <sstream>

namespace zt::test::sync {

std::unique_ptr<Installation> SyncSuite::install_;

std::optional<std::string> unbrotli(const std::string& bytes, std::size_t size) {
    std::string out(size, '\0');
    std::size_t got = size;
    const auto result =
        BrotliDecoderDecompress(bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()), &got,
                                reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || got != size) return std::nullopt;
    return out;
}

std::optional<std::string> unbrotli(const std::string& bytes) {
    const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    std::string out;
    std::size_t in_left = bytes.size();
    const auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data());
    for (;;) {
        std::uint8_t chunk[16384];
        std::size_t out_left = sizeof(chunk);
        std::uint8_t* next = chunk;
        const auto result =
            BrotliDecoderDecompressStream(state.get(), &in_left, &in, &out_left, &next, nullptr);
        out.append(reinterpret_cast<const char*>(chunk), sizeof(chunk) - out_left);
        if (result == BROTLI_DECODER_RESULT_SUCCESS) return in_left == 0 ? std::optional(out) : std::nullopt;
        if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return std::nullopt;
    }
}

Json::Value parseJson(const std::string& text) {
    Json::Value value;
    std::istringstream in(text);
    if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &value, nullptr)) return Json::Value();
    return value;
}

std::string compactJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

HttpAnswer SyncSuite::post(const std::string& path, const Json::Value& body) {
    return httpPost(in().httpPort(), path, compactJson(body)).value_or(HttpAnswer{});
}

Packed SyncSuite::postPacked(const std::string& path, const Json::Value& body) {
    Packed p;
    p.answer = post(path, body);
    const std::string size = p.answer.header("x-o-size");
    if (p.answer.status != 200 || size.empty()) return p;
    const auto plain = unbrotli(p.answer.body, std::stoul(size));
    if (!plain) return p;
    p.plain = *plain;
    p.json = parseJson(p.plain);
    p.decoded = true;
    return p;
}

HttpAnswer SyncSuite::get(const std::string& target) {
    return httpRequest(in().httpPort(), "GET", target).value_or(HttpAnswer{});
}

std::uint64_t SyncSuite::insertDirect(std::uint32_t from, std::uint32_t to, std::uint32_t send_post,
                                      std::uint32_t recv_post, const std::string& content,
                                      std::uint64_t ref_mid) {
    return in()
        .db()
        ->execSqlSync(
            "INSERT INTO zelt_msg_data_user (send_uid, recv_uid, send_post, recv_post, content, "
            "send_time, ref_mid) VALUES (?, ?, ?, ?, ?, FROM_UNIXTIME(?), ?)",
            from, to, send_post, recv_post, content, std::uint32_t{1700000000}, ref_mid)
        .insertId();
}

std::uint64_t SyncSuite::insertGroupMessage(std::uint32_t gid, std::uint32_t from,
                                            const std::string& content) {
    return in()
        .db()
        ->execSqlSync("INSERT INTO zelt_msg_group_" + std::to_string(gid) +
                          " (send_uid, content, send_time) VALUES (?, ?, FROM_UNIXTIME(?))",
                      from, content, std::uint32_t{1700000000})
        .insertId();
}

std::uint64_t SyncSuite::insertAction(int flag_type, std::uint32_t flag_id, std::uint32_t recv_uid,
                                      std::uint64_t post_mid, std::uint32_t status,
                                      const std::string& content) {
    return in()
        .db()
        ->execSqlSync(
            "INSERT INTO zelt_msg_action_history (flag_type, flag_id, recv_uid, post_mid, status, "
            "content) VALUES (?, ?, ?, ?, ?, ?)",
            flag_type, flag_id, recv_uid, post_mid, status, content)
        .insertId();
}

}  // namespace zt::test::sync
