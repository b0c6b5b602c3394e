// Readers of one member of a request's JSON object with the fixed conversions the routes share: a member
// is taken by its text form (numbers may come as JSON numbers or numeric strings). An object or array
// member cannot be converted and throws Json::LogicError.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

std::string safeGetStr(const Json::Value& json, const std::string& name, const std::string& default_value);
// atol of the text form, cut to 32 bits; 0 when missing.
std::uint32_t fastGetUInt32(const Json::Value& json, const std::string& name);
// atoll of the text form; 0 when missing.
std::uint64_t fastGetUInt64(const Json::Value& json, const std::string& name);
// atoi of the text form; 0 when missing.
int fastGetInt(const Json::Value& json, const std::string& name);
// True exactly for the text forms "1", "true" and "yes"; the default when missing.
bool safeGetBool(const Json::Value& json, const std::string& name, bool default_value);
