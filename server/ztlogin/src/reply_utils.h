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

// The compact writer's text of the value (one line feed at its end).
std::string writeCompactJson(const Json::Value& value);

web::HttpResponsePtr newPackedResponse(const Json::Value& value, const PackedReplyOptions& options = {});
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
