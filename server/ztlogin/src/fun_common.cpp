/*
 * Implements the small helpers of Tfun_common. Random texts and integers come from per-thread
 * Mersenne Twister generators seeded from std::random_device. Paths are resolved against the
 * executable's location read through /proc/self/exe. The file also holds stat-based file tests,
 * one-shot brotli compression with streaming decompression, UUID text and strict decimal parsing.
 * The object keeps no state; the only state is the thread_local generators, so threads draw from
 * independent sequences without locking.
 */
#include "ztlogin/src/fun_common.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>

// Null until assigned elsewhere; the code here and in fun_config dereferences it, so it must be
// set before any of them runs.
Tfun_common* g_fun_common = nullptr;

namespace {

// 62 symbols, so each character carries about 5.95 bits and a ten-character name about 59.5 bits.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::mt19937& stringGenerator() {
    // Strings and integers use separate thread_local generators, so neither call locks and neither
    // shifts the other's sequence.
    thread_local std::mt19937 generator{std::random_device{}()};
    return generator;
}

std::mt19937& integerGenerator() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return generator;
}

std::string executablePath() {
    char buffer[4096];
    // readlink adds no terminator, so the string is built from the returned length; a failure
    // gives an empty path.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) return {};
    return std::string(buffer, static_cast<std::size_t>(n));
}

// strtoull with the strict rules of the conversions: the whole text is the number.
bool parseUnsigned(const std::string& text, std::uint64_t& value) {
    if (text.empty()) return false;
    // errno is cleared first so that an ERANGE left by an earlier call is not taken for an
    // overflow of this one.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    // strtoull skips leading blanks, so " 42" gives 42, while "42 " fails because end stops at the
    // blank.
    if (errno != 0 || end == text.c_str() || *end != '\0') return false;
    value = v;
    return true;
}

}  // namespace

std::string Tfun_common::getRandString(std::size_t n) const {
    // The range is 0 to 61, one index for each symbol of kAlphabet.
    thread_local std::uniform_int_distribution<int> pick(0, static_cast<int>(kAlphabet.size()) - 1);
    std::string text;
    text.reserve(n);
    for (std::size_t i = 0; i < n; ++i) text += kAlphabet[static_cast<std::size_t>(pick(stringGenerator()))];
    return text;
}

int Tfun_common::randomInteger(int lower, int upper) const {
    // uniform_int_distribution requires lower <= upper; randomInteger(3, 3) always gives 3.
    std::uniform_int_distribution<int> pick(lower, upper);
    return pick(integerGenerator());
}

std::string Tfun_common::getCurrentFilename(const std::string& name) const {
    const std::string exe = executablePath();
    // When the executable cannot be found, callers get an empty path rather than one relative to
    // the working directory.
    if (exe.empty()) return {};
    return resolveInBaseDirectory(exe, name);
}

std::string Tfun_common::resolveInBaseDirectory(const std::string& executable, const std::string& name) {
    namespace fs = std::filesystem;
    // For /opt/zt/bin/ztlogin and "./config/ztlogin.ini" the base is /opt/zt, joined is
    // /opt/zt/./config/ztlogin.ini, and the canonical form /opt/zt/config/ztlogin.ini is returned
    // when the file exists.
    fs::path dir = fs::path(executable).parent_path();
    if (dir.filename() == "bin") dir = dir.parent_path();
    fs::path joined = dir;
    // A name of only slashes, or an empty one, leaves joined as the base directory itself;
    // "/etc/x" becomes <base>/etc/x.
    const std::size_t start = name.find_first_not_of("/\\");
    if (start != std::string::npos) joined /= name.substr(start);
    std::error_code ec;
    const fs::path canonical = fs::canonical(joined, ec);
    // canonical fails for a path that does not exist, and then the joined text is returned as it
    // is, with any "./" kept.
    return ec ? joined.string() : canonical.string();
}

bool Tfun_common::ends_with(const std::string& text, const std::string& suffix) const {
    return text.ends_with(suffix);
}

std::string Tfun_common::trimmed(std::string_view text, std::string_view blanks) {
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    // Trimming "  ab c\t" with blanks " \t" gives "ab c"; a text made only of blanks gives an
    // empty string.
    return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

std::vector<std::string> Tfun_common::splitCommaList(std::string_view text, std::string_view blanks) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // The test uses <= so the piece after the last comma is visited: "a,,b," yields a and b, and
    // an empty text yields no pieces.
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        std::string piece = trimmed(text.substr(start, comma - start), blanks);
        start = comma + 1;
        if (!piece.empty()) pieces.push_back(std::move(piece));
    }
    return pieces;
}

