// The layer's fixed limits, in one place; each says why it has its size.
#pragma once

#include <chrono>
#include <cstddef>

namespace web::detail::limits {

// The request line and header fields together; past it a request is refused with 431. Trailer fields
// of a chunked body count against the same limit, and the HTTP client holds a response head to it.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// One read takes at most this much, so that a head at its limit fits in one read.
inline constexpr std::size_t kReadChunkBytes = kMaxHeadBytes;
// Each connection reads into a buffer of its own this large, enough for a typical request; more is
// read on through the loop's large buffer.
inline constexpr std::size_t kInlineReadBytes = 1024;
// A chunk-size line with its extensions; real clients send a few bytes.
inline constexpr std::size_t kMaxChunkLineBytes = 1024;
// Hex digits of a chunk size: 15 cannot overflow 64 bits, and no body comes near.
inline constexpr std::size_t kMaxChunkSizeDigits = 15;
// Decimal digits of a Content-Length, for the same reason.
inline constexpr std::size_t kMaxContentLengthDigits = 18;
// Buffers of a connection larger than this are given back after use, so idle connections stay small.
inline constexpr std::size_t kKeepBufferBytes = 16 * 1024;
// Each step of this many body bytes restarts the body-progress deadline: a body must keep arriving at a
// few hundred bytes a second, while a large upload on a slow link still gets through.
inline constexpr std::size_t kBodyProgressBytes = 16 * 1024;
// Bytes a connection may hold for its client before no more of its requests are read: the bodies of
// its requests in progress, answers waiting behind an earlier one, and output the socket has not taken
// (a file's bytes counted in full). As nginx and HAProxy hold reading while an answer waits: a client
// that pipelines and never reads, or pipelines large uploads, costs this much and one request more. Many
// small replies' worth, so that a client that reads never waits on it; one whose output stays above it
// for the idle time-out, taking none of it, is closed.
inline constexpr std::size_t kMaxHeldBytes = 256 * 1024;
// Requests of one connection in progress at once; the next is read once one of them is answered. Any of
// them may be answered with any size, so this, not the bytes bound, is what bounds the answers a
// pipeline can have made before the bound stops it; a few still let a pipelining client's requests run
// together.
inline constexpr std::size_t kMaxRequestsInProgress = 8;
// Buffers from this size up (request bodies, large answers) are mapped apart and given back to the
// system when freed. The C library otherwise raises its own threshold once a large one is freed, after
// which it keeps for good what a burst of large bodies took.
inline constexpr std::size_t kLargeBufferBytes = 256 * 1024;
// Message bytes a WebSocket session may owe its client before it reads no more of the client's
// messages, for the same reason as kMaxHeldBytes: a client that sends and never reads costs this
// much, one message more at most, and no more. A message larger than the bound still goes out whole.
inline constexpr std::size_t kMaxWebSocketUnsentBytes = 256 * 1024;
// A WebSocket message goes out in pieces of this size, so that the idle time-out of a session held
// at its bound counts from the last piece the client took, not from the last whole message.
inline constexpr std::size_t kWebSocketWritePieceBytes = 64 * 1024;
// Bodies up to this size are copied behind their head into the connection's output; larger ones are
// sent from the response itself, so that a large answer is not held twice while it waits to go out.
inline constexpr std::size_t kMaxCopiedBodyBytes = 64 * 1024;
// Files up to this size are compressed for a client that accepts gzip; larger ones go out as they
// stand, straight from the file, so that no reply holds a whole large file in memory.
inline constexpr std::size_t kMaxGzipFileBytes = 1024 * 1024;
// How long a closing connection reads and drops what the client still sends, so that the last reply is
// not lost to a reset.
inline constexpr auto kLinger = std::chrono::seconds(2);
// Out of descriptors, each I/O loop closes up to this many of its idle connections per failed accept.
inline constexpr std::size_t kShedBatch = 16;
// Failed accepts are retried after a pause that doubles from the first to the last value while they go
// on failing, and are reported once per interval however often they fail.
inline constexpr auto kAcceptRetryFirst = std::chrono::milliseconds(10);
inline constexpr auto kAcceptRetryLast = std::chrono::milliseconds(100);
inline constexpr auto kAcceptReportInterval = std::chrono::seconds(10);

}  // namespace web::detail::limits
