// Turns a response into the bytes of one HTTP/1.1 reply, with gzip when the request allows it.
#pragma once

#include <string>

#include "web/http.h"

namespace web::detail {

struct ReplyInfo {
    bool keepAlive = true;
    bool head = false;        // HEAD: headers only
    bool acceptGzip = false;  // gzip enabled and accepted by the client
    bool http10 = false;
};

// Where a reply's Connection field stands in its bytes: last in the head, so that a keep-alive reply
// not yet sent can still be made the last of its connection.
struct ConnectionField {
    std::size_t at = 0;
    std::size_t length = 0;  // 0 where keep-alive goes without saying
};

// Appends the reply to `out`. A file that goes out as it stands is not read here, nor a large body
// copied: only the head is appended, and the result is how many bytes of the response's file or body,
// from its start, the caller must send after it; 0 when the whole reply is in `out`. `field`, when
// given, learns where the Connection field went.
std::size_t writeResponse(const HttpResponse& resp, const ReplyInfo& info, std::string& out,
                          ConnectionField* field = nullptr);
// The reply of a response that cannot be sent (null, or a status outside 100-999).
void writeStatusOnly(int status, const ReplyInfo& info, std::string& out, ConnectionField* field = nullptr);
// Makes the keep-alive reply in `out` whose Connection field is `field` one that closes the connection.
void closeConnection(std::string& out, const ConnectionField& field);
// gzip of `data`; false when zlib fails.
bool gzipCompress(std::string_view data, std::string& out);
// The current date in the format of the Date header, cached per thread for one second.
std::string_view httpDate();

}  // namespace web::detail
