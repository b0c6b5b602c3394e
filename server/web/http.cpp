/*
 * Builds and reads HTTP request and response objects: header lists searched case-insensitively,
 * content types mapped between codes, header text and file extensions, and JSON bodies. A request
 * parses its parameters and its JSON body lazily, each once under its own once-flag, and keeps the
 * result for later calls. A response holds either a string body or an open file read with pread,
 * and keeps its content type apart from its other headers. JSON bodies are written compactly
 * through a per-thread buffer.
 */
#include "web/http.h"

#include <fcntl.h>
#include <json/reader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "common/no_destructor.h"
#include "web/detail/json_writer.h"
#include "web/detail/limits.h"
#include "web/detail/strict_json.h"
#include "web/detail/text.h"

namespace web {

using detail::iequals;

namespace {
// Handed out by reference, also to answers built while the process exits.
const zt::NoDestructor<std::string> kEmpty;

struct TypeEntry {
    ContentType type;
    std::string_view text;
};
// CT_NONE maps to empty text and is skipped when matching by text; codes missing from the table,
// such as CT_CUSTOM, get empty text from contentTypeText.
constexpr TypeEntry kTypes[] = {
    {CT_NONE, ""},
    {CT_APPLICATION_JSON, "application/json; charset=utf-8"},
    {CT_TEXT_PLAIN, "text/plain; charset=utf-8"},
    {CT_TEXT_HTML, "text/html; charset=utf-8"},
    {CT_APPLICATION_X_FORM, "application/x-www-form-urlencoded"},
    {CT_APPLICATION_OCTET_STREAM, "application/octet-stream"},
    {CT_APPLICATION_XML, "application/xml; charset=utf-8"},
    {CT_APPLICATION_JAVASCRIPT, "application/javascript; charset=utf-8"},
    {CT_TEXT_CSS, "text/css; charset=utf-8"},
    {CT_TEXT_XML, "text/xml; charset=utf-8"},
    {CT_IMAGE_PNG, "image/png"},
    {CT_IMAGE_JPG, "image/jpeg"},
    {CT_IMAGE_GIF, "image/gif"},
    {CT_IMAGE_WEBP, "image/webp"},
    {CT_IMAGE_SVG_XML, "image/svg+xml"},
    {CT_IMAGE_ICNS, "image/x-icon"},
    {CT_APPLICATION_PDF, "application/pdf"},
    {CT_APPLICATION_ZIP, "application/zip"},
};

struct ExtEntry {
    std::string_view ext;
    std::string_view type;
};
// Matched case-insensitively against the text after the last dot of the file name.
constexpr ExtEntry kExtensions[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "application/javascript; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"xml", "application/xml; charset=utf-8"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"eot", "application/vnd.ms-fontobject"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"rar", "application/vnd.rar"},
    {"7z", "application/x-7z-compressed"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"wasm", "application/wasm"},
};

// Only the part before ';' counts, with trailing spaces dropped, compared with each entry's part
// before ';': "Application/JSON ; charset=latin1" gives CT_APPLICATION_JSON. "text/json" counts as
// JSON too; any other non-empty text gives CT_CUSTOM, empty text CT_NONE.
ContentType typeFromText(std::string_view text) {
    const auto semi = text.find(';');
    std::string_view base = text.substr(0, semi);
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    for (const auto& e : kTypes) {
        if (e.type == CT_NONE) continue;
        const auto s = e.text.find(';');
        if (iequals(base, e.text.substr(0, s))) return e.type;
    }
    if (iequals(base, "text/json")) return CT_APPLICATION_JSON;
    return base.empty() ? CT_NONE : CT_CUSTOM;
}

const std::string* findHeader(const Headers& h, std::string_view name) {
    for (const auto& [k, v] : h) {
        // Returns the first match; later entries of the same name, added by appendHeader, are not
        // seen.
        if (iequals(k, name)) return &v;
    }
    return nullptr;
}

void setHeader(Headers& h, std::string name, std::string value) {
    for (auto& [k, v] : h) {
        // Replaces only the first entry with that name and keeps its stored spelling; with no
        // match the pair is appended.
        if (iequals(k, name)) {
            v = std::move(value);
            return;
        }
    }
    h.emplace_back(std::move(name), std::move(value));
}

void eraseHeader(Headers& h, std::string_view name) {
    std::erase_if(h, [&](const auto& kv) { return iequals(kv.first, name); });
}

// A request body is taken strictly, as the routes read it: one JSON object in UTF-8, without comments,
// without a comma before a closing bracket or brace, and with nothing after it. Replies that the HTTP
// client receives are read as the reader's defaults allow.
std::shared_ptr<Json::Value> parseJson(const std::string& body, std::string* error, bool requestObject) {
    // An empty body gives null in both modes and leaves `error` untouched.
    if (body.empty()) return nullptr;
    if (requestObject) {
        // The byte scan runs before the reader because the reader accepts what it refuses; its
        // fault text becomes the error.
        if (const std::string_view fault = detail::strictJsonFault(body); !fault.empty()) {
            if (error) *error = fault;
            return nullptr;
        }
    }
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    if (requestObject) {
        builder["allowComments"] = false;
        builder["allowTrailingCommas"] = false;
        builder["failIfExtra"] = true;
    }
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    auto value = std::make_shared<Json::Value>();
    std::string err;
    try {
        if (!reader->parse(body.data(), body.data() + body.size(), value.get(), &err)) {
            if (error) *error = err;
            return nullptr;
        }
    } catch (const std::exception& e) {
        // The reader throws past its nesting limit: a body too deep to read is no JSON to us.
        if (error) *error = e.what();
        return nullptr;
    }
    // Only a request body must be an object: "[1]" or "3" parses and is refused here.
    if (requestObject && !value->isObject()) {
        if (error) *error = "the body is not a JSON object";
        return nullptr;
    }
    return value;
}

std::string writeCompact(const Json::Value& v) {
    // Written into a buffer kept by the thread, then copied out at its size: one allocation a body.
    thread_local std::string buffer;
    buffer.clear();
    detail::appendCompactJson(v, buffer);
    std::string out(buffer);
    // A buffer grown past kKeepBufferBytes by one large body is given back rather than kept for
    // the thread's later bodies.
    if (buffer.capacity() > detail::limits::kKeepBufferBytes) std::string().swap(buffer);
    return out;
}
}  // namespace

// Linear scan of kTypes; a code not in the table gives empty text.
std::string_view contentTypeText(ContentType type) {
    for (const auto& e : kTypes) {
        if (e.type == type) return e.text;
    }
    return "";
}

std::string_view contentTypeForFile(std::string_view fileName) {
    // The directory part is cut off first, so its dots do not count: "site.v2/README" has no
    // extension and gives application/octet-stream, while "a/Logo.PNG" gives image/png.
    const auto slash = fileName.find_last_of('/');
    if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
    const auto dot = fileName.rfind('.');
    if (dot != std::string_view::npos) {
        const std::string_view ext = fileName.substr(dot + 1);
        for (const auto& e : kExtensions) {
            if (iequals(e.ext, ext)) return e.type;
        }
    }
    return "application/octet-stream";
}

std::string_view methodText(HttpMethod method) {
    switch (method) {
        case Get:
            return "GET";
        case Post:
            return "POST";
        case Head:
            return "HEAD";
        case Put:
            return "PUT";
        case Delete:
            return "DELETE";
        case Options:
            return "OPTIONS";
        case Patch:
            return "PATCH";
        case Invalid:
            break;
    }
    // Reached for Invalid and for any value outside the enum.
    return "INVALID";
}

std::string_view statusReason(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 411:
            return "Length Required";
        case 413:
            return "Request Entity Too Large";
        case 414:
            return "Request-URI Too Large";
        case 415:
            return "Unsupported Media Type";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
    }
    // Codes not listed, such as 418, give "Unknown".
    return "Unknown";
}

