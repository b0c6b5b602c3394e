// The request parser on its own: request-target forms and framing, each case parsed exactly or refused,
// whether its bytes come at once, one by one or cut in two anywhere.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "web/detail/request_parser.h"

using web::HttpRequestPtr;
using web::detail::ParseLimits;
using web::detail::ParseOutcome;
using web::detail::ParseStatus;
using web::detail::RequestParser;

using namespace std::string_literals;

namespace {

constexpr std::size_t kTestMaxHead = 512;
constexpr std::size_t kTestMaxBody = 64;
// Bytes of a following request: a complete request must end exactly before them.
const std::string kNext = "NEXT";

struct Result {
    int error = 0;  // 0: complete
    HttpRequestPtr req;
    std::size_t consumed = 0;
    bool complete = false;
};

// Feeds `bytes` in the pieces that `cuts` (ascending offsets) make.
Result feedPieces(const std::string& bytes, const std::vector<std::size_t>& cuts) {
    RequestParser parser(ParseLimits{kTestMaxHead, kTestMaxBody});
    Result r;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t to = i < cuts.size() ? cuts[i] : bytes.size();
        std::string_view piece(bytes.data() + from, to - from);
        from = to;
        while (!piece.empty()) {
            const ParseOutcome o = parser.feed(piece);
            if (o.status == ParseStatus::Error) {
                r.error = o.errorStatus;
                return r;
            }
            r.consumed += o.consumed;
            piece.remove_prefix(o.consumed);
            if (o.status == ParseStatus::Complete) {
                r.complete = true;
                r.req = parser.take();
                return r;
            }
            EXPECT_TRUE(piece.empty()) << "an incomplete request leaves bytes untaken";
        }
    }
    return r;
}

struct Case {
    std::string bytes;
    int error;  // 0: parsed into the fields below
    std::string path = {};
    std::string query = {};
    std::string body = {};
    std::string method = "GET";
};

void expectCase(const Case& c, const Result& r, const std::string& how) {
    SCOPED_TRACE(how + ": " + c.bytes);
    if (c.error != 0) {
        EXPECT_FALSE(r.complete);
        EXPECT_EQ(r.error, c.error);
        return;
    }
    ASSERT_TRUE(r.complete) << "error " << r.error;
    EXPECT_EQ(r.consumed, c.bytes.size());
    EXPECT_EQ(std::string(r.req->methodString()), c.method);
    EXPECT_EQ(r.req->path(), c.path);
    EXPECT_EQ(r.req->query(), c.query);
    EXPECT_EQ(r.req->body(), c.body);
}

void runTable(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        const std::string bytes = c.error == 0 ? c.bytes + kNext : c.bytes;
        expectCase(c, feedPieces(bytes, {}), "at once");
        std::vector<std::size_t> every;
        for (std::size_t i = 1; i < bytes.size(); ++i) every.push_back(i);
        expectCase(c, feedPieces(bytes, every), "byte by byte");
        for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
            expectCase(c, feedPieces(bytes, {cut}), "cut at " + std::to_string(cut));
            if (testing::Test::HasFailure()) return;
        }
    }
}

std::string get(const std::string& target, const std::string& version = "HTTP/1.1") {
    return "GET " + target + " " + version + "\r\nHost: h\r\n\r\n";
}

std::string post(const std::string& fields, const std::string& body) {
    return "POST /p HTTP/1.1\r\nHost: h\r\n" + fields + "\r\n" + body;
}

}  // namespace

