/*
 * Converts between wide strings and UTF-8 one code point at a time, with no locale involved.
 * Surrogates, values above U+10FFFF and malformed input become U+FFFD. ptl_utf8_prefix finds where
 * a byte limit can cut a UTF-8 text without splitting a character. It is used by the field writers
 * and the string-field helpers.
 */
#include "protocol/ptl_utf8.h"

#include <cstdint>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append_utf8(std::string& out, char32_t c) {
    // Lone surrogates and values past U+10FFFF cannot be encoded, so they become U+FFFD.
    if (c >= 0xD800 && c <= 0xDFFF) c = kReplacement;
    if (c > 0x10FFFF) c = kReplacement;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

}  // namespace

std::string unicode_to_utf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (const wchar_t w : text)
        append_utf8(out, static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(w)));
    return out;
}

std::wstring utf8_to_unicode(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t len = 0;
        char32_t c = 0;
        char32_t least = 0;
        if (b < 0x80) {
            len = 1, c = b;
        } else if (b >= 0xC2 && b <= 0xDF) {
            len = 2, c = b & 0x1F, least = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3, c = b & 0x0F, least = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4, c = b & 0x07, least = 0x10000;
        }
        bool ok = len != 0 && i + len <= text.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto cb = static_cast<unsigned char>(text[i + k]);
            ok = is_continuation(cb);
            c = (c << 6) | (cb & 0x3F);
        }
        // The least value rejects overlong forms. E0 80 80 decodes to 0, which is below 0x800.
        if (ok && (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
        if (ok) {
            out += static_cast<wchar_t>(c);
            i += len;
        } else {
            // A bad sequence costs one U+FFFD and one byte, so decoding resumes at the next byte.
            // For C3 28, the '(' is still read.
            out += static_cast<wchar_t>(kReplacement);
            ++i;
        }
    }
    return out;
}

std::size_t ptl_utf8_prefix(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text.size();
    // Back up over at most three continuation bytes; a longer run is not UTF-8 anyway.
    std::size_t n = max;
    // text[n] is the first byte left out, and it exists because the text is longer than max. For
    // 61 C3 A9 with max 2, text[2] is a continuation byte, so n backs up to 1.
    for (int step = 0; step < 3 && n > 0 && is_continuation(static_cast<unsigned char>(text[n])); ++step) --n;
    // A cut still inside a run, or a run reaching back to byte 0, falls back to the raw max.
    if (is_continuation(static_cast<unsigned char>(text[n])) && n != max) n = max;
    return n;
}
