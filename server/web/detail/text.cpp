/*
 * Byte-level text helpers for the HTTP layer: hex digits, ASCII case folding, percent decoding and
 * encoding, splitting query or form text into decoded pairs, and finding a token in a
 * comma-separated header value. Each works byte by byte, so multi-byte UTF-8 passes through
 * untouched.
 */
#include "web/detail/text.h"

#include <cctype>
#include <cstdlib>

namespace web::detail {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

namespace {
// Folds only 'A'..'Z'; every other byte stays as it is, so iequals and toLower fold ASCII case
// alone.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string toLower(std::string_view s) {
    std::string r(s);
    for (auto& c : r) c = lower(c);
    return r;
}

std::string percentDecode(std::string_view s, bool plusIsSpace) {
    std::string r;
    r.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // Needs two bytes after the '%': "%41" becomes "A", while "a%4" is cut short and "%zz" has
        // no hex digits, so in both the '%' is copied as it is.
        if (c == '%' && i + 2 < s.size()) {
            const int hi = hexValue(s[i + 1]);
            const int lo = hexValue(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                r += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        // A '+' that came from "%2B" was appended above, so only a literal '+' turns into a space.
        r += (plusIsSpace && c == '+') ? ' ' : c;
    }
    return r;
}

std::string percentEncode(std::string_view s, std::string_view keep) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string r;
    r.reserve(s.size());
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        // The byte goes to isalnum as unsigned char, as that call needs for bytes above 0x7F; a
        // space becomes "%20", and '/' stays only when `keep` holds it.
        if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~' ||
            keep.find(c) != std::string_view::npos) {
            r += c;
        } else {
            r += '%';
            r += digits[u >> 4];
            r += digits[u & 15];
        }
    }
    return r;
}

void parseUrlEncoded(std::string_view text, std::vector<std::pair<std::string, std::string>>& out) {
    while (!text.empty()) {
        const auto amp = text.find('&');
        const std::string_view part = text.substr(0, amp);
        // Empty parts from "a=1&&b=2" or a trailing '&' are skipped; a part without '=' gives an
        // empty value, so "x&y=2" yields (x, "") and (y, "2").
        if (!part.empty()) {
            const auto eq = part.find('=');
            out.emplace_back(
                percentDecode(part.substr(0, eq), true),
                eq == std::string_view::npos ? std::string() : percentDecode(part.substr(eq + 1), true));
        }
        if (amp == std::string_view::npos) break;
        text.remove_prefix(amp + 1);
    }
}

bool headerHasToken(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        const auto comma = value.find(',');
        std::string_view item = value.substr(0, comma);
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        std::string_view params;
        if (const auto semi = item.find(';'); semi != std::string_view::npos) {
            params = item.substr(semi + 1);
            item = item.substr(0, semi);
        }
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        // Parameters after ';' are set aside and the item is trimmed of spaces and tabs first, so
        // " gzip ;q=1" matches "gzip".
        if (!iequals(item, token)) continue;
        // "q=0", "q=0.0", ... refuse the coding.
        const auto q = params.find("q=");
        if (q != std::string_view::npos) {
            const std::string qs(params.substr(q + 2));
            // strtod reads the leading number: "q=0.5" gives 0.5 and accepts, while "q=0" or text
            // with no number, read as 0, refuses.
            if (std::strtod(qs.c_str(), nullptr) <= 0.0) return false;
        }
        return true;
    }
    return false;
}

}  // namespace web::detail
