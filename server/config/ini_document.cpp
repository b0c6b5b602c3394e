/*
 * Parses INI text into a map from lowercased section names to maps of lowercased keys, each entry
 * keeping its value and the line it came from, and collects a message for every line it cannot
 * read and for every key repeated with a different value. parse walks the text line by line using
 * the helpers in the unnamed namespace. find, get and hasSection lowercase their arguments to
 * match the stored names. readIniFile loads a whole file and hands it to parse. parseIniInteger,
 * called through iniInteger, turns a found value into a long long, with a kind that says why no
 * number was got.
 */
#include "config/ini_document.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

namespace zt {

namespace {

// Casts to unsigned char first, because passing std::isspace a negative char (a byte above 127
// where char is signed) is undefined.
bool isBlank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Where one of `stops` or a ';' remark after a blank begins; the end when there is none.
std::size_t findStopOrRemark(std::string_view text, std::string_view stops) {
    // A ';' counts as a remark only right after a blank, so "a;b" stays whole while "1 ;c" stops
    // at index 2. A stop character wins at any position, including the first.
    bool afterBlank = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (stops.find(text[i]) != std::string_view::npos) return i;
        if (afterBlank && text[i] == ';') return i;
        afterBlank = isBlank(text[i]);
    }
    return text.size();
}

// With no stop characters, only a remark ends the value. The blank must come before the ';' inside
// value itself, so a value that begins with ';' after trimming is kept whole.
std::string_view withoutRemark(std::string_view value) {
    return trimmed(value.substr(0, findStopOrRemark(value, {})));
}

}  // namespace

IniDocument IniDocument::parse(std::string_view text) {
    IniDocument doc;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // Keys before any header go into the unnamed section.
    std::string section;
    // The key an indented line continues; none after a section header.
    Entry* continued = nullptr;
    // A 1-based line number for problem messages. It also counts skipped blank and comment lines,
    // so it matches the file.
    int number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        const std::string_view raw = text.substr(0, end);
        // Consumes the line and its '\n'; the last line may lack one. A '\r' left by CR LF is a
        // blank, so trimmed removes it.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const std::string_view line = trimmed(raw);
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        // The trimmed view starts later than the raw one exactly when leading blanks were removed.
        const bool indented = line.data() != raw.data();
        if (line.front() == '[') {
            // Searches from after the '[' and adds 1 back to get an index into line. A remark
            // inside the brackets, as in "[a ;x]", stops the search at ';', which is not ']' and
            // so gives a syntax error. Text after the ']' is ignored.
            const std::size_t close = findStopOrRemark(line.substr(1), "]") + 1;
            if (close >= line.size() || line[close] != ']') {
                doc.problems_.push_back("syntax error on line " + std::to_string(number));
                continued = nullptr;
                continue;
            }
            section = lowered(trimmed(line.substr(1, close - 1)));
            // Creates the section even when no key follows, so hasSection answers true for a
            // header with no keys.
            doc.sections_[section];
            continued = nullptr;
            continue;
        }
        // An indented line with no key to continue (the first line, or one after a header or a bad
        // line) is read below as an ordinary key line.
        if (indented && continued != nullptr) {
            continued->value += "\n";
            continued->value += withoutRemark(line);
            continue;
        }
        // Splits at the first '=' or ':', so "a:b=c" gives key "a" and value "b=c". A remark
        // before any separator, as in "a ;b=c", makes the line a syntax error.
        const std::size_t split = findStopOrRemark(line, "=:");
        if (split >= line.size() || (line[split] != '=' && line[split] != ':')) {
            doc.problems_.push_back("syntax error on line " + std::to_string(number));
            continued = nullptr;
            continue;
        }
        const std::string key = lowered(trimmed(line.substr(0, split)));
        const std::string value(withoutRemark(trimmed(line.substr(split + 1))));
        auto& keys = doc.sections_[section];
        const auto found = keys.find(key);
        // The first entry is kept with its line number, and a later duplicate never replaces it.
        // Continuation lines after the duplicate are appended to that first entry's value.
        if (found != keys.end()) {
            // The same value twice reads as once; two different ones leave it unknown which was meant.
            if (found->second.value != value) {
                doc.problems_.push_back(
                    "[" + section + "] " + key + " is given twice with different values, on lines " +
                    std::to_string(found->second.line) + " and " + std::to_string(number));
            }
            continued = &found->second;
            continue;
        }
        // std::map nodes keep their addresses when later keys are inserted, so continued stays
        // valid until it is reset.
        continued = &keys.emplace(key, Entry{value, number}).first->second;
    }
    return doc;
}