std::string InetAddress::toIpPort() const {
    if (ip_.find(':') != std::string::npos) return "[" + ip_ + "]:" + std::to_string(port_);
    return ip_ + ":" + std::to_string(port_);
}

// ---- HttpRequest ----

HttpRequestPtr HttpRequest::newHttpRequest() {
    return std::make_shared<HttpRequest>();
}

HttpRequestPtr HttpRequest::newHttpJsonRequest(const Json::Value& body) {
    auto r = newHttpRequest();
    r->setMethod(Post);
    r->setContentTypeCode(CT_APPLICATION_JSON);
    r->setBody(writeCompact(body));
    return r;
}

HttpRequestPtr HttpRequest::newHttpFormPostRequest() {
    auto r = newHttpRequest();
    r->setMethod(Post);
    r->setContentTypeCode(CT_APPLICATION_X_FORM);
    return r;
}

void HttpRequest::parseParameters() const {
    // Runs once for the request's life, in this order: query pairs, then form-body pairs when the
    // content type is the form type, then pairs from setParameter. As getParameter returns the
    // first match, a query value hides a form or set value of the same name, and pairs set after
    // the first read are not in the list.
    std::call_once(lazy_.paramsOnce, [this] {
        auto& out = lazy_.params;
        detail::parseUrlEncoded(query_, out);
        if (contentType() == CT_APPLICATION_X_FORM) detail::parseUrlEncoded(body_, out);
        out.insert(out.end(), extraParams_.begin(), extraParams_.end());
    });
}

