/*
 * Each reader takes a member by its text form: textOf yields that text only for a member present
 * in an object, and each reader converts it or falls back to its default or 0.
 */
#include "ztlogin/src/request_fields.h"

#include <cstdlib>

namespace {

// The member's text form, or nothing when the member is missing.
bool textOf(const Json::Value& json, const std::string& name, std::string& text) {
    // A body that is not an object (null, an array, a number) counts as missing for every member.
    if (!json.isObject() || !json.isMember(name)) return false;
    text = json[name].asString();
    return true;
}

}  // namespace

std::string safeGetStr(const Json::Value& json, const std::string& name, const std::string& default_value) {
    std::string text;
    return textOf(json, name, text) ? text : default_value;
}

// strtol and strtoll saturate where atol and atoll leave overflow undefined; glibc's atol behaves alike.
std::uint32_t fastGetUInt32(const Json::Value& json, const std::string& name) {
    std::string text;
    if (!textOf(json, name, text)) return 0;
    // strtol stops at the first non-digit, so "12x" gives 12 and "abc" gives 0. A negative text
    // wraps in the cast: "-1" gives 4294967295.
    return static_cast<std::uint32_t>(std::strtol(text.c_str(), nullptr, 10));
}

std::uint64_t fastGetUInt64(const Json::Value& json, const std::string& name) {
    std::string text;
    if (!textOf(json, name, text)) return 0;
    return static_cast<std::uint64_t>(std::strtoll(text.c_str(), nullptr, 10));
}

int fastGetInt(const Json::Value& json, const std::string& name) {
    std::string text;
    if (!textOf(json, name, text)) return 0;
    return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
}

bool safeGetBool(const Json::Value& json, const std::string& name, bool default_value) {
    std::string text;
    if (!textOf(json, name, text)) return default_value;
    // The match is exact and case-sensitive: "TRUE", "on" or "2" all give false, not the default.
    return text == "1" || text == "true" || text == "yes";
}
