// UTF-8 helpers of the wire protocol: wide text conversion (locale independent) and cutting texts
// at a character boundary.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

// One wide character per code point; code points that UTF-8 cannot carry become U+FFFD.
std::string unicode_to_utf8(std::wstring_view text);
// Malformed sequences become U+FFFD.
std::wstring utf8_to_unicode(std::string_view text);

// Length of the longest prefix of text of at most max bytes that does not end inside a
// multi-byte character.
std::size_t ptl_utf8_prefix(std::string_view text, std::size_t max);

// The text of a record's string field: up to its NUL, never past the array.
template <std::size_t N>
std::string_view ptl_field_text(const char (&field)[N]) {
    return std::string_view(field, ::strnlen(field, N - 1));
}

// Fills a record's string field with at most N - 1 bytes of text, cut at a character boundary,
// and the NUL. Returns false when the text was cut.
template <std::size_t N>
bool ptl_set_text(char (&field)[N], std::string_view text) {
    const std::size_t n = ptl_utf8_prefix(text, N - 1);
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, N - n);
    return n == text.size();
}
