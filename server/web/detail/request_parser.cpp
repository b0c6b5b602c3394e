#include "web/detail/request_parser.h"

#include <string>

#include "web/detail/text.h"

namespace web::detail {

namespace {

bool isTokenChar(char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s) {
        if (!isTokenChar(c)) return false;
    }
    return true;
}

HttpMethod methodFrom(std::string_view m) {
    switch (m.size()) {
        case 3:
            if (m == "GET") return Get;
            if (m == "PUT") return Put;
            break;
        case 4:
            if (m == "POST") return Post;
            if (m == "HEAD") return Head;
            break;
        case 5:
            if (m == "PATCH") return Patch;
            break;
        case 6:
            if (m == "DELETE") return Delete;
            break;
        case 7:
            if (m == "OPTIONS") return Options;
            break;
    }
    return Invalid;
}

std::string_view trimOws(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

ParseOutcome error(int status) {
    ParseOutcome o;
    o.status = ParseStatus::Error;
    o.errorStatus = status;
    return o;
}

bool parseDecimal(std::string_view s, std::size_t& out) {
    if (s.empty() || s.size() > 18) return false;
    std::size_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::size_t>(c - '0');
    }
    out = v;
    return true;
}

// Decodes a chunked body starting at `pos`; Complete sets `end` past the trailers.
ParseStatus decodeChunked(std::string_view data, std::size_t pos, std::size_t maxBody, std::string& body,
                          std::size_t& end, int& status) {
    for (;;) {
        const auto lineEnd = data.find("\r\n", pos);
        if (lineEnd == std::string_view::npos) {
            if (data.size() - pos > 1024) {
                status = 400;
                return ParseStatus::Error;
            }
            return ParseStatus::Incomplete;
        }
        std::string_view line = data.substr(pos, lineEnd - pos);
        if (const auto semi = line.find(';'); semi != std::string_view::npos) line = line.substr(0, semi);
        line = trimOws(line);
        if (line.empty() || line.size() > 15) {
            status = 400;
            return ParseStatus::Error;
        }
        std::size_t size = 0;
        for (const char c : line) {
            int v;
            if (c >= '0' && c <= '9')
                v = c - '0';
            else if (c >= 'a' && c <= 'f')
                v = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                v = c - 'A' + 10;
            else {
                status = 400;
                return ParseStatus::Error;
            }
            size = size * 16 + static_cast<std::size_t>(v);
        }
        pos = lineEnd + 2;
        if (size == 0) {
            // Trailer fields are read and dropped, up to the empty line.
            for (;;) {
                const auto te = data.find("\r\n", pos);
                if (te == std::string_view::npos) return ParseStatus::Incomplete;
                if (te == pos) {
                    end = te + 2;
                    return ParseStatus::Complete;
                }
                pos = te + 2;
            }
        }
        if (body.size() + size > maxBody) {
            status = 413;
            return ParseStatus::Error;
        }
        if (data.size() < pos + size + 2) return ParseStatus::Incomplete;
        if (data.substr(pos + size, 2) != "\r\n") {
            status = 400;
            return ParseStatus::Error;
        }
        body.append(data.data() + pos, size);
        pos += size + 2;
    }
}

}  // namespace

ParseOutcome parseRequest(std::string_view data, const ParseLimits& limits, HttpRequest& out) {
    // Empty lines before a request are ignored, as clients may send them after a body.
    std::size_t start = 0;
    while (start + 1 < data.size() && data[start] == '\r' && data[start + 1] == '\n') start += 2;

    const auto headEnd = data.find("\r\n\r\n", start);
    if (headEnd == std::string_view::npos) {
        if (data.size() - start > limits.maxHeaderBytes) return error(431);
        return {};
    }
    if (headEnd - start > limits.maxHeaderBytes) return error(431);

    // Request line.
    const auto lineEnd = data.find("\r\n", start);
    const std::string_view requestLine = data.substr(start, lineEnd - start);
    const auto sp1 = requestLine.find(' ');
    const auto sp2 = requestLine.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return error(400);
    const std::string_view method = requestLine.substr(0, sp1);
    std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = requestLine.substr(sp2 + 1);
    if (!isToken(method) || target.empty()) return error(400);
    for (const char c : target) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return error(400);
    }
    bool http10;
    if (version == "HTTP/1.1") {
        http10 = false;
    } else if (version == "HTTP/1.0") {
        http10 = true;
    } else if (version.size() == 8 && version.substr(0, 5) == "HTTP/") {
        return error(505);
    } else {
        return error(400);
    }

    if (target.front() != '/') {
        // Absolute form: the path starts after the authority.
        const auto scheme = target.find("://");
        if (target == "*") {
        } else if (scheme != std::string_view::npos) {
            const auto slash = target.find('/', scheme + 3);
            target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
        } else {
            return error(400);
        }
    }
    if (const auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    const auto qmark = target.find('?');
    out.setMethod(methodFrom(method));
    out.setPath(percentDecode(target.substr(0, qmark), false));
    out.setQuery(qmark == std::string_view::npos ? std::string() : std::string(target.substr(qmark + 1)));
    out.setHttp10(http10);

    // Header fields.
    bool haveLength = false;
    bool chunked = false;
    bool expect = false;
    std::size_t length = 0;
    std::size_t pos = lineEnd + 2;
    while (pos < headEnd + 2) {
        const auto e = data.find("\r\n", pos);
        const std::string_view line = data.substr(pos, e - pos);
        pos = e + 2;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return error(400);
        const std::string_view name = line.substr(0, colon);
        if (!isToken(name)) return error(400);  // also refuses folded lines and blanks before the colon
        const std::string_view value = trimOws(line.substr(colon + 1));
        for (const char c : value) {
            if (c == '\0' || c == '\r' || c == '\n') return error(400);
        }
        std::string lname = toLower(name);
        if (lname == "content-length") {
            std::size_t n;
            if (!parseDecimal(value, n) || (haveLength && n != length)) return error(400);
            haveLength = true;
            length = n;
        } else if (lname == "transfer-encoding") {
            if (!iequals(value, "chunked")) return error(headerHasToken(value, "chunked") ? 400 : 501);
            if (chunked) return error(400);
            chunked = true;
        } else if (lname == "expect") {
            if (iequals(value, "100-continue")) expect = true;
        }
        out.appendHeader(std::move(lname), std::string(value));
    }
    if (chunked && (haveLength || http10)) return error(400);

    const std::size_t bodyStart = headEnd + 4;
    if (chunked) {
        std::string body;
        std::size_t end = 0;
        int status = 400;
        const auto st = decodeChunked(data, bodyStart, limits.maxBodyBytes, body, end, status);
        if (st == ParseStatus::Error) return error(status);
        if (st == ParseStatus::Incomplete) {
            ParseOutcome o;
            o.expectContinue = expect && data.size() == bodyStart;
            return o;
        }
        out.setBody(std::move(body));
        ParseOutcome o;
        o.status = ParseStatus::Complete;
        o.consumed = end;
        return o;
    }
    if (length > limits.maxBodyBytes) return error(413);
    if (data.size() < bodyStart + length) {
        ParseOutcome o;
        o.needTotal = bodyStart + length;
        o.expectContinue = expect && data.size() == bodyStart;
        return o;
    }
    out.setBody(std::string(data.substr(bodyStart, length)));
    ParseOutcome o;
    o.status = ParseStatus::Complete;
    o.consumed = bodyStart + length;
    return o;
}

}  // namespace web::detail
