// What the strict reading of a request body refuses beyond what jsoncpp refuses itself: jsoncpp takes
// bytes that are not UTF-8, a \u escape of a lone low surrogate, and comments in places it reads them
// even when told not to. None of it can be stored as sent in a utf8mb4 column or read back unchanged.
#pragma once

#include <string_view>

namespace web::detail {

// Why `text` cannot be a strict JSON body: invalid UTF-8 (overlong forms and surrogates written in
// UTF-8 included), an escaped surrogate that is not half of a pair, or a comment. Empty when none;
// everything else is left to the JSON reader.
std::string_view strictJsonFault(std::string_view text);

}  // namespace web::detail
