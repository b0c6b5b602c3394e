// HTTP requests and responses as handlers and the HTTP client see them.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

enum HttpMethod { Get = 0, Post, Head, Put, Delete, Options, Patch, Invalid };

// Any integer status may be set; these are the ones the layer names.
enum HttpStatusCode : int {
    kUnknown = 0,
    k100Continue = 100,
    k101SwitchingProtocols = 101,
    k200OK = 200,
    k201Created = 201,
    k204NoContent = 204,
    k206PartialContent = 206,
    k301MovedPermanently = 301,
    k302Found = 302,
    k304NotModified = 304,
    k400BadRequest = 400,
    k401Unauthorized = 401,
    k403Forbidden = 403,
    k404NotFound = 404,
    k405MethodNotAllowed = 405,
    k408RequestTimeout = 408,
    k413RequestEntityTooLarge = 413,
    k414RequestURITooLarge = 414,
    k431RequestHeaderFieldsTooLarge = 431,
    k500InternalServerError = 500,
    k501NotImplemented = 501,
    k502BadGateway = 502,
    k503ServiceUnavailable = 503,
};

enum ContentType {
    CT_NONE = 0,
    CT_APPLICATION_JSON,
    CT_TEXT_PLAIN,
    CT_TEXT_HTML,
    CT_APPLICATION_X_FORM,
    CT_APPLICATION_OCTET_STREAM,
    CT_APPLICATION_XML,
    CT_APPLICATION_JAVASCRIPT,
    CT_TEXT_CSS,
    CT_TEXT_XML,
    CT_IMAGE_PNG,
    CT_IMAGE_JPG,
    CT_IMAGE_GIF,
    CT_IMAGE_WEBP,
    CT_IMAGE_SVG_XML,
    CT_IMAGE_ICNS,
    CT_APPLICATION_PDF,
    CT_APPLICATION_ZIP,
    CT_CUSTOM,
};

// The header text of a content type ("application/json; charset=utf-8"); empty for CT_NONE.
std::string_view contentTypeText(ContentType type);
// The content type for a file name's extension, CT_APPLICATION_OCTET_STREAM when unknown.
std::string_view contentTypeForFile(std::string_view fileName);
std::string_view methodText(HttpMethod method);
// The reason phrase of a status ("Not Found"); "Unknown" for a status the table lacks.
std::string_view statusReason(int status);

// An IPv4 or IPv6 address and port; the default is the unspecified address 0.0.0.0 port 0.
class InetAddress {
  public:
    InetAddress() = default;
    InetAddress(std::string ip, std::uint16_t port) : ip_(std::move(ip)), port_(port) {}
    const std::string& toIp() const { return ip_; }
    std::uint16_t toPort() const { return port_; }
    std::string toIpPort() const;

  private:
    std::string ip_ = "0.0.0.0";
    std::uint16_t port_ = 0;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class HttpRequest;
using HttpRequestPtr = std::shared_ptr<HttpRequest>;

// A request: received by the server (path percent-decoded, header names in lower case) or built for
// the HTTP client.
class HttpRequest {
  public:
    static HttpRequestPtr newHttpRequest();
    static HttpRequestPtr newHttpJsonRequest(const Json::Value& body);
    static HttpRequestPtr newHttpFormPostRequest();

    HttpMethod method() const { return method_; }
    std::string_view methodString() const { return methodText(method_); }
    const std::string& path() const { return path_; }
    // The raw query string, without the '?'.
    const std::string& query() const { return query_; }
    // A query parameter or, for a form-encoded body, a form field; empty when absent.
    const std::string& getParameter(const std::string& name) const;
    const std::vector<std::pair<std::string, std::string>>& getParameters() const;
    // Case-insensitive; empty when absent.
    const std::string& getHeader(std::string_view name) const;
    const Headers& headers() const { return headers_; }
    const std::string& body() const { return body_; }
    std::string_view getBody() const { return body_; }
    ContentType contentType() const;
    const std::string& getContentTypeString() const { return getHeader("content-type"); }
    const InetAddress& peerAddr() const { return peer_; }
    const InetAddress& localAddr() const { return local_; }
    // "HTTP/1.1" or "HTTP/1.0".
    std::string_view versionString() const { return http10_ ? "HTTP/1.0" : "HTTP/1.1"; }
    // The body as a JSON object, only for a JSON content type with a body that is one object and
    // nothing else (no comments, nothing after it); null otherwise.
    std::shared_ptr<Json::Value> jsonObject() const;
    std::shared_ptr<Json::Value> getJsonObject() const { return jsonObject(); }
    // Why jsonObject() is null for a JSON body: the reader's message, or that it holds no object.
    const std::string& getJsonError() const;