bool IniDocument::hasSection(std::string_view section) const {
    return sections_.count(lowered(section)) != 0;
}

std::optional<std::string> IniDocument::find(std::string_view section, std::string_view key) const {
    // Names are stored lowercased, so find("MySQL", "RunMode") matches [mysql] runmode.
    const auto s = sections_.find(lowered(section));
    if (s == sections_.end()) return std::nullopt;
    const auto k = s->second.find(lowered(key));
    if (k == s->second.end()) return std::nullopt;
    return k->second.value;
}

std::string IniDocument::get(std::string_view section, std::string_view key,
                             const std::string& fallback) const {
    // A key present with an empty value returns the empty string, not fallback.
    return find(section, key).value_or(fallback);
}

IniReading readIniFile(const std::string& path) {
    IniReading reading;
    // Opened in binary so nothing is translated. The unique_ptr closes the file on every return
    // path.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) {
        // A missing file keeps the default state missing and an empty document.
        if (errno == ENOENT) return reading;
        reading.state = IniFileState::unreadable;
        reading.error = std::strerror(errno);
        return reading;
    }
    std::string text;
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof(chunk), file.get())) > 0) text.append(chunk, n);
    // fread returns 0 both at the end and on an error, so ferror tells the two apart.
    if (std::ferror(file.get()) != 0) {
        reading.state = IniFileState::unreadable;
        reading.error = std::strerror(errno);
        return reading;
    }
    reading.state = IniFileState::read;
    reading.document = IniDocument::parse(text);
    return reading;
}

IniInteger parseIniInteger(std::string_view text) {
    IniInteger out;
    out.text = std::string(text);
    // out.text keeps the text untrimmed while parsing works on a trimmed view. A sign counts only
    // directly before the digits, so "- 5" is not_a_number.
    std::string_view rest = trimmed(text);
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    int base = 10;
    // Base 16 is chosen only when a hex digit follows the prefix: "0xZ" reads in base 10 as 0 and
    // stops at 'x'. Without the prefix, leading zeros stay decimal, so "010" is 10.
    if (rest.size() > 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X') &&
        std::isxdigit(static_cast<unsigned char>(rest[2])) != 0) {
        base = 16;
        rest.remove_prefix(2);
    }
    unsigned long long magnitude = 0;
    bool overflow = false;
    std::size_t digits = 0;
    // Reads up to the first non-digit and ignores the rest, so "12abc" is 12.
    for (; digits < rest.size(); ++digits) {
        const char c = rest[digits];
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c)) != 0) {
            digit = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        } else {
            break;
        }
        // Checks before multiplying that magnitude*base+digit still fits. Once it does not, digits
        // are still counted but magnitude stops growing.
        if (magnitude > (std::numeric_limits<unsigned long long>::max() - digit) / base) overflow = true;
        if (!overflow) magnitude = magnitude * base + digit;
    }
    // No digit at all, as in "-" or "abc", is not_a_number.
    if (digits == 0) {
        out.kind = IniInteger::Kind::not_a_number;
        return out;
    }
    constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    // A minus sign allows one more than the long long maximum: "-9223372036854775808" is a number,
    // while "9223372036854775808" is out_of_range.
    if (overflow || magnitude > kMax + (negative ? 1 : 0)) {
        out.kind = IniInteger::Kind::out_of_range;
        return out;
    }
    out.kind = IniInteger::Kind::number;
    // The negation is done in unsigned arithmetic, which wraps, and C++20 defines the conversion
    // back as modular, so the lowest value never passes through an out-of-range positive long
    // long.
    out.value = negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
    return out;
}

IniInteger iniInteger(const IniDocument& document, std::string_view section, std::string_view key) {
    const std::optional<std::string> value = document.find(section, key);
    // A key without a value is no key, as in the kernel's reading.
    if (!value || value->empty()) return {};
    return parseIniInteger(*value);
}

}  // namespace zt
