/*
 * Undoes brotli compression, checks content types and parses JSON for tests of packed HTTP
 * replies. readPacked only reports whether an answer decodes. expectPacked records a gtest failure
 * for each part that differs from the form and still decodes what it can.
 */
#include "packed_reply.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>

namespace zt::test {

std::optional<std::string> unbrotli(const std::string& bytes) {
    std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    std::string out;
    std::size_t availableIn = bytes.size();
    auto nextIn = reinterpret_cast<const std::uint8_t*>(bytes.data());
    // Decodes into a 16 KiB chunk on each pass and appends what came out. Only NEEDS_MORE_OUTPUT
    // loops, so truncated input or a corrupt stream yields nothing.
    for (;;) {
        std::uint8_t chunk[16384];
        std::size_t availableOut = sizeof(chunk);
        std::uint8_t* nextOut = chunk;
        const BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &availableIn, &nextIn,
                                                                    &availableOut, &nextOut, nullptr);
        out.append(reinterpret_cast<char*>(chunk), sizeof(chunk) - availableOut);
        // Bytes after the end of the stream are no part of a packed reply.
        if (r == BROTLI_DECODER_RESULT_SUCCESS) return availableIn == 0 ? std::optional(out) : std::nullopt;
        if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return std::nullopt;
    }
}

std::optional<std::string> unbrotli(const std::string& bytes, std::size_t size) {
    auto out = unbrotli(bytes);
    if (!out || out->size() != size) return std::nullopt;
    return out;
}

bool hasType(const std::string& contentType, const std::string& type) {
    // rfind at position 0 is a prefix test: "text/plain; charset=utf-8" matches "text/plain", but
    // "text/plainx" does not.
    return contentType == type || contentType.rfind(type + ";", 0) == 0;
}

Json::Value parseJson(const std::string& text) {
    Json::CharReaderBuilder builder;
    Json::Value value;
    std::string errors;
    std::istringstream in(text);
    // A parse error returns a null value, not a partly parsed one.
    if (!Json::parseFromStream(builder, in, &value, &errors)) return Json::Value();
    return value;
}

std::string compactJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

PackedReply readPacked(HttpAnswer answer) {
    PackedReply p;
    p.answer = std::move(answer);
    const std::string size = p.answer.header("x-o-size");
    // The digit check keeps stoul from seeing a sign or other text; any failure returns the answer
    // with decoded false.
    if (p.answer.status != 200 || size.empty() || size.find_first_not_of("0123456789") != std::string::npos)
        return p;
    const auto plain = unbrotli(p.answer.body, std::stoul(size));
    if (!plain) return p;
    p.plain = *plain;
    p.json = parseJson(p.plain);
    p.decoded = true;
    return p;
}

PackedReply expectPacked(const HttpAnswer& answer, const PackedForm& form) {
    PackedReply p;
    p.answer = answer;
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_TRUE(hasType(answer.contentType, "application/octet-stream")) << answer.contentType << answer.body;
    EXPECT_EQ(answer.header("content-encoding"), form.encoding);
    if (!form.sized) {
        EXPECT_EQ(answer.header("x-o-size"), "");
    }
    // Decoded before the size check, since X-O-Size is compared with the length of the plain text.
    const auto plain = unbrotli(answer.body);
    // Failed EXPECTs above do not stop this; only a body that is not a single brotli stream
    // returns undecoded.
    if (!plain) {
        ADD_FAILURE() << "the reply is no brotli stream: " << answer.body;
        return p;
    }
    if (form.sized) {
        EXPECT_EQ(answer.header("x-o-size"), std::to_string(plain->size()));
    }
    p.plain = *plain;
    p.json = parseJson(p.plain);
    p.decoded = true;
    return p;
}

}  // namespace zt::test
