// Parses one HTTP/1.x request from the front of a byte range (Content-Length or chunked bodies).
#pragma once

#include <cstddef>
#include <string_view>

#include "web/http.h"

namespace web::detail {

struct ParseLimits {
    std::size_t maxHeaderBytes = 64 * 1024;
    std::size_t maxBodyBytes = 2 * 1024 * 1024;
};

enum class ParseStatus { Complete, Incomplete, Error };

struct ParseOutcome {
    ParseStatus status = ParseStatus::Incomplete;
    std::size_t consumed = 0;     // Complete: bytes of this request
    std::size_t needTotal = 0;    // Incomplete: bytes needed in all, when known (0: unknown)
    int errorStatus = 400;        // Error: the status to answer with before closing
    bool expectContinue = false;  // Incomplete after the headers, client waits for 100 Continue
};

// Fills `out` (method, path decoded, query, lower-case headers, body, version) on Complete.
ParseOutcome parseRequest(std::string_view data, const ParseLimits& limits, HttpRequest& out);

}  // namespace web::detail
