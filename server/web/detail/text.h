// Small text helpers of the layer: percent coding, case-insensitive comparison, form parsing.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web::detail {

// The value of a hex digit, or -1 for any other byte.
int hexValue(char c);
bool iequals(std::string_view a, std::string_view b);
std::string toLower(std::string_view s);
// Decodes %XX (invalid escapes stay as they are); `plusIsSpace` for form and query text.
std::string percentDecode(std::string_view s, bool plusIsSpace);
// Encodes every byte outside the unreserved set and `keep`.
std::string percentEncode(std::string_view s, std::string_view keep);
// Appends "name=value" pairs of a query or form body, decoded.
void parseUrlEncoded(std::string_view text, std::vector<std::pair<std::string, std::string>>& out);
// Whether a header value's comma-separated tokens name `token` (case-insensitive, ignoring parameters,
// refusing q=0).
bool headerHasToken(std::string_view value, std::string_view token);

}  // namespace web::detail
