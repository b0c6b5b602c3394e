// What a client does with a packed reply: check its type, undo the brotli compression and read the
// JSON text.
#pragma once

#include <json/json.h>

#include <optional>
#include <string>

namespace zt::test {

// The bytes a brotli stream decodes to; nothing when it is not one.
std::optional<std::string> unbrotli(const std::string& bytes);
// The content type is this one, with or without parameters.
bool hasType(const std::string& contentType, const std::string& type);
// The JSON text parsed; null when it does not parse.
Json::Value parseJson(const std::string& text);

}  // namespace zt::test