const std::vector<std::pair<std::string, std::string>>& HttpRequest::getParameters() const {
    parseParameters();
    return lazy_.params;
}

const std::string& HttpRequest::getParameter(const std::string& name) const {
    for (const auto& [k, v] : getParameters()) {
        if (k == name) return v;
    }
    // A missing name gives the shared empty string, so callers cannot tell it from an empty value.
    return *kEmpty;
}

const std::string& HttpRequest::getHeader(std::string_view name) const {
    const std::string* v = findHeader(headers_, name);
    return v ? *v : *kEmpty;
}

ContentType HttpRequest::contentType() const {
    return typeFromText(getHeader("content-type"));
}

std::shared_ptr<Json::Value> HttpRequest::jsonObject() const {
    std::call_once(lazy_.jsonOnce, [this] {
        // Only a body whose content type reads as JSON is parsed, in strict mode; otherwise the
        // result is null with empty error text. The value or error is kept for every later call.
        if (contentType() == CT_APPLICATION_JSON) lazy_.json = parseJson(body_, &lazy_.jsonError, true);
    });
    return lazy_.json;
}

const std::string& HttpRequest::getJsonError() const {
    // Runs the parse first so the error text is filled in.
    jsonObject();
    return lazy_.jsonError;
}

void HttpRequest::setQuery(std::string query) {
    query_ = std::move(query);
}

void HttpRequest::setParameter(const std::string& name, const std::string& value) {
    extraParams_.emplace_back(name, value);
}

void HttpRequest::setBody(std::string body) {
    body_ = std::move(body);
}

void HttpRequest::addHeader(std::string name, std::string value) {
    setHeader(headers_, std::move(name), std::move(value));
}

void HttpRequest::appendHeader(std::string name, std::string value) {
    headers_.emplace_back(std::move(name), std::move(value));
}

void HttpRequest::removeHeader(std::string_view name) {
    eraseHeader(headers_, name);
}

void HttpRequest::setContentTypeCode(ContentType type) {
    // CT_NONE removes the header rather than storing empty text.
    if (type == CT_NONE) {
        removeHeader("content-type");
    } else {
        addHeader("content-type", std::string(contentTypeText(type)));
    }
}

void HttpRequest::setContentTypeString(std::string_view text) {
    addHeader("content-type", std::string(text));
}

// ---- HttpResponse ----

struct HttpResponse::OpenFile {
    // Owned descriptor, closed by the destructor; -1 means nothing to close.
    int fd = -1;
    std::size_t size = 0;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

struct HttpResponse::JsonCache {
    std::once_flag once;
    std::shared_ptr<Json::Value> value;
};

HttpResponse::HttpResponse() = default;
HttpResponse::~HttpResponse() = default;

HttpResponsePtr HttpResponse::newHttpResponse() {
    return std::make_shared<HttpResponse>();
}

HttpResponsePtr HttpResponse::newHttpResponse(HttpStatusCode status, ContentType type) {
    auto r = std::make_shared<HttpResponse>();
    r->setStatusCode(status);
    r->setContentTypeCode(type);
    return r;
}

HttpResponsePtr HttpResponse::newHttpJsonResponse(const Json::Value& value) {
    auto r = newHttpResponse(k200OK, CT_APPLICATION_JSON);
    r->setBody(writeCompact(value));
    return r;
}

HttpResponsePtr HttpResponse::newNotFoundResponse() {
    auto r = newHttpResponse(k404NotFound, CT_TEXT_HTML);
    r->setBody(
        "<html><head><title>404 Not Found</title></head><body><center><h1>404 Not Found</h1></center>"
        "</body></html>");
    return r;
}

HttpResponsePtr HttpResponse::newFileResponse(const std::string& path, const std::string& attachmentName,
                                              ContentType type) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return newNotFoundResponse();
    auto file = std::make_shared<OpenFile>();
    file->fd = fd;
    struct stat st {};
    // The descriptor already belongs to `file`, so returning here closes it; directories and other
    // non-regular files answer 404 like a missing path.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return newNotFoundResponse();
    file->size = static_cast<std::size_t>(st.st_size);
    auto r = std::make_shared<HttpResponse>();
    r->file_ = std::move(file);
    if (type != CT_NONE) {
        r->setContentTypeCode(type);
    } else {
        // Without a code the type comes from the attachment name if given, else from the path:
        // "/srv/data.bin" sent as "r.pdf" gives application/pdf.
        r->setContentTypeString(contentTypeForFile(attachmentName.empty() ? path : attachmentName));
    }
    if (!attachmentName.empty()) {
        r->addHeader("Content-Disposition", "attachment; filename=\"" + attachmentName + "\"");
    }
    return r;
}

