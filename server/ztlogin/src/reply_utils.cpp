/*
 * Builds the service's HTTP responses: plain-text and JSON error replies, and JSON bodies written
 * compact or styled, optionally Brotli-compressed, with a header giving the uncompressed size.
 * newFileModeResponse sends large replies as a file instead: the compressed bytes go to disk, and
 * the reply, stripped of its message and action lists, names that file and its size.
 */
#include "ztlogin/src/reply_utils.h"

#include <fcntl.h>
#include <json/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include "web/log.h"
#include "ztlogin/src/fun_common.h"
#include "ztlogin/src/fun_config.h"

namespace {

// A download holds a user's history: readable by the service user only, whatever umask we run under.
bool writeFile(const std::string& path, const std::string& bytes) {
    // O_NOFOLLOW refuses a symbolic link at the path; O_TRUNC discards what an existing file held.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    // The open mode applies only to a new file and is masked by umask; fchmod sets 0600 also on a
    // file that already existed.
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t written = 0;
    while (ok && written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        // A short write continues from where it stopped; a zero or failed write ends the loop as a
        // failure.
        if (n <= 0)
            ok = false;
        else
            written += static_cast<std::size_t>(n);
    }
    // close runs even after a failed write, and a failing close also counts as failure.
    return ::close(fd) == 0 && ok;
}

std::string fileNameOf(const std::string& path) {
    // Both separators are accepted; a path without one is returned whole.
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

web::HttpResponsePtr newInvalidJsonResponse() {
    return newBadRequestResponse("Invalid JSON");
}

web::HttpResponsePtr newBadRequestResponse(const std::string& text) {
    auto response = web::HttpResponse::newHttpResponse(web::k400BadRequest, web::CT_TEXT_PLAIN);
    response->setBody(text);
    return response;
}

web::HttpResponsePtr newGuardResponse(const std::string& message) {
    Json::Value body(Json::objectValue);
    body["code"] = 400;
    body["message"] = message;
    auto response = web::HttpResponse::newHttpJsonResponse(body);
    response->setStatusCode(web::k400BadRequest);
    return response;
}

web::HttpResponsePtr newJsonResponse(const Json::Value& body, web::HttpStatusCode status) {
    auto response = web::HttpResponse::newHttpJsonResponse(body);
    response->setStatusCode(status);
    return response;
}

web::HttpResponsePtr newCodeStatusResponse(const Json::Value& body) {
    auto response = web::HttpResponse::newHttpJsonResponse(body);
    // The body's numeric code doubles as the HTTP status.
    response->setStatusCode(body["code"].asInt());
    return response;
}

// No status is set here: unlike newWriteFailedResponse, the code goes only in the body.
web::HttpResponsePtr newCodeResponse(int code, std::uint32_t action, const char* message) {
    Json::Value body(Json::objectValue);
    body["code"] = code;
    body["action"] = action;
    // A null message leaves the member out.
    if (message != nullptr) body["message"] = message;
    return web::HttpResponse::newHttpJsonResponse(body);
}

web::HttpResponsePtr newWriteFailedResponse(std::uint32_t action) {
    Json::Value body(Json::objectValue);
    body["code"] = 500;
    body["action"] = action;
    body["message"] = "Database error";
    return newJsonResponse(body, web::k500InternalServerError);
}

web::HttpResponsePtr newErrorResponse(const std::string& error) {
    Json::Value body(Json::objectValue);
    body["code"] = 500;
    body["error"] = error;
    return web::HttpResponse::newHttpJsonResponse(body);
}

web::HttpResponsePtr newCodeOnlyResponse(int code) {
    Json::Value body(Json::objectValue);
    body["code"] = code;
    return newPackedResponse(body, kPlainUnsizedJson);
}

// The compact writer is the one whose exact text clients size with X-O-Size.
std::string writeCompactJson(const Json::Value& value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::FastWriter writer;
    return writer.write(value);
#pragma GCC diagnostic pop
}

namespace {
std::string writeStyledJson(const Json::Value& value) {
    return value.toStyledString();
}
}  // namespace

web::HttpResponsePtr newPackedResponse(const Json::Value& value, const PackedReplyOptions& options) {
    // X-O-Size must measure exactly this text, so it is handed on beside the possibly compressed
    // body.
    const std::string plain = options.styled ? writeStyledJson(value) : writeCompactJson(value);
    std::string body = options.compress ? g_fun_common->compressBrotli(plain) : plain;
    return newPackedResponse(plain, std::move(body), options);
}

web::HttpResponsePtr newPackedResponse(const Json::Value& value, const PackedReplyOptions& options,
                                       web::HttpStatusCode status) {
    auto response = newPackedResponse(value, options);
    response->setStatusCode(status);
    return response;
}

// plain is used only for its size; body is what is sent.
web::HttpResponsePtr newPackedResponse(const std::string& plain, std::string body,
                                       const PackedReplyOptions& options) {
    auto response = web::HttpResponse::newHttpResponse(
        web::k200OK, options.json_content_type ? web::CT_APPLICATION_JSON : web::CT_APPLICATION_OCTET_STREAM);
    response->setBody(std::move(body));
    // The size header and the Brotli encoding header each follow their own option, independent of
    // whether body was compressed here.
    if (options.original_size) response->addHeader("X-O-Size", std::to_string(plain.size()));
    if (options.brotli_encoding) response->addHeader("Content-Encoding", "br");
    return response;
}

Json::Value newMessageSyncObject(std::uint32_t action, std::uint32_t flag_type, std::uint32_t flag_id) {
    Json::Value sync(Json::objectValue);
    sync["code"] = 200;
    sync["action"] = action;
    sync["flag_type"] = flag_type;
    sync["flag_id"] = flag_id;
    sync["message_list"] = Json::Value(Json::arrayValue);
    sync["action_list"] = Json::Value(Json::arrayValue);
    return sync;
}

web::HttpResponsePtr newFileModeResponse(Json::Value reply, const std::string& lists_member,
                                         const std::string& download_path) {
    const PackedReplyOptions options;
    const std::string plain = writeCompactJson(reply);
    std::string packed = g_fun_common->compressBrotli(plain);
    // The threshold is compared with the compressed size; a reply at or under it goes inline
    // unchanged.
    if (packed.size() <= kFileModeThreshold) return newPackedResponse(plain, std::move(packed), options);

    // An empty download_path falls back to a file name taken from the configuration.
    const std::string path = download_path.empty() ? g_fun_config->getStaticFilename() : download_path;
    if (!writeFile(path, packed)) {
        // Announcing a file that does not exist would report a failure as success.
        web::logError("Failed to write download file " + path + ", sending the reply inline");
        // A partly written file is deleted before falling back to the inline reply.
        g_fun_common->deleteFile(path);
        return newPackedResponse(plain, std::move(packed), options);
    }
    // With lists_member the lists sit one level down in reply, otherwise at its top; only these
    // two members are removed.
    Json::Value& lists = lists_member.empty() ? reply : reply[lists_member];
    lists.removeMember("message_list");
    lists.removeMember("action_list");
    reply["file_mode"] = true;
    reply["data_filename"] = fileNameOf(path);
    // data_size is the compressed size of the whole reply, which is the written file's length.
    reply["data_size"] = static_cast<Json::UInt64>(packed.size());
    // The reduced reply is packed again with the same default options.
    return newPackedResponse(reply, options);
}
