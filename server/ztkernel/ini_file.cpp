/*
 * Provides trim and section-name helpers, plus a reader that checks a file exists and is readable
 * before handing it to the shared zt::readIniFile, then keeps the resulting document. Each failure
 * is reported on standard error and leaves the previous document as it was. Lookups read from that
 * document, trimming the key but not the section.
 */
#include "ztkernel/ini_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <locale>
#include <stdexcept>

#include "config/ini_document.h"

namespace {
constexpr const char* kBlanks = " \t\r\n";
}

// Blank-only text gives an empty string; "  ab \t" gives "ab".
std::string ini_trim(const std::string& text) {
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

std::string ini_section_name(const std::string& line) {
    const std::string t = ini_trim(line);
    // "[ main ]" gives "main"; "[]" and non-section lines both give an empty name.
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') return ini_trim(t.substr(1, t.size() - 2));
    return {};
}

IniFile::IniFile() {
    try {
        // The locale is process-wide. The environment's locale is tried first, with the classic
        // one as the fallback.
        std::locale::global(std::locale(""));
    } catch (const std::exception&) {
        try {
            std::locale::global(std::locale::classic());
        } catch (const std::exception& e) {
            std::cerr << "Warning: Could not set locale: " << e.what() << std::endl;
        }
    }
}

void IniFile::load(const std::string& path) {
    if (!file_exists(path)) {
        std::cerr << "Error: File does not exist: " << path << std::endl;
        return;
    }
    if (::access(path.c_str(), R_OK) != 0) {
        std::cerr << "Error: No read permission for file: " << path << " (" << std::strerror(errno) << ")"
                  << std::endl;
        return;
    }
    const zt::IniReading reading = zt::readIniFile(path);
    if (reading.state != zt::IniFileState::read) {
        std::cerr << "Error: Failed to open config file '" << path << "': " << reading.error << std::endl;
        return;
    }
    document_ = reading.document;
}

std::string IniFile::get(const std::string& section, const std::string& key) const {
    return document_.get(section, ini_trim(key), "");
}

uint32_t IniFile::get_uint(const std::string& section, const std::string& key) const {
    const zt::IniInteger value = zt::iniInteger(document_, section, ini_trim(key));
    // A negative or too large number, e.g. 4294967296, reads as 0, the same as a missing key.
    if (value.kind != zt::IniInteger::Kind::number || value.value < 0 || value.value > UINT32_MAX) return 0;
    return static_cast<uint32_t>(value.value);
}

bool file_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}