void HttpResponse::setBody(std::string body) {
    body_ = std::move(body);
    // Dropping the file makes this string the body; dropping the JSON cache makes jsonObject parse
    // the new body instead of returning the old value.
    file_.reset();
    json_.reset();
}

const std::string& HttpResponse::contentTypeString() const {
    if (customType_) return customTypeText_;
    // The table's texts as strings, made once, so that a response of a known type holds no text. Never
    // destroyed: a database thread may still build an answer while the process exits.
    static const zt::NoDestructor<std::array<std::string, CT_CUSTOM + 1>> texts([] {
        std::array<std::string, CT_CUSTOM + 1> t;
        for (int i = 0; i <= CT_CUSTOM; ++i) t[i] = std::string(contentTypeText(static_cast<ContentType>(i)));
        return t;
    }());
    // Indexed by the code's value; CT_CUSTOM set by code, and any code outside the range, give
    // empty text.
    return contentType_ >= CT_NONE && contentType_ <= CT_CUSTOM ? (*texts)[contentType_] : *kEmpty;
}

void HttpResponse::setContentTypeCode(ContentType type) {
    // Clearing the custom text makes contentTypeString answer from the shared table again.
    contentType_ = type;
    customType_ = false;
    customTypeText_.clear();
}

void HttpResponse::setContentTypeString(std::string_view text) {
    // The code is derived from the text so code checks still work, while the text goes out as
    // given: "text/html;charset=latin1" keeps that charset but codes as CT_TEXT_HTML.
    contentType_ = typeFromText(text);
    customType_ = true;
    customTypeText_ = std::string(text);
}

void HttpResponse::addHeader(std::string name, std::string value) {
    // Content-Type never enters the header list; it goes to the type fields, and getHeader reads
    // it back from them.
    if (iequals(name, "content-type")) {
        setContentTypeString(value);
        return;
    }
    setHeader(headers_, std::move(name), std::move(value));
}

void HttpResponse::removeHeader(std::string_view name) {
    eraseHeader(headers_, name);
}

const std::string& HttpResponse::getHeader(std::string_view name) const {
    if (iequals(name, "content-type")) return contentTypeString();
    const std::string* v = findHeader(headers_, name);
    return v ? *v : *kEmpty;
}

std::shared_ptr<Json::Value> HttpResponse::jsonObject() const {
    // A file response has no body string to parse, so it gives null.
    if (file_) return nullptr;
    // The cache is made on first use; responses are read by one thread at a time.
    auto& self = const_cast<HttpResponse&>(*this);
    if (!self.json_) self.json_ = std::make_shared<JsonCache>();
    // Parsed with the reader's defaults; null when the body is empty or not JSON, and kept until
    // setBody drops the cache.
    std::call_once(json_->once, [this] { json_->value = parseJson(body_, nullptr, false); });
    return json_->value;
}

std::size_t HttpResponse::bodyLength() const {
    // For a file, the size fstat gave when it was opened.
    return file_ ? file_->size : body_.size();
}

int HttpResponse::fileDescriptor() const {
    return file_ ? file_->fd : -1;
}

std::string HttpResponse::readFile(std::size_t offset, std::size_t max) const {
    std::string out;
    if (!file_ || offset >= file_->size) return out;
    // At most `max` bytes from `offset`: a 100-byte file with offset 90 and max 64 gives 10 bytes;
    // an offset at or past the end gives an empty string.
    const std::size_t want = std::min(max, file_->size - offset);
    out.resize(want);
    std::size_t got = 0;
    while (got < want) {
        // pread names its own offset and leaves the descriptor's file position alone; a return of
        // 0 or an error ends the loop, and the string is cut to what was read.
        const ssize_t n = ::pread(file_->fd, out.data() + got, want - got, static_cast<off_t>(offset + got));
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

}  // namespace web
