#include "ztkernel/ini_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <locale>
#include <stdexcept>

namespace {
constexpr const char* kBlanks = " \t\r\n";
}

std::string ini_trim(const std::string& text) {
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

std::string ini_section_name(const std::string& line) {
    const std::string t = ini_trim(line);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') return ini_trim(t.substr(1, t.size() - 2));
    return {};
}

IniFile::IniFile() {
    try {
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
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "Error: Failed to open config file '" << path << "': " << std::strerror(errno)
                  << std::endl;
        return;
    }
    char bom[3] = {};
    in.read(bom, 3);
    if (!(in.gcount() == 3 && static_cast<unsigned char>(bom[0]) == 0xEF &&
          static_cast<unsigned char>(bom[1]) == 0xBB && static_cast<unsigned char>(bom[2]) == 0xBF)) {
        in.clear();
        in.seekg(0);
    }
    std::string section;
    std::string raw;
    while (std::getline(in, raw)) {
        const std::string line = ini_trim(raw);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            section = ini_section_name(line);
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos || eq + 1 >= line.size()) continue;
        sections_[section][ini_trim(line.substr(0, eq))] = ini_trim(line.substr(eq + 1));
    }
}

std::string IniFile::get(const std::string& section, const std::string& key) const {
    const auto s = sections_.find(section);
    if (s == sections_.end()) return {};
    const auto k = s->second.find(ini_trim(key));
    return k == s->second.end() ? std::string() : k->second;
}

uint32_t IniFile::get_uint(const std::string& section, const std::string& key) const {
    const std::string value = get(section, key);
    if (value.empty()) return 0;
    try {
        return static_cast<uint32_t>(std::stoul(value));
    } catch (const std::exception&) {
        return 0;
    }
}

bool file_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}
