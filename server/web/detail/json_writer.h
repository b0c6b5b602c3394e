// Compact JSON text of a jsoncpp value, byte for byte what jsoncpp's stream writer gives with no
// indentation and UTF-8 emitted as it stands, without its stream and member-name copies.
#pragma once

#include <json/value.h>

#include <string>

namespace web::detail {

// Appends the text of `value` to `out`.
void appendCompactJson(const Json::Value& value, std::string& out);

}  // namespace web::detail
