#include "web/detail/strict_json.h"

#include <array>
#include <boost/locale/utf.hpp>

#include "web/detail/text.h"

namespace web::detail {

namespace {

// The UTF-16 unit of the four hex digits at `p`, or -1 when there are not four; the JSON reader
// refuses such an escape itself.
long hexUnit(const char* p, const char* end) {
    if (end - p < 4) return -1;
    long unit = 0;
    for (int i = 0; i < 4; ++i) {
        const int d = hexValue(p[i]);
        if (d < 0) return -1;
        unit = unit * 16 + d;
    }
    return unit;
}

bool isHighSurrogate(long unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isLowSurrogate(long unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Bytes that need no look in a string (plain ASCII but the quote and the backslash) and outside one
// (plain ASCII but the quote and the slash), as a table: one load a byte.
struct PlainBytes {
    std::array<bool, 256> inString{};
    std::array<bool, 256> outside{};
    constexpr PlainBytes() {
        for (int c = 0; c < 0x80; ++c) {
            inString[c] = c != '"' && c != '\\';
            outside[c] = c != '"' && c != '/';
        }
    }
};
constexpr PlainBytes kPlain;

}  // namespace

std::string_view strictJsonFault(std::string_view text) {
    using Utf8 = boost::locale::utf::utf_traits<char>;
    const char* p = text.data();
    const char* const end = p + text.size();
    bool inString = false;
    while (p < end) {
        // Most bytes are plain ASCII that means nothing here; they are passed over in a tight loop.
        if (inString) {
            while (p < end && kPlain.inString[static_cast<unsigned char>(*p)]) ++p;
        } else {
            while (p < end && kPlain.outside[static_cast<unsigned char>(*p)]) ++p;
        }
        if (p == end) break;
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x80) {
            // Rejects overlong forms, surrogates and code points past U+10FFFF, as RFC 3629 does.
            const auto point = Utf8::decode(p, end);
            if (point == boost::locale::utf::illegal || point == boost::locale::utf::incomplete)
                return "the body is not UTF-8";
            continue;
        }
        ++p;
        if (!inString) {
            // JSON has no '/' outside strings: this starts a comment, which jsoncpp would read.
            if (c == '/') return "the body holds a comment";
            inString = c == '"';
            continue;
        }
        if (c == '"') {
            inString = false;
            continue;
        }
        if (c != '\\' || p == end) continue;
        // A byte after the backslash that is not ASCII is left for the UTF-8 check above.
        if (*p != 'u') {
            if (static_cast<unsigned char>(*p) < 0x80) ++p;
            continue;
        }
        ++p;
        const long unit = hexUnit(p, end);
        if (unit < 0) continue;
        p += 4;
        if (isLowSurrogate(unit)) return "the body holds a lone surrogate";
        if (!isHighSurrogate(unit)) continue;
        if (end - p < 6 || p[0] != '\\' || p[1] != 'u' || !isLowSurrogate(hexUnit(p + 2, end)))
            return "the body holds a lone surrogate";
        p += 6;
    }
    return {};
}

}  // namespace web::detail
