/*
 * Writes a jsoncpp value as compact JSON by walking the value itself: appendValue writes each type
 * directly, strings and member names go through appendJsonEscaped, and reals through appendReal.
 * When the walk reaches a value that carries a comment, it stops. appendCompactJson then cuts the
 * output back to where it began and lets a jsoncpp StreamWriter write the whole value. That writer
 * is set for no indentation and UTF-8 emitted as it stands, and is built once per thread.
 */
#include "web/detail/json_writer.h"

#include <json/writer.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>

#include "web/json_text.h"

namespace web::detail {

namespace {

// Values that carry comments are rare (only a reader that keeps comments makes them); jsoncpp's own
// writer writes those.
bool hasComment(const Json::Value& v) {
    return v.hasComment(Json::commentBefore) || v.hasComment(Json::commentAfterOnSameLine) ||
           v.hasComment(Json::commentAfter);
}

void appendWithJsoncpp(const Json::Value& v, std::string& out) {
    // A thread_local writer is built on first use in each thread, so threads never share one and
    // later calls skip the builder.
    thread_local const std::unique_ptr<Json::StreamWriter> writer = [] {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        b["emitUTF8"] = true;
        return std::unique_ptr<Json::StreamWriter>(b.newStreamWriter());
    }();
    std::ostringstream s;
    writer->write(v, &s);
    out += s.view();
}

void appendQuoted(const char* begin, const char* end, std::string& out) {
    out += '"';
    appendJsonEscaped(std::string_view(begin, static_cast<std::size_t>(end - begin)), out);
    out += '"';
}

void appendReal(double d, std::string& out) {
    if (!std::isfinite(d)) {
        // NaN has no JSON form and becomes null; an infinity becomes a literal far beyond the
        // range of a double.
        out += std::isnan(d) ? "null" : d < 0 ? "-1e+9999" : "1e+9999";
        return;
    }
    char buf[40];
    // Seventeen significant digits are enough to round-trip any double: 0.1 gives
    // "0.10000000000000001", 3.0 gives "3", which the loop below turns into "3.0", and 1e20 gives
    // "1e+20", which already counts as real.
    const int n = std::snprintf(buf, sizeof buf, "%.17g", d);
    std::string_view text(buf, static_cast<std::size_t>(n));
    const std::size_t start = out.size();
    out += text;
    // A locale's decimal comma is written as a point, and a whole number keeps a sign that it was real.
    bool point = false;
    for (std::size_t i = start; i < out.size(); ++i) {
        // snprintf follows the C locale's LC_NUMERIC, so a comma here can only be that locale's
        // decimal separator.
        if (out[i] == ',') out[i] = '.';
        if (out[i] == '.' || out[i] == 'e') point = true;
    }
    if (!point) out += ".0";
}

template <typename T>
void appendInteger(T v, std::string& out) {
    // Twenty-four bytes hold the longest 64-bit value, "-9223372036854775808" (20 characters),
    // with room to spare.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// False, with part of the text written, at a value that carries a comment.
bool appendValue(const Json::Value& v, std::string& out) {
    // The check comes first at every level, so a comment anywhere in the tree fails the whole
    // walk.
    if (hasComment(v)) return false;
    switch (v.type()) {
        case Json::nullValue:
            out += "null";
            break;
        case Json::intValue:
            appendInteger(v.asLargestInt(), out);
            break;
        case Json::uintValue:
            appendInteger(v.asLargestUInt(), out);
            break;
        case Json::realValue:
            appendReal(v.asDouble(), out);
            break;
        case Json::stringValue: {
            const char* begin = nullptr;
            const char* end = nullptr;
            if (v.getString(&begin, &end)) appendQuoted(begin, end, out);
            break;
        }
        case Json::booleanValue:
            out += v.asBool() ? "true" : "false";
            break;
        case Json::arrayValue: {
            out += '[';
            const Json::ArrayIndex size = v.size();
            for (Json::ArrayIndex i = 0; i < size; ++i) {
                if (i > 0) out += ',';
                // The failure goes straight up without closing the bracket; appendCompactJson
                // throws the partial text away.
                if (!appendValue(v[i], out)) return false;
            }
            out += ']';
            break;
        }
        case Json::objectValue: {
            // Members come in the order of the value's own map, as jsoncpp's member names do.
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ',';
                first = false;
                const char* end = nullptr;
                // memberName with an end pointer gives the name's bytes in place, embedded NULs
                // included, without building a std::string.
                const char* begin = it.memberName(&end);
                appendQuoted(begin, end, out);
                out += ':';
                if (!appendValue(*it, out)) return false;
            }
            out += '}';
            break;
        }
    }
    return true;
}

}  // namespace

void appendCompactJson(const Json::Value& value, std::string& out) {
    const std::size_t start = out.size();
    if (!appendValue(value, out)) {
        // Only the text written by this call is dropped; whatever `out` held before is kept.
        out.resize(start);
        appendWithJsoncpp(value, out);
    }
}

}  // namespace web::detail

namespace web {

void appendJsonEscaped(std::string_view text, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char* const end = text.data() + text.size();
    // Clean bytes are appended in one run up to each byte that needs escaping. For a"b, "a" is
    // appended, then \", and the run restarts at b, which the append after the loop writes.
    const char* run = text.data();  // bytes that need no escape are appended in runs
    for (const char* p = text.data(); p != end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(run, p);
        run = p + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default: {
                const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
                out.append(esc, sizeof esc);
            }
        }
    }
    out.append(run, end);
}

}  // namespace web
