// Small stateless services shared by the whole server: random texts and numbers, the base-directory
// rule for paths of the installation, file tests, brotli, UUID text and strict decimal conversions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class Tfun_common {
  public:
    // n characters drawn uniformly from A-Z, a-z, 0-9; each thread has its own generator.
    std::string getRandString(std::size_t n) const;
    // A uniform value of the closed range [lower, upper].
    int randomInteger(int lower, int upper) const;

    // The name inside the base directory: the executable's directory, or its parent when that
    // directory is named "bin". Leading '/' and '\' of the name are dropped.
    std::string getCurrentFilename(const std::string& name) const;
    // The same rule for a given executable path (the base of getCurrentFilename).
    static std::string resolveInBaseDirectory(const std::string& executable, const std::string& name);

    bool ends_with(const std::string& text, const std::string& suffix) const;
    // The text without the given characters at either end.
    static std::string trimmed(std::string_view text, std::string_view blanks);
    // The pieces between commas, each trimmed of blanks; empty pieces are left out.
    static std::vector<std::string> splitCommaList(std::string_view text, std::string_view blanks);
    bool fileExist(const std::string& path) const;
    bool isDirectory(const std::string& path) const;
    // False for a missing path or a failed removal (a non-empty directory, no permission).
    bool deleteFile(const std::string& path) const;

    // One-shot brotli, quality 11, window 22; empty on failure.
    std::string compressBrotli(const std::string& data) const;
    // Empty on an error or truncated input.
    std::string decompressBrotli(const std::string& data) const;

    // A random version-4 UUID as 32 lower-case hexadecimal digits.
    std::string generateUUID() const;
    std::string getAppVersion(const std::string& version) const;

    // Decimal text to number; 0 for an empty text, trailing characters or a value out of range.
    std::uint32_t tring_to_uint32(const std::string& text) const;
    std::uint64_t string_to_uint64(const std::string& text) const;
};

extern Tfun_common* g_fun_common;
