// Parses the HTTP/1.x requests of one connection as their bytes arrive (Content-Length or chunked
// bodies). What a read leaves unfinished is kept, so each byte is looked at once however a request is cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/detail/limits.h"
#include "web/http.h"

namespace web::detail {

struct ParseLimits {
    std::size_t maxHeadBytes = limits::kMaxHeadBytes;
    std::size_t maxBodyBytes = 2 * 1024 * 1024;
};

enum class ParseStatus { Complete, Incomplete, Error };

struct ParseOutcome {
    ParseStatus status = ParseStatus::Incomplete;
    std::size_t consumed = 0;  // bytes taken from the data given
    int errorStatus = 400;     // Error: the status to answer with before closing
};

class RequestParser {
  public:
    // Where the current request stands.
    enum class Phase { Idle, Head, Body };

    explicit RequestParser(ParseLimits limits) : limits_(limits) {}

    // Takes bytes up to the end of the current request. Complete: take() the request, the rest of
    // `data` belongs to the next one. Incomplete: every byte was taken and kept. Error: nothing more is
    // parsed on this connection.
    ParseOutcome feed(std::string_view data);
    // The request that feed() completed (method, decoded path, query, lower-case headers, body,
    // version); the parser is ready for the next one.
    HttpRequestPtr take();

    Phase phase() const;
    // Body bytes of the current request so far.
    std::size_t bodyBytes() const { return body_.size(); }
    // True once per request whose head asked for "100-continue" before any byte of its body arrived.
    bool takeContinue();

  private:
    enum class Step { Start, Head, Length, ChunkSize, ChunkData, ChunkDataEnd, Trailer, Done, Failed };

    ParseOutcome fail(int status);
    // Finds the end of the head in `data`; npos when it is not there yet.
    std::size_t scanHead(std::string_view data, std::size_t from, int& status);
    int parseHead(std::string_view head);
    ParseOutcome feedHead(std::string_view data);
    // Scans a line of chunked framing (size line or trailer) into line_; true when it is complete.
    bool scanLine(std::string_view data, std::size_t& pos, std::size_t limit, int& status);
    int onChunkSizeLine();

    ParseLimits limits_;
    Step step_ = Step::Start;
    HttpRequestPtr req_;
    std::string head_;  // head bytes of earlier reads, when the head spans reads
    std::string line_;  // the chunked-framing line in progress
    std::string body_;
    bool afterCr_ = false;   // the byte scanned last was a CR
    bool lineEmpty_ = true;  // no byte of the current head line yet
    bool chunked_ = false;
    bool expect_ = false;
    std::size_t remaining_ = 0;  // Length: body bytes still to come; ChunkData: bytes of the chunk
    std::size_t crlfSeen_ = 0;   // ChunkDataEnd: bytes of the CRLF after the chunk data
    std::size_t trailerBytes_ = 0;
};

}  // namespace web::detail
