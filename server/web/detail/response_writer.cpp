/*
 * Builds the bytes of one HTTP reply: status line, the handler's headers except those set here,
 * Server and Date when the handler gave none, Content-Type, Content-Encoding and Content-Length,
 * and last the Connection field, whose position is reported so closeConnection can rewrite it
 * later. A body is gzipped only when the client accepts gzip, its type is compressible, it is long
 * enough and compression shrinks it. A file or large body that goes out unchanged is left for the
 * caller to send after the head. writeStatusOnly goes through writeResponse with the reason phrase
 * as a plain-text body.
 */
#include "web/detail/response_writer.h"

#include <zlib.h>

#include <charconv>
#include <ctime>

#include "web/detail/limits.h"
#include "web/detail/text.h"

namespace web::detail {

namespace {

// Any "text/" type qualifies before parameters are stripped; the others are compared on the part
// before ';', so "application/json; charset=utf-8" matches.
bool compressible(std::string_view type) {
    if (type.substr(0, 5) == "text/") return true;
    const auto semi = type.find(';');
    const std::string_view base = type.substr(0, semi);
    return base == "application/json" || base == "application/javascript" || base == "application/xml" ||
           base == "image/svg+xml" || base == "application/x-www-form-urlencoded";
}

// These fields come from the response's own state below, so a handler's copies are dropped rather
// than sent twice or contradicting the framing.
bool serverOwned(std::string_view name) {
    return iequals(name, "content-length") || iequals(name, "connection") ||
           iequals(name, "transfer-encoding") || iequals(name, "keep-alive") || iequals(name, "content-type");
}

// A size_t has at most 20 decimal digits, so 24 bytes hold any value.
void appendNumber(std::string& out, std::size_t n) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

constexpr std::size_t kMinGzipBytes = 256;

constexpr std::string_view kConnectionClose = "Connection: close\r\n";

}  // namespace

// The text is rebuilt only when the second changes. The view points into a per-thread buffer that
// a later call overwrites, so callers append it at once.
std::string_view httpDate() {
    thread_local std::time_t last = 0;
    thread_local char text[40];
    const std::time_t now = std::time(nullptr);
    if (now != last) {
        last = now;
        std::tm tm{};
        gmtime_r(&now, &tm);
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    }
    return text;
}

bool gzipCompress(std::string_view data, std::string& out) {
    z_stream zs{};
    // Window bits 15 + 16 make zlib write a gzip wrapper instead of a zlib one.
    if (deflateInit2(&zs, 5, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    // deflateBound sizes the output for one Z_FINISH pass, so a single deflate call can end the
    // stream.
    out.resize(deflateBound(&zs, data.size()) + 32);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    // Read before deflateEnd releases the stream.
    const auto produced = zs.total_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return false;
    out.resize(produced);
    return true;
}

std::size_t writeResponse(const HttpResponse& resp, const ReplyInfo& info, std::string& out,
                          ConnectionField* field) {
    const int status = resp.statusCode();
    // The 500 that replaces it is whole in `out`, so nothing follows.
    if (status < 100 || status > 999) {
        writeStatusOnly(500, info, out, field);
        return 0;
    }
    const bool file = resp.isFileResponse();
    // 1xx, 204 and 304 replies get no Content-Type, Content-Length or body.
    const bool noBody = status < 200 || status == 204 || status == 304;
    // A handler's own Content-Encoding is sent as it stands, never encoded a second time. A large file
    // goes out as it stands, so that it is never held whole in memory.
    const bool mayZip = info.acceptGzip && !noBody && resp.bodyLength() >= kMinGzipBytes &&
                        (!file || resp.bodyLength() <= limits::kMaxGzipFileBytes) &&
                        resp.getHeader("content-encoding").empty() && compressible(resp.contentTypeString());
    // A file is read here only to be compressed, for HEAD too, since compression changes its length;
    // otherwise its bytes follow the head straight from the file.
    const bool readBody = !file || mayZip;
    std::string fileBody;
    if (file && readBody) fileBody = resp.readFile(0, resp.bodyLength());
    std::string_view body = file ? std::string_view(fileBody) : std::string_view(resp.body());

    std::string zipped;
    bool gzipped = false;
    // The gzip is kept only if it is smaller: a 300-byte body that compresses to 310 bytes goes
    // out plain.
    if (mayZip && readBody && body.size() >= kMinGzipBytes && gzipCompress(body, zipped) &&
        zipped.size() < body.size()) {
        body = zipped;
        gzipped = true;
    }

    // A large body that goes out as it stands is sent from the response itself, so that it is never
    // held twice.
    const bool bodyApart = !file && !gzipped && body.size() > limits::kMaxCopiedBodyBytes;
    out.reserve(out.size() + (bodyApart ? 0 : body.size()) + 256);
    out += info.http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    appendNumber(out, static_cast<std::size_t>(status));
    out += ' ';
    out += statusReason(status);
    out += "\r\n";
    bool haveDate = false;
    bool haveServer = false;
    for (const auto& [k, v] : resp.headers()) {
        if (serverOwned(k)) continue;
        if (iequals(k, "date")) haveDate = true;
        if (iequals(k, "server")) haveServer = true;
        out += k;
        out += ": ";
        out += v;
        out += "\r\n";
    }
    if (!haveServer) out += "Server: zeltra\r\n";
    if (!haveDate) {
        out += "Date: ";
        out += httpDate();
        out += "\r\n";
    }
    if (!resp.contentTypeString().empty() && !noBody) {
        out += "Content-Type: ";
        out += resp.contentTypeString();
        out += "\r\n";
    }
    if (gzipped) out += "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n";
    if (!noBody) {
        out += "Content-Length: ";
        // With readBody the length is that of the bytes actually sent, compressed or not;
        // otherwise it is the file's length, and its bytes come from the caller.
        appendNumber(out, readBody ? body.size() : resp.bodyLength());
        out += "\r\n";
    }
    // For a keep-alive HTTP/1.1 reply nothing is written, so the field has length 0 and
    // closeConnection inserts at this spot.
    const std::size_t fieldAt = out.size();
    if (!info.keepAlive) {
        out += kConnectionClose;
    } else if (info.http10) {
        out += "Connection: keep-alive\r\n";
    }
    if (field) *field = ConnectionField{fieldAt, out.size() - fieldAt};
    out += "\r\n";
    // HEAD keeps the Content-Length of the full reply, gzipped length included, but sends no body.
    if (info.head || noBody) return 0;
    if (!readBody) return resp.bodyLength();
    if (bodyApart) return body.size();
    out += body;
    return 0;
}

void writeStatusOnly(int status, const ReplyInfo& info, std::string& out, ConnectionField* field) {
    HttpResponse r;
    r.setStatusCode(status);
    r.setContentTypeCode(CT_TEXT_PLAIN);
    r.setBody(std::string(statusReason(status)));
    writeResponse(r, info, out, field);
}

void closeConnection(std::string& out, const ConnectionField& field) {
    // With length 0 this inserts the field; for an HTTP/1.0 reply it replaces "Connection:
    // keep-alive".
    out.replace(field.at, field.length, kConnectionClose);
}

}  // namespace web::detail
