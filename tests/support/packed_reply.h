// What a client does with a packed reply: check its type, undo the brotli compression and read the
// JSON text.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <optional>
#include <string>

#include "http_client.h"

namespace zt::test {

// The bytes a brotli stream decodes to; nothing when they are not one whole stream.
std::optional<std::string> unbrotli(const std::string& bytes);
// The same, and nothing unless they decode to exactly `size` bytes.
std::optional<std::string> unbrotli(const std::string& bytes, std::size_t size);
// The content type is this one, with or without parameters.
bool hasType(const std::string& contentType, const std::string& type);
// The JSON text parsed; null when it does not parse.
Json::Value parseJson(const std::string& text);
// The JSON text without indentation or line breaks.
std::string compactJson(const Json::Value& value);

// A packed reply as a device reads it.
struct PackedReply {
    HttpAnswer answer;
    std::string plain;  // the body decompressed
    Json::Value json;   // null unless plain parsed
    bool decoded = false;
};

// Reads the answer without judging it: decoded only for a 200 whose body is brotli of exactly the
// X-O-Size it announces.
PackedReply readPacked(HttpAnswer answer);

// How a route sends a brotli reply of type application/octet-stream.
struct PackedForm {
    std::string encoding;  // the Content-Encoding it names, "" for none
    bool sized = true;     // X-O-Size announces the decoded size; else there is no X-O-Size
};

// Expects a 200 reply of that form whose body is one brotli stream; decoded false (after a failure)
// when the body is not one.
PackedReply expectPacked(const HttpAnswer& answer, const PackedForm& form);

}  // namespace zt::test
