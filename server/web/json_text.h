// JSON string escaping, shared by the layer's writer and by code that writes JSON text itself.
#pragma once

#include <string>
#include <string_view>

namespace web {

// Appends text as the contents of a JSON string, without the quotes: quote, backslash and control
// bytes escaped, every other byte (UTF-8 included) as it stands.
void appendJsonEscaped(std::string_view text, std::string& out);

}  // namespace web
