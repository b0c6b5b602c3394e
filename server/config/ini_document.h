// One reading of an INI file for every program that reads it: sections of keys, names compared
// without regard to case, and each line that is none of the accepted forms kept as a problem.
//
// Accepted lines: blank; a comment starting with ';' or '#'; "[section]" (blanks inside the brackets
// dropped); "key=value" or "key: value" (split at the first '=' or ':', blanks around key and value
// dropped, and a ';' remark after a blank); an indented line right after a key, which continues its
// value on a new line. A UTF-8 byte-order mark and CR LF line ends read as nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zt {

class IniDocument {
  public:
    static IniDocument parse(std::string_view text);

    bool hasSection(std::string_view section) const;
    // The value, or nothing when the key is absent.
    std::optional<std::string> find(std::string_view section, std::string_view key) const;
    std::string get(std::string_view section, std::string_view key, const std::string& fallback) const;

    // Each bad line ("syntax error on line N") and each key given twice with different values; the
    // first is what a refusal names.
    const std::vector<std::string>& problems() const { return problems_; }

  private:
    struct Entry {
        std::string value;
        int line = 0;
    };
    std::map<std::string, std::map<std::string, Entry>> sections_;
    std::vector<std::string> problems_;
};

enum class IniFileState { read, missing, unreadable };

struct IniReading {
    IniFileState state = IniFileState::missing;
    // For an unreadable file: the system's text for the failure.
    std::string error;
    IniDocument document;
};

IniReading readIniFile(const std::string& path);

// An integer value as every program takes it: a leading decimal number (leading zeros are no octal)
// or a hexadecimal one after 0x, with an optional sign; what follows the number is a remark.
struct IniInteger {
    enum class Kind { absent, number, not_a_number, out_of_range };
    Kind kind = Kind::absent;
    long long value = 0;
    // The text as written, for messages.
    std::string text;
};

IniInteger parseIniInteger(std::string_view text);
IniInteger iniInteger(const IniDocument& document, std::string_view section, std::string_view key);

}  // namespace zt
