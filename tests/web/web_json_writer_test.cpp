// The compact JSON writer against jsoncpp's own stream writer: the same bytes for every value.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <sstream>

#include "web/detail/json_writer.h"

namespace {

std::string jsoncppText(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    const std::unique_ptr<Json::StreamWriter> w(b.newStreamWriter());
    std::ostringstream out;
    w->write(v, &out);
    return out.str();
}

// Writes after a prefix to check that appendCompactJson appends to the string instead of replacing
// it; substr(7) strips the 7-character prefix.
std::string ourText(const Json::Value& v) {
    std::string out = "prefix:";
    web::detail::appendCompactJson(v, out);
    EXPECT_EQ(out.rfind("prefix:", 0), 0u);
    return out.substr(7);
}

// Reinterprets 64 raw bits as a double, reaching NaN payloads, infinities and subnormals that
// arithmetic on small numbers would not produce.
double fromBits(std::uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

TEST(WebJsonWriter, EdgeValuesMatchJsoncpp) {
    std::vector<Json::Value> cases;
    // Every single byte as a one-character string covers each control-byte escape and each lone
    // high byte.
    for (int c = 0; c < 256; ++c) cases.emplace_back(std::string(1, static_cast<char>(c)));
    // The explicit length keeps the embedded NUL and the bytes after it, which a plain literal
    // would cut off.
    cases.emplace_back(std::string("a\0b\"c\\d/e\xC3\xA9\xF0\x9F\x98\x80\xFF", 16));
    cases.emplace_back("");
    // Doubles at the edges of number formatting: signed zero, the smallest subnormal, exponent
    // thresholds, the largest finite value, NaN and both infinities, which both writers must spell
    // alike.
    for (const double d :
         {0.0, -0.0, 1.0, -1.5, 0.1, 1e300, 1e-300, 5e-324, 1e21, 1e15, 123456789012345678.0, 2.5e-7,
          std::numeric_limits<double>::max(), std::nan(""), std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity()}) {
        cases.emplace_back(d);
    }
    cases.emplace_back(Json::Int64(std::numeric_limits<std::int64_t>::min()));
    cases.emplace_back(Json::UInt64(std::numeric_limits<std::uint64_t>::max()));
    cases.emplace_back(0);
    cases.emplace_back(-7);
    cases.emplace_back(true);
    cases.emplace_back(false);
    cases.emplace_back(Json::nullValue);
    cases.emplace_back(Json::arrayValue);
    cases.emplace_back(Json::objectValue);
    Json::Value obj;
    obj["b"] = 1;
    // Accessing a missing key creates it as null, so "a" becomes a null member. Keys are inserted
    // out of order, and "B" sorts before the lowercase keys, so the member order written is
    // checked too.
    obj["a"];
    obj["c"] = Json::arrayValue;
    obj["d"]["x"] = Json::objectValue;
    obj["e"].append(Json::Value());
    obj["e"].append("t\n");
    // A key with an embedded NUL, its length given explicitly.
    obj[std::string("k\0ey", 4)] = 2;
    obj["\x01\xC3\xA9"] = "v";
    obj["B"] = 3.25;
    cases.push_back(obj);
    for (const auto& v : cases) EXPECT_EQ(ourText(v), jsoncppText(v)) << jsoncppText(v);
}

// Values read with their comments kept are written as jsoncpp writes them.
TEST(WebJsonWriter, CommentsMatchJsoncpp) {
    Json::CharReaderBuilder b;
    b["collectComments"] = true;
    const std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    // The comments come before the root, after a member and inside an array; collectComments
    // attaches them to values, so the writer must place them as jsoncpp does.
    const std::string text = "// head\n{\"a\": 1, // after a\n \"b\": [2 /* in */, 3]}\n// tail";
    Json::Value v;
    std::string err;
    ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &err)) << err;
    EXPECT_EQ(ourText(v), jsoncppText(v));
}

Json::Value randomValue(std::mt19937_64& rng, int depth) {
    // Above depth 3 only kinds 0 to 5 (scalars and strings) are drawn, so nesting stops and the
    // recursion ends.
    std::uniform_int_distribution<int> kind(0, depth > 3 ? 5 : 7);
    auto randomString = [&] {
        std::string s(rng() % 12, '\0');
        for (auto& c : s) {
            // Mostly plain text, with control bytes, quotes, backslashes and high bytes mixed in.
            const auto r = rng() % 10;
            // Of r in 0..9, six give a lowercase letter, one a control byte, one a quote,
            // backslash or slash, and two a byte from 0x80 to 0xFF.
            c = static_cast<char>(r < 6   ? 'a' + rng() % 26
                                  : r < 7 ? rng() % 0x20
                                  : r < 8 ? "\"\\/"[rng() % 3]
                                          : 0x80 + rng() % 0x80);
        }
        return s;
    };
    switch (kind(rng)) {
        case 0:
            return Json::Value();
        case 1:
            return Json::Value(static_cast<bool>(rng() & 1));
        case 2:
            return Json::Value(static_cast<Json::Int64>(rng()));
        case 3:
            return Json::Value(static_cast<Json::UInt64>(rng()));
        case 4:
            // Half the time random bits, otherwise a multiple of 1/8 below 12500, which is exact
            // in binary and prints with a short fraction.
            return Json::Value((rng() & 1) ? fromBits(rng()) : static_cast<double>(rng() % 100000) / 8);
        case 5:
            return Json::Value(randomString());
        case 6: {
            Json::Value a(Json::arrayValue);
            for (auto n = rng() % 5; n > 0; --n) a.append(randomValue(rng, depth + 1));
            return a;
        }
        default: {
            Json::Value o(Json::objectValue);
            // Random keys can repeat; a later assignment then replaces the earlier member.
            for (auto n = rng() % 5; n > 0; --n) o[randomString()] = randomValue(rng, depth + 1);
            return o;
        }
    }
}

TEST(WebJsonWriter, RandomValuesMatchJsoncpp) {
    // A fixed seed makes a failing case number reproducible, and ASSERT stops at the first
    // mismatch.
    std::mt19937_64 rng(20261216);
    for (int i = 0; i < 3000; ++i) {
        const Json::Value v = randomValue(rng, 0);
        const std::string want = jsoncppText(v);
        ASSERT_EQ(ourText(v), want) << "case " << i;
    }
}

}  // namespace
