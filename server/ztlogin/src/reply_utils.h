// Reply conventions of the JSON routes: the invalid-body reply, the packed reply (compact JSON,
// brotli, raw bytes), file mode for large packed replies and the message sync object.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "web/http.h"

// Compressed bodies up to this size are sent inline; larger ones go to a one-shot download file.
inline constexpr std::size_t kFileModeThreshold = 8192;

// Status 400, text/plain, "Invalid JSON".
web::HttpResponsePtr newInvalidJsonResponse();
// Status 400, text/plain, the text: a JSON body that lacks what the route needs.
web::HttpResponsePtr newBadRequestResponse(const std::string& text);
// Status 400, application/json, {"code": 400, "message": the text}: a request whose ids name nobody,
// on a route that has no refusal of its own.
web::HttpResponsePtr newGuardResponse(const std::string& message);

// How one route's packed reply differs from the plain form.
struct PackedReplyOptions {
    bool compress = true;            // brotli body; false sends the JSON text itself
    bool styled = false;             // the indented writer in place of the compact one
    bool original_size = true;       // header X-O-Size with the length of the JSON text
    bool brotli_encoding = false;    // header Content-Encoding: br
    bool json_content_type = false;  // application/json in place of application/octet-stream
};

// The packed forms the routes use, each named by how it differs from the plain packed reply (brotli of
// the compact text, application/octet-stream, X-O-Size).
// With Content-Encoding br: the status queries.
inline constexpr PackedReplyOptions kPackedBrotliEncoded{.brotli_encoding = true};
// With Content-Encoding br, without X-O-Size: view/net and the group member routes.
inline constexpr PackedReplyOptions kPackedBrotliEncodedUnsized{.original_size = false,
                                                                .brotli_encoding = true};
// Without X-O-Size: registration.
inline constexpr PackedReplyOptions kPackedUnsized{.original_size = false};
// The compact text itself, without X-O-Size: view/user and group/general.
inline constexpr PackedReplyOptions kPlainUnsized{.compress = false, .original_size = false};
// The compact text itself with X-O-Size: sync/clear; as application/json: group/syncmid.
inline constexpr PackedReplyOptions kPlainSized{.compress = false};
inline constexpr PackedReplyOptions kPlainSizedJson{.compress = false, .json_content_type = true};
// The compact text itself as application/json, without X-O-Size: the app routes.
inline constexpr PackedReplyOptions kPlainUnsizedJson{
    .compress = false, .original_size = false, .json_content_type = true};
// The indented text, brotli, Content-Encoding br, as application/json, without X-O-Size: action sync.
inline constexpr PackedReplyOptions kStyledBrotliEncodedJson{
    .styled = true, .original_size = false, .brotli_encoding = true, .json_content_type = true};

// The framework's JSON reply of the body with the given status.
web::HttpResponsePtr newJsonResponse(const Json::Value& body, web::HttpStatusCode status = web::k200OK);
// The framework's JSON reply whose HTTP status is the body's "code": the sdk routes.
web::HttpResponsePtr newCodeStatusResponse(const Json::Value& body);
// {"code", "action"}, and "message" when one is given, as the framework's JSON reply with status 200.
web::HttpResponsePtr newCodeResponse(int code, std::uint32_t action, const char* message = nullptr);
// {"code": 500, "action", "message": "Database error"} with status 500: a write that was refused or
// whose outcome is unknown, on a route without a failure reply of its own.
web::HttpResponsePtr newWriteFailedResponse(std::uint32_t action);
// {"code": 500, "error": the text} as the framework's JSON reply with status 200: a store's failure.
web::HttpResponsePtr newErrorResponse(const std::string& error);
// {"code": n} in the kPlainUnsizedJson form.
web::HttpResponsePtr newCodeOnlyResponse(int code);

// The compact writer's text of the value (one line feed at its end).
std::string writeCompactJson(const Json::Value& value);

web::HttpResponsePtr newPackedResponse(const Json::Value& value, const PackedReplyOptions& options = {});
// The same with another status than 200.
web::HttpResponsePtr newPackedResponse(const Json::Value& value, const PackedReplyOptions& options,
                                       web::HttpStatusCode status);
// A packed response of an already written JSON text and its compressed form.
web::HttpResponsePtr newPackedResponse(const std::string& plain, std::string body,
                                       const PackedReplyOptions& options);

// {"code": 200, action, flag_type, flag_id, "message_list": [], "action_list": []}.
Json::Value newMessageSyncObject(std::uint32_t action, std::uint32_t flag_type, std::uint32_t flag_id);

// A packed reply with file mode: when the compressed reply exceeds the threshold it is written to a
// download file, and the reply sent instead lacks message_list and action_list (at the top level, or
// inside the member `lists_member` when that is not empty) and carries file_mode, data_filename and
// data_size. When the file cannot be written the full reply goes inline. `download_path` empty takes a
// fresh name from Tfun_config::getStaticFilename.
web::HttpResponsePtr newFileModeResponse(Json::Value reply, const std::string& lists_member = "",
                                         const std::string& download_path = "");
