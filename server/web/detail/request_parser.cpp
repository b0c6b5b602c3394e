/*
 * Parses HTTP/1.0 and 1.1 requests incrementally: feed() takes each newly read span of bytes and
 * reports how many it consumed, moving step_ from Start through Head to either Length or the
 * chunked steps (ChunkSize, ChunkData, ChunkDataEnd, Trailer), and on to Done. Between calls, a
 * partial head waits in head_, a partial chunk-size or trailer line in line_, and the body in
 * body_; afterCr_ carries a CR seen at the end of one read into the next. On Complete the caller
 * must call take(), which hands over the request with its body and resets every field for the next
 * request on the connection. A refusal moves the parser to Failed and returns the status to answer
 * with (400, 413, 431, 501 or 505).
 */
#include "web/detail/request_parser.h"

#include <cstring>
#include <string>

#include "web/detail/text.h"

namespace web::detail {

namespace {

// These are the tchar characters of RFC 9110, the only ones allowed in methods and field names.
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

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool isScheme(std::string_view s) {
    if (s.empty() || !isAlpha(s.front())) return false;
    for (const char c : s) {
        if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

HttpMethod methodFrom(std::string_view m) {
    // Switching on the length first means at most two comparisons per method. A well-formed token
    // that names no method here becomes Invalid and is not refused.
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

// field-value (RFC 9110 5.5): visible ASCII, obs-text and blanks between them; any other control byte
// would reach whatever the value is handed on to.
bool isFieldValue(std::string_view s) {
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        // Tab is the only control byte allowed; bytes from 0x80 up (obs-text) pass.
        if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
    }
    return true;
}

// A trailer line is a field line as in the head: a name, a colon, a value.
bool isFieldLine(std::string_view line) {
    const auto colon = line.find(':');
    return colon != std::string_view::npos && isToken(line.substr(0, colon)) &&
           isFieldValue(trimOws(line.substr(colon + 1)));
}

bool parseDecimal(std::string_view s, std::size_t& out) {
    // At most 18 digits give at most 10^18 - 1, below 2^64, so v * 10 + digit cannot overflow.
    if (s.empty() || s.size() > limits::kMaxContentLengthDigits) return false;
    std::size_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::size_t>(c - '0');
    }
    out = v;
    return true;
}

bool parseHex(std::string_view s, std::size_t& out) {
    // At most 15 hex digits give at most 2^60 - 1, which also keeps the body_.size() + size sum in
    // onChunkSizeLine from overflowing.
    if (s.empty() || s.size() > limits::kMaxChunkSizeDigits) return false;
    std::size_t v = 0;
    for (const char c : s) {
        const int d = hexValue(c);
        if (d < 0) return false;
        v = v * 16 + static_cast<std::size_t>(d);
    }
    out = v;
    return true;
}

// Splits a request target into its path and query (RFC 9112 3.2); false for a target this server does
// not take. The authority of the absolute form ends at the first "/", "?" or "#" (RFC 3986 3.2).
bool splitTarget(HttpMethod method, std::string_view target, std::string_view& path,
                 std::string_view& query) {
    // The asterisk form is taken only with OPTIONS; its path is "*" itself.
    if (target == "*") {
        if (method != Options) return false;
        path = target;
        query = {};
        return true;
    }
    if (target.front() != '/') {
        const auto colon = target.find(':');
        if (colon == std::string_view::npos || !isScheme(target.substr(0, colon)) ||
            target.substr(colon, 3) != "://") {
            return false;  // the authority form belongs to CONNECT, which is not served
        }
        const std::string_view rest = target.substr(colon + 3);
        const auto authorityEnd = rest.find_first_of("/?#");
        const std::string_view authority = rest.substr(0, authorityEnd);
        // A user name in the authority is never sent by a sound client and hides the real host.
        if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
        target = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    }
    // A fragment is never part of the path or the query.
    if (const auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    const auto qmark = target.find('?');
    path = target.substr(0, qmark);
    query = qmark == std::string_view::npos ? std::string_view() : target.substr(qmark + 1);
    if (path.empty()) path = "/";
    return true;
}

}  // namespace

// Once Failed, every later feed() call returns 400, so nothing that follows a refused request is
// parsed.
ParseOutcome RequestParser::fail(int status) {
    step_ = Step::Failed;
    ParseOutcome o;
    o.status = ParseStatus::Error;
    o.errorStatus = status;
    return o;
}

RequestParser::Phase RequestParser::phase() const {
    // Failed counts as Idle; every step after the head, Done included, counts as Body.
    switch (step_) {
        case Step::Start:
        case Step::Failed:
            return Phase::Idle;
        case Step::Head:
            return Phase::Head;
        default:
            return Phase::Body;
    }
}

bool RequestParser::takeContinue() {
    // This is true at most once per request: only when the client sent Expect: 100-continue, its
    // head is parsed and no body byte has arrived yet. Clearing expect_ keeps a second interim
    // reply from being sent.
    if (!expect_ || !body_.empty() || phase() != Phase::Body) return false;
    expect_ = false;
    return true;
}

// This resumes at `from` with afterCr_ and lineEmpty_ kept from the last call, so a CRLF split
// across two reads still counts. It returns the index just past the CRLF of the empty line that
// ends the head, or npos with status 0 when the head is not complete yet.
std::size_t RequestParser::scanHead(std::string_view data, std::size_t from, int& status) {
    // Every line must end in CRLF: a bare LF or CR, or a NUL, is refused at once instead of leaving the
    // client waiting for an end of head that never comes.
    for (std::size_t i = from; i < data.size(); ++i) {
        const char c = data[i];
        if (afterCr_) {
            if (c != '\n') {
                status = 400;
                return std::string_view::npos;
            }
            afterCr_ = false;
            // A CRLF right after another CRLF ends the head. With "GET / HTTP/1.1\r\n\r\n", the
            // first CRLF sets lineEmpty_ and the second returns the index past it.
            if (lineEmpty_) return i + 1;
            lineEmpty_ = true;
            continue;
        }
        // Bytes above CR, and control bytes below it other than LF and NUL, make the line
        // non-empty; parseHead checks them later.
        if (static_cast<unsigned char>(c) > '\r') {
            lineEmpty_ = false;
        } else if (c == '\r') {
            afterCr_ = true;
        } else if (c == '\n' || c == '\0') {
            status = 400;
            return std::string_view::npos;
        } else {
            lineEmpty_ = false;
        }
    }
    return std::string_view::npos;
}

ParseOutcome RequestParser::feedHead(std::string_view data) {
    std::size_t pos = 0;
    if (step_ == Step::Start) {
        // Empty lines before a request are ignored, as clients may send them after a body.
        for (; pos < data.size(); ++pos) {
            const char c = data[pos];
            if (afterCr_) {
                if (c != '\n') return fail(400);
                afterCr_ = false;
            } else if (c != '\r') {
                break;
            } else {
                afterCr_ = true;
            }
        }
        // A read made only of blank lines is consumed whole, and the parser stays at Start.
        if (pos == data.size()) return {ParseStatus::Incomplete, pos, 0};
        step_ = Step::Head;
        lineEmpty_ = false;
    }
    const std::size_t begin = pos;
    int status = 0;
    const std::size_t end = scanHead(data, begin, status);
    if (status != 0) return fail(status);
    if (end == std::string_view::npos) {
        // The limit is checked before appending, so head_ never grows beyond maxHeadBytes while
        // waiting for the rest.
        if (head_.size() + (data.size() - begin) > limits_.maxHeadBytes) return fail(431);
        head_.append(data.data() + begin, data.size() - begin);
        return {ParseStatus::Incomplete, data.size(), 0};
    }
    std::string_view head = data.substr(begin, end - begin);
    // A head that arrived in one read is parsed in place; only a head split across reads is joined
    // in head_.
    if (!head_.empty()) {
        head_.append(head);
        head = head_;
    }
    // The final empty line does not count against the limit.
    if (head.size() - 2 > limits_.maxHeadBytes) return fail(431);
    status = parseHead(head);
    if (head_.capacity() > limits::kKeepBufferBytes) {
        std::string().swap(head_);
    } else {
        head_.clear();
    }
    if (status != 0) return fail(status);
    // Incomplete with `end` consumed tells feed() to go on to the body step that parseHead chose,
    // or to Done.
    return {ParseStatus::Incomplete, end, 0};
}

int RequestParser::parseHead(std::string_view head) {
    // The head holds no bare CR, LF or NUL here: scanHead refused them.
    const auto lineEnd = head.find("\r\n");
    const std::string_view requestLine = head.substr(0, lineEnd);
    const auto sp1 = requestLine.find(' ');
    if (sp1 == std::string_view::npos) return 400;
    const auto sp2 = requestLine.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return 400;
    const std::string_view method = requestLine.substr(0, sp1);
    const std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = requestLine.substr(sp2 + 1);
    // The target may hold no space, control byte or DEL.
    if (!isToken(method) || target.empty()) return 400;
    for (const char c : target) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return 400;
    }
    bool http10;
    if (version == "HTTP/1.1") {
        http10 = false;
    } else if (version == "HTTP/1.0") {
        http10 = true;
    } else if (version.size() == 8 && version.substr(0, 5) == "HTTP/" && version[6] == '.') {
        return 505;
    } else {
        return 400;
    }
    const HttpMethod m = methodFrom(method);
    std::string_view path;
    std::string_view query;
    if (!splitTarget(m, target, path, query)) return 400;

    req_ = HttpRequest::newHttpRequest();
    HttpRequest& out = *req_;
    out.setMethod(m);
    // Only the path is percent-decoded; the query is kept as it was sent.
    out.setPath(percentDecode(path, false));
    out.setQuery(std::string(query));
    out.setHttp10(http10);

    bool haveLength = false;
    std::size_t length = 0;
    const std::size_t fieldsEnd = head.size() - 2;  // the final empty line
    // scanHead guarantees that every line ends in CRLF, so find() always finds one before
    // fieldsEnd.
    for (std::size_t pos = lineEnd + 2; pos < fieldsEnd;) {
        const auto e = head.find("\r\n", pos);
        const std::string_view line = head.substr(pos, e - pos);
        pos = e + 2;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return 400;
        const std::string_view name = line.substr(0, colon);
        // Also refuses folded lines (obs-fold) and blanks before the colon.
        if (!isToken(name)) return 400;
        const std::string_view value = trimOws(line.substr(colon + 1));
        if (!isFieldValue(value)) return 400;
        std::string lname = toLower(name);
        if (lname == "content-length") {
            std::size_t n;
            // Repeated Content-Length fields are accepted only when they carry the same value.
            if (!parseDecimal(value, n) || (haveLength && n != length)) return 400;
            haveLength = true;
            length = n;
        } else if (lname == "transfer-encoding") {
            // Only the exact coding "chunked", in any case, is taken. A list that includes it,
            // such as "gzip, chunked", gets 400; any other coding gets 501; a second
            // Transfer-Encoding field gets 400.
            if (!iequals(value, "chunked")) return headerHasToken(value, "chunked") ? 400 : 501;
            if (chunked_) return 400;
            chunked_ = true;
        } else if (lname == "expect") {
            if (iequals(value, "100-continue")) expect_ = true;
        }
        // Fields are stored under lower-cased names, the framing fields included.
        out.appendHeader(std::move(lname), std::string(value));
    }
    // Both framings at once is how requests are smuggled past a proxy.
    if (chunked_ && (haveLength || http10)) return 400;
    if (chunked_) {
        step_ = Step::ChunkSize;
    } else if (length > limits_.maxBodyBytes) {
        return 413;
    } else if (length > 0) {
        remaining_ = length;
        step_ = Step::Length;
    } else {
        // A request without a body gets no 100 Continue.
        expect_ = false;
        step_ = Step::Done;
    }
    return 0;
}

// This gathers one line into line_ across calls and leaves pos just past its CRLF when it returns
// true. The limit counts the bytes without the CRLF; an overlong trailer line gets 431, like a
// head, and an overlong chunk-size line gets 400.
bool RequestParser::scanLine(std::string_view data, std::size_t& pos, std::size_t limit, int& status) {
    for (; pos < data.size(); ++pos) {
        const char c = data[pos];
        if (afterCr_) {
            if (c != '\n') {
                status = 400;
                return false;
            }
            afterCr_ = false;
            ++pos;
            return true;
        }
        if (c == '\r') {
            afterCr_ = true;
        } else if (c == '\n' || c == '\0') {
            status = 400;
            return false;
        } else if (line_.size() >= limit) {
            status = step_ == Step::Trailer ? 431 : 400;
            return false;
        } else {
            line_.push_back(c);
        }
    }
    return false;
}

int RequestParser::onChunkSizeLine() {
    std::string_view line = line_;
    // Chunk extensions after ';' are ignored: "1a;name=v" is a chunk of 26 bytes.
    if (const auto semi = line.find(';'); semi != std::string_view::npos) line = line.substr(0, semi);
    std::size_t size = 0;
    if (!parseHex(trimOws(line), size)) return 400;
    line_.clear();
    if (size == 0) {
        // A zero size is the last chunk; only trailer fields and the empty line follow.
        step_ = Step::Trailer;
        trailerBytes_ = 0;
        return 0;
    }
    // The bound covers the sum of all chunks so far, not each chunk alone.
    if (body_.size() + size > limits_.maxBodyBytes) return 413;
    remaining_ = size;
    step_ = Step::ChunkData;
    return 0;
}

ParseOutcome RequestParser::feed(std::string_view data) {
    std::size_t pos = 0;
    // Each step either returns or moves step_ on and loops, so one call can run from head to Done
    // when all the bytes are present.
    for (;;) {
        int status = 0;
        switch (step_) {
            case Step::Failed:
                return fail(400);
            case Step::Start:
            case Step::Head: {
                const ParseOutcome o = feedHead(data);
                if (o.status == ParseStatus::Error) return o;
                pos = o.consumed;
                // pos now points at the first body byte of this read.
                if (step_ == Step::Start || step_ == Step::Head) return o;
                break;
            }
            case Step::Length:
            case Step::ChunkData: {
                const std::size_t n = std::min(remaining_, data.size() - pos);
                // Reserved only when all of it is here: a declared length alone costs no memory.
                if (body_.empty() && n == remaining_) body_.reserve(n);
                body_.append(data.data() + pos, n);
                pos += n;
                remaining_ -= n;
                if (remaining_ > 0) return {ParseStatus::Incomplete, pos, 0};
                if (step_ == Step::Length) {
                    step_ = Step::Done;
                } else {
                    step_ = Step::ChunkDataEnd;
                    crlfSeen_ = 0;
                }
                break;
            }
            case Step::ChunkDataEnd:
                // crlfSeen_ survives between calls, so the CRLF after chunk data may be split
                // across reads.
                for (; crlfSeen_ < 2 && pos < data.size(); ++pos, ++crlfSeen_) {
                    if (data[pos] != (crlfSeen_ == 0 ? '\r' : '\n')) return fail(400);
                }
                if (crlfSeen_ < 2) return {ParseStatus::Incomplete, pos, 0};
                step_ = Step::ChunkSize;
                break;
            case Step::ChunkSize:
                if (!scanLine(data, pos, limits::kMaxChunkLineBytes, status)) {
                    if (status != 0) return fail(status);
                    return {ParseStatus::Incomplete, pos, 0};
                }
                status = onChunkSizeLine();
                if (status != 0) return fail(status);
                break;
            case Step::Trailer:
                // Trailer fields are checked as head fields are, then dropped, up to the empty line.
                if (!scanLine(data, pos, limits_.maxHeadBytes - trailerBytes_, status)) {
                    if (status != 0) return fail(status);
                    return {ParseStatus::Incomplete, pos, 0};
                }
                if (line_.empty()) {
                    step_ = Step::Done;
                } else {
                    if (!isFieldLine(line_)) return fail(400);
                    trailerBytes_ += line_.size() + 2;
                    if (trailerBytes_ > limits_.maxHeadBytes) return fail(431);
                    line_.clear();
                }
                break;
            case Step::Done:
                // Bytes after pos belong to the next request and are left for the caller to feed
                // again after take().
                return {ParseStatus::Complete, pos, 0};
        }
    }
}

// Call this only after feed() has returned Complete; before that, req_ is null. The moved-from
// body_ is assigned afresh so that the next request starts empty.
HttpRequestPtr RequestParser::take() {
    HttpRequestPtr req = std::move(req_);
    req->setBody(std::move(body_));
    body_ = std::string();
    if (line_.capacity() > limits::kKeepBufferBytes) std::string().swap(line_);
    step_ = Step::Start;
    afterCr_ = false;
    lineEmpty_ = true;
    chunked_ = false;
    expect_ = false;
    remaining_ = 0;
    crlfSeen_ = 0;
    trailerBytes_ = 0;
    return req;
}

}  // namespace web::detail
