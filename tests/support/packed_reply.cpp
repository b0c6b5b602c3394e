#include "packed_reply.h"

#include <brotli/decode.h>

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
    for (;;) {
        std::uint8_t chunk[16384];
        std::size_t availableOut = sizeof(chunk);
        std::uint8_t* nextOut = chunk;
        const BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &availableIn, &nextIn,
                                                                    &availableOut, &nextOut, nullptr);
        out.append(reinterpret_cast<char*>(chunk), sizeof(chunk) - availableOut);
        if (r == BROTLI_DECODER_RESULT_SUCCESS) return out;
        if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return std::nullopt;
    }
}

bool hasType(const std::string& contentType, const std::string& type) {
    return contentType == type || contentType.rfind(type + ";", 0) == 0;
}

Json::Value parseJson(const std::string& text) {
    Json::CharReaderBuilder builder;
    Json::Value value;
    std::string errors;
    std::istringstream in(text);
    if (!Json::parseFromStream(builder, in, &value, &errors)) return Json::Value();
    return value;
}

}  // namespace zt::test