TEST(WebParser, RequestTargetForms) {
    runTable({
        // origin-form
        {get("/a/b?x=1&y=2"), 0, "/a/b", "x=1&y=2"},
        {get("/a%20b%2Fc"), 0, "/a b/c"},
        {get("//double/slash"), 0, "//double/slash"},
        {get("/x?http://other/y"), 0, "/x", "http://other/y"},
        {get("/f#frag"), 0, "/f"},
        // absolute-form: the authority ends at "/", "?" or "#"
        {get("http://host/p?q=1"), 0, "/p", "q=1"},
        {get("http://host?x=1"), 0, "/", "x=1"},
        {get("http://host:81?x=/y"), 0, "/", "x=/y"},
        {get("http://host"), 0, "/"},
        {get("http://host#frag/x"), 0, "/"},
        {get("HTTPS://Host:8443/p"), 0, "/p"},
        {get("http:///p"), 400},
        {get("http://user@host/p"), 400},
        {get("a?b://c/d"), 400},
        {get("host/p"), 400},
        // authority-form belongs to CONNECT, asterisk-form to OPTIONS
        {"CONNECT host:443 HTTP/1.1\r\nHost: host:443\r\n\r\n", 400},
        {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", 0, "*", "", "", "OPTIONS"},
        {get("*"), 400},
        // the request line itself
        {get("/", "HTTP/1.0"), 0, "/"},
        {get("/", "HTTP/2.0"), 505},
        {get("/", "http/1.1"), 400},
        {get("/a b"), 400},
        {"GET  / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"GET / HTTP/1.1 \r\nHost: h\r\n\r\n", 400},
        {get("/\x7f"), 400},
        {"G(T / HTTP/1.1\r\n\r\n", 400},
        {"\r\n\r\nGET /after-blank-lines HTTP/1.1\r\n\r\n", 0, "/after-blank-lines"},
    });
}

TEST(WebParser, Framing) {
    runTable({
        {post("Content-Length: 5\r\n", "hello"), 0, "/p", "", "hello", "POST"},
        {post("Content-Length: 5\r\nContent-Length: 5\r\n", "hello"), 0, "/p", "", "hello", "POST"},
        {post("Content-Length:  5 \r\n", "hello"), 0, "/p", "", "hello", "POST"},
        {post("Content-Length: 5\r\nContent-Length: 6\r\n", "hello!"), 400},
        {post("Content-Length: 5, 5\r\n", "hello"), 400},
        {post("Content-Length: +5\r\n", "hello"), 400},
        {post("Content-Length: -1\r\n", ""), 400},
        {post("Content-Length: 0x5\r\n", "hello"), 400},
        {post("Content-Length: 1234567890123456789\r\n", ""), 400},
        {post("Content-Length: 65\r\n", std::string(65, 'x')), 413},
        {post("Content-Length: 64\r\n", std::string(64, 'x')), 0, "/p", "", std::string(64, 'x'), "POST"},
        // Content-Length with Transfer-Encoding, in either order
        {post("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n"), 400},
        {post("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", "3\r\nabc\r\n0\r\n\r\n"), 400},
        // chunked bodies
        {post("Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n"), 0, "/p", "",
         "hello world", "POST"},
        {post("Transfer-Encoding: Chunked\r\n", "A \r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n"), 0, "/p", "",
         "0123456789", "POST"},
        {post("Transfer-Encoding: chunked\r\n", "FFFFFFFFFFFFFFFFF\r\n"), 400},
        {post("Transfer-Encoding: chunked\r\n", "10000000000000000\r\n"), 400},
        {post("Transfer-Encoding: chunked\r\n", "41\r\n"), 413},
        {post("Transfer-Encoding: chunked\r\n", "20\r\n" + std::string(32, 'a') + "\r\n21\r\n"), 413},
        {post("Transfer-Encoding: chunked\r\n", "5x\r\n"), 400},
        {post("Transfer-Encoding: chunked\r\n", "\r\n"), 400},
        {post("Transfer-Encoding: chunked\r\n", "5\r\nhelloXY"), 400},
        {post("Transfer-Encoding: chunked\r\n", "5\nhello\r\n0\r\n\r\n"), 400},
        {post("Transfer-Encoding: chunked\r\n", "0\r\nT: x\n\r\n"), 400},
        {post("Transfer-Encoding: chunked\r\n", "0\r\nT: " + std::string(kTestMaxHead, 't') + "\r\n\r\n"),
         431},
        {post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), 400},
        {post("Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"), 400},
        {post("Transfer-Encoding: gzip\r\n", ""), 501},
        {"POST /p HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        // field lines: obs-fold, blanks before the colon or before the first field, no colon
        {"GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\n A: b\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost : h\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\n: empty name\r\n\r\n", 400},
        // bare LF, bare CR, NUL
        {"GET / HTTP/1.1\nHost: h\n\n", 400},
        {"GET / HTTP/1.1\r\nHost: h\n\r\n", 400},
        {"\nGET / HTTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\r\n\r\n", 400},
        {"\rGET / HTTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nA: b\0c\r\n\r\n"s, 400},
        {"GET /\0 HTTP/1.1\r\n\r\n"s, 400},
        // a head past the limit
        {"GET / HTTP/1.1\r\nA: " + std::string(kTestMaxHead, 'a') + "\r\n\r\n", 431},
    });
}

// Field values take visible ASCII, obs-text and blanks only (RFC 9110 5.5); trailer lines must be
// field lines as those of the head are, although their fields are dropped.
TEST(WebParser, ControlBytesInFieldValuesAndMalformedTrailerLines) {
    const std::string chunked = "Transfer-Encoding: chunked\r\n";
    const std::string body = "3\r\nabc\r\n0\r\n";
    const auto head = [](const std::string& field) {
        return "GET / HTTP/1.1\r\nHost: h\r\n" + field + "\r\n\r\n";
    };
    std::vector<Case> cases = {
        {head("A: b\tc"), 0, "/"},
        {head("A:\tb\t"), 0, "/"},
        {head("A: caf\xC3\xA9 \x80\xFF"), 0, "/"},
        {head("A: ~!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}"), 0, "/"},
        {head("A:"), 0, "/"},
        {post(chunked, body + "T: a\tb\r\nU:\r\nV: caf\xC3\xA9\r\n\r\n"), 0, "/p", "", "abc", "POST"},
        // trailer lines without a name, a colon, or with a value that is not one
        {post(chunked, body + "NoColon\r\n\r\n"), 400},
        {post(chunked, body + "T: x\r\nNoColon\r\n\r\n"), 400},
        {post(chunked, body + ": v\r\n\r\n"), 400},
        {post(chunked, body + "T : v\r\n\r\n"), 400},
        {post(chunked, body + " T: v\r\n\r\n"), 400},
        {post(chunked, body + "T: x\r\n folded\r\n\r\n"), 400},
        {post(chunked, body + "T(x): v\r\n\r\n"), 400},
    };
    // Every control byte but HTAB (CR, LF and NUL are refused as line ends already), in the head and in
    // a trailer, alone or between other bytes.
    for (int c = 1; c < 0x20; ++c) {
        if (c == '\t' || c == '\r' || c == '\n') continue;
        const std::string b(1, static_cast<char>(c));
        cases.push_back({head("A: " + b), 400});
        cases.push_back({head("A: x" + b + "y"), 400});
        cases.push_back({post(chunked, body + "T: x" + b + "y\r\n\r\n"), 400});
    }
    cases.push_back({head("A: \x7f"), 400});
    cases.push_back({head("User-Agent: t/1 \x7f"), 400});
    cases.push_back({post("Content-Length: 3\r\nX-A: 1\x7f-2\r\n", "abc"), 400});
    cases.push_back({post(chunked, body + "T: \x7f\r\n\r\n"), 400});
    cases.push_back({post(chunked, body + "\r\n"), 0, "/p", "", "abc", "POST"});
    runTable(cases);
}

TEST(WebParser, BareLineFeedIsRefusedAtOnce) {
    // No end of head will ever come, so the refusal must not wait for one.
    RequestParser parser(ParseLimits{kTestMaxHead, kTestMaxBody});
    const ParseOutcome o = parser.feed("GET / HTTP/1.1\n");
    EXPECT_EQ(o.status, ParseStatus::Error);
    EXPECT_EQ(o.errorStatus, 400);
}

TEST(WebParser, PipelinedRequestsAndPhases) {
    RequestParser parser(ParseLimits{kTestMaxHead, kTestMaxBody});
    EXPECT_EQ(parser.phase(), RequestParser::Phase::Idle);
    const std::string two = post("Content-Length: 2\r\nExpect: 100-continue\r\n", "") + "ab" + get("/second");
    std::string_view rest = two;
    // The head alone: the body is owed, and so is one 100 Continue.
    ParseOutcome o = parser.feed(rest.substr(0, two.find("ab")));
    EXPECT_EQ(o.status, ParseStatus::Incomplete);
    EXPECT_EQ(parser.phase(), RequestParser::Phase::Body);
    EXPECT_TRUE(parser.takeContinue());
    EXPECT_FALSE(parser.takeContinue());
    rest.remove_prefix(o.consumed);
    o = parser.feed(rest);
    ASSERT_EQ(o.status, ParseStatus::Complete);
    EXPECT_EQ(parser.take()->body(), "ab");
    rest.remove_prefix(o.consumed);
    o = parser.feed(rest);
    ASSERT_EQ(o.status, ParseStatus::Complete);
    EXPECT_EQ(o.consumed, rest.size());
    EXPECT_EQ(parser.take()->path(), "/second");
    EXPECT_EQ(parser.phase(), RequestParser::Phase::Idle);
    o = parser.feed("GET /x");
    EXPECT_EQ(parser.phase(), RequestParser::Phase::Head);
}

TEST(WebParser, ChunkedBodyInSmallPiecesIsDecodedOnce) {
    // A slow sender of a large chunked body: each piece is decoded as it comes, never the body again
    // from its start (which would take minutes here).
    constexpr std::size_t kBody = 2 * 1024 * 1024;
    RequestParser parser(ParseLimits{kTestMaxHead, kBody});
    std::string bytes = "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunk(1000, 'c');
    std::size_t total = 0;
    while (total + chunk.size() <= kBody) {
        bytes += "3e8\r\n" + chunk + "\r\n";
        total += chunk.size();
    }
    bytes += "0\r\n\r\n";
    std::optional<ParseOutcome> last;
    for (std::size_t pos = 0; pos < bytes.size(); pos += 16) {
        last = parser.feed(std::string_view(bytes).substr(pos, 16));
        ASSERT_NE(last->status, ParseStatus::Error);
    }
    ASSERT_EQ(last->status, ParseStatus::Complete);
    EXPECT_EQ(parser.take()->body().size(), total);
}
