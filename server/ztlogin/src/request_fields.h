// Readers of one member of a request's JSON object with the fixed conversions the routes share: a member
// is taken by its text form (numbers may come as JSON numbers or numeric strings). An object or array
// member cannot be converted and throws Json::LogicError.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <variant>

std::string safeGetStr(const Json::Value& json, const std::string& name, const std::string& default_value);
// atol of the text form, cut to 32 bits; 0 when missing.
std::uint32_t fastGetUInt32(const Json::Value& json, const std::string& name);
// atoll of the text form; 0 when missing.
std::uint64_t fastGetUInt64(const Json::Value& json, const std::string& name);
// atoi of the text form; 0 when missing.
int fastGetInt(const Json::Value& json, const std::string& name);
// True exactly for the text forms "1", "true" and "yes"; the default when missing.
bool safeGetBool(const Json::Value& json, const std::string& name, bool default_value);

// One member of a request record: its name in the JSON object and the record's field it fills.
template <typename Record>
struct RequestField {
    const char* name;
    std::variant<std::uint32_t Record::*, std::uint64_t Record::*, int Record::*, bool Record::*,
                 std::string Record::*>
        field;
};

// Fills the record's fields in the order listed, each by the reader of its type: fastGetUInt32,
// fastGetUInt64, fastGetInt, safeGetBool with false or safeGetStr with "" for a missing member. Throws
// as those readers do.
template <typename Record>
void readFields(const Json::Value& json, Record& into, std::initializer_list<RequestField<Record>> fields) {
    for (const RequestField<Record>& f : fields) {
        std::visit(
            [&](auto member) {
                auto& value = into.*member;
                using Value = std::remove_reference_t<decltype(value)>;
                // No member is larger than its record. Left in, that case has the optimiser warn of a
                // string or a 64-bit number written past a small record.
                if constexpr (sizeof(Value) > sizeof(Record))
                    return;
                else if constexpr (std::is_same_v<Value, std::uint32_t>)
                    value = fastGetUInt32(json, f.name);
                else if constexpr (std::is_same_v<Value, std::uint64_t>)
                    value = fastGetUInt64(json, f.name);
                else if constexpr (std::is_same_v<Value, int>)
                    value = fastGetInt(json, f.name);
                else if constexpr (std::is_same_v<Value, bool>)
                    value = safeGetBool(json, f.name, false);
                else
                    value = safeGetStr(json, f.name, "");
            },
            f.field);
    }
}

// A record read by readFields from default values.
template <typename Record>
Record readRecord(const Json::Value& json, std::initializer_list<RequestField<Record>> fields) {
    Record record;
    readFields(json, record, fields);
    return record;
}