bool Tfun_common::fileExist(const std::string& path) const {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool Tfun_common::isDirectory(const std::string& path) const {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Tfun_common::deleteFile(const std::string& path) const {
    if (!fileExist(path)) return false;
    return std::remove(path.c_str()) == 0;
}

namespace {
// Replies are compressed per request: quality 11 spends tens of milliseconds of CPU on one bootstrap
// reply for a few bytes less than quality 5, which takes about a millisecond.
constexpr int kBrotliQuality = 5;
constexpr int kBrotliWindowBits = 22;
}  // namespace

std::string Tfun_common::compressBrotli(const std::string& data) const {
    // BrotliEncoderMaxCompressedSize gives 0 when the bound does not fit in size_t, and that input
    // is refused with an empty result.
    const std::size_t maxSize = BrotliEncoderMaxCompressedSize(data.size());
    if (maxSize == 0) return {};
    std::string out(maxSize, '\0');
    std::size_t outSize = maxSize;
    // outSize goes in as the buffer's capacity and comes back as the compressed length, which the
    // resize keeps.
    if (BrotliEncoderCompress(kBrotliQuality, kBrotliWindowBits, BROTLI_MODE_GENERIC, data.size(),
                              reinterpret_cast<const uint8_t*>(data.data()), &outSize,
                              reinterpret_cast<uint8_t*>(out.data())) != BROTLI_TRUE) {
        return {};
    }
    out.resize(outSize);
    return out;
}

std::string Tfun_common::decompressBrotli(const std::string& data) const {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return {};
    constexpr std::size_t kStep = 4096;
    std::string out(kStep, '\0');
    std::size_t availableIn = data.size();
    const uint8_t* nextIn = reinterpret_cast<const uint8_t*>(data.data());
    std::size_t produced = 0;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // The buffer grows by 4096 bytes each time the decoder has filled it. Input that ends early
    // leaves the result at NEEDS_MORE_INPUT, which is not success, so the caller gets an empty
    // string.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        if (produced == out.size()) out.resize(out.size() + kStep);
        std::size_t availableOut = out.size() - produced;
        uint8_t* nextOut = reinterpret_cast<uint8_t*>(out.data()) + produced;
        result =
            BrotliDecoderDecompressStream(state, &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
        // produced is recomputed from what the decoder left unused in the current buffer.
        produced = out.size() - availableOut;
    }
    BrotliDecoderDestroyInstance(state);
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return {};
    out.resize(produced);
    return out;
}

std::string Tfun_common::generateUUID() const {
    // Each call seeds a fresh 64-bit generator, independent of the thread_local ones above.
    std::mt19937_64 generator{std::random_device{}()};
    const std::uint64_t a = generator(), b = generator(), c = generator(), d = generator(), e = generator();
    char text[33];
    // The groups have 8, 4, 4, 4 and 12 hex digits, 32 in all with no hyphens, and text[33] holds
    // them plus the terminator. The third group's first digit is forced to 4 (version 4), and the
    // fourth group's top two bits are set to 10, so its first digit is 8, 9, a or b.
    std::snprintf(text, sizeof(text), "%08llx%04llx%04llx%04llx%012llx",
                  static_cast<unsigned long long>(a & 0xffffffffULL),
                  static_cast<unsigned long long>(b & 0xffffULL),
                  static_cast<unsigned long long>((c & 0x0fffULL) | 0x4000ULL),
                  static_cast<unsigned long long>((d & 0x3fffULL) | 0x8000ULL),
                  static_cast<unsigned long long>(e & 0xffffffffffffULL));
    return text;
}

std::string Tfun_common::getAppVersion(const std::string& version) const {
    return version;
}

std::uint32_t Tfun_common::tring_to_uint32(const std::string& text) const {
    std::uint64_t value = 0;
    // A value above 4294967295 gives 0, the same as non-numeric text, so a result of 0 does not
    // tell a failure from the text "0".
    if (!parseUnsigned(text, value) || value > std::numeric_limits<std::uint32_t>::max()) return 0;
    return static_cast<std::uint32_t>(value);
}

std::uint64_t Tfun_common::string_to_uint64(const std::string& text) const {
    std::uint64_t value = 0;
    return parseUnsigned(text, value) ? value : 0;
}