    void setMethod(HttpMethod method) { method_ = method; }
    // The decoded path; the client encodes it when sending.
    void setPath(std::string path) { path_ = std::move(path); }
    void setQuery(std::string query);
    // Appended to the query (GET) or to the form body (form posts) when the client sends.
    void setParameter(const std::string& name, const std::string& value);
    // The parameters given with setParameter.
    const std::vector<std::pair<std::string, std::string>>& addedParameters() const { return extraParams_; }
    void setBody(std::string body);
    // Moves the body out, for a handler that passes it on and reads this request's body no more.
    std::string takeBody() { return std::exchange(body_, std::string()); }
    // Replaces a header of the same name (case-insensitive).
    void addHeader(std::string name, std::string value);
    void removeHeader(std::string_view name);
    void setContentTypeCode(ContentType type);
    void setContentTypeString(std::string_view text);

    // Set by the server.
    void setPeerAddr(InetAddress a) { peer_ = std::move(a); }
    void setLocalAddr(InetAddress a) { local_ = std::move(a); }
    void setHttp10(bool v) { http10_ = v; }
    // One more line of the name, beside any already there: how the parser keeps repeated lines, and
    // how a request that passes them on keeps each.
    void appendHeader(std::string name, std::string value);

  private:
    void parseParameters() const;

    HttpMethod method_ = Get;
    std::string path_ = "/";
    std::string query_;
    Headers headers_;
    std::string body_;
    InetAddress peer_;
    InetAddress local_;
    bool http10_ = false;
    std::vector<std::pair<std::string, std::string>> extraParams_;

    // Parameters and JSON, computed on first use, by whichever thread asks first.
    struct Lazy {
        std::once_flag paramsOnce;
        std::vector<std::pair<std::string, std::string>> params;
        std::once_flag jsonOnce;
        std::shared_ptr<Json::Value> json;
        std::string jsonError;
    };
    mutable Lazy lazy_;
};

class HttpResponse;
using HttpResponsePtr = std::shared_ptr<HttpResponse>;
// Called once with the reply, from any thread; replies on one connection still leave in request order.
using ResponseCallback = std::function<void(const HttpResponsePtr&)>;

// A response: a body of bytes, or a file opened when the response was made.
class HttpResponse {
  public:
    HttpResponse();
    ~HttpResponse();

    // Status 200, text/html.
    static HttpResponsePtr newHttpResponse();
    static HttpResponsePtr newHttpResponse(HttpStatusCode status, ContentType type);
    // Status 200, application/json, the value written compactly.
    static HttpResponsePtr newHttpJsonResponse(const Json::Value& value);
    // Status 404 with a small HTML page.
    static HttpResponsePtr newNotFoundResponse();
    // The file is opened now, so it may be removed afterwards; 404 when it cannot be opened. Without a
    // content type the type follows the extension; an attachment name adds Content-Disposition.
    static HttpResponsePtr newFileResponse(const std::string& path, const std::string& attachmentName = "",
                                           ContentType type = CT_NONE);

    int statusCode() const { return status_; }
    int getStatusCode() const { return status_; }
    void setStatusCode(int status) { status_ = status; }
    void setStatusCode(HttpStatusCode status) { status_ = static_cast<int>(status); }

    // The body; for a file response the file's bytes are read when the response is sent.
    const std::string& body() const { return body_; }
    std::string_view getBody() const { return body_; }
    void setBody(std::string body);
    void setBody(const char* data, std::size_t size) { setBody(std::string(data, size)); }

    ContentType contentType() const { return contentType_; }
    ContentType getContentType() const { return contentType_; }
    const std::string& contentTypeString() const;
    void setContentTypeCode(ContentType type);
    void setContentTypeString(std::string_view text);

    // Replaces a header of the same name (case-insensitive). Content-Type goes to the content type;
    // Content-Length, Connection and Transfer-Encoding are the server's own and are ignored on send.
    void addHeader(std::string name, std::string value);
    void removeHeader(std::string_view name);
    const std::string& getHeader(std::string_view name) const;
    const Headers& headers() const { return headers_; }

    // The body as JSON when it parses (for responses the client received); null otherwise.
    std::shared_ptr<Json::Value> jsonObject() const;
    std::shared_ptr<Json::Value> getJsonObject() const { return jsonObject(); }

    // File responses.
    bool isFileResponse() const { return file_ != nullptr; }
    // Size of the body or of the opened file.
    std::size_t bodyLength() const;
    // The opened file's bytes from `offset`, at most `max`; empty at its end or on a read error.
    std::string readFile(std::size_t offset, std::size_t max) const;
    // The opened file's descriptor, -1 for a body; it stays open while the response lives.
    int fileDescriptor() const;

  private:
    struct OpenFile;
    int status_ = k200OK;
    ContentType contentType_ = CT_TEXT_HTML;
    // The text of a type given as text; a type given by its code uses the table's text.
    std::string customTypeText_;
    bool customType_ = false;
    Headers headers_;
    std::string body_;
    std::shared_ptr<OpenFile> file_;
    struct JsonCache;
    std::shared_ptr<JsonCache> json_;  // parsed on first use
};

}  // namespace web
