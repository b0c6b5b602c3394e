#include "ztprocess/sys_ini.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace {

// Strips c from both ends, except when the text holds nothing else, or when its last other character is
// its first one (so "1 " keeps its blank).
std::string trimChar(const std::string& text, char c) {
    const auto first = text.find_first_not_of(c);
    if (first == std::string::npos) return text;
    const auto last = text.find_last_not_of(c);
    if (last == 0) return text;
    return text.substr(first, last - first + 1);
}

std::string trimLine(const std::string& text) {
    return trimChar(trimChar(text, ' '), '\r');
}

bool isCommentStart(char c) {
    return std::strchr("#%/;@", c) != nullptr;
}

}  // namespace

Tsys_ini::Tsys_ini(std::string path) : path_(std::move(path)) {
    Parse();
}

void Tsys_ini::Parse() {
    sections_.clear();
    lines_.clear();
    current_section_.clear();
    access_error_ = 0;
    // A file this process may not write counts as empty. Asked of access() rather than by opening it for
    // writing, which would look like an edit to the configuration watcher.
    if (access(path_.c_str(), R_OK | W_OK) != 0) {
        access_error_ = errno;
        return;
    }
    // Close-on-exec: the file holds the server key, and a program may be started while it is read.
    std::FILE* file = std::fopen(path_.c_str(), "rbe");
    if (file == nullptr) return;
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), file)) > 0;) text.append(buffer, n);
    std::fclose(file);
    std::istringstream in(text);
    std::string raw;
    bool first = true;
    while (std::getline(in, raw)) {
        // Editors on other systems start the file with a UTF-8 byte order mark, which the other
        // programs of the suite read past too.
        if (first && raw.starts_with("\xEF\xBB\xBF")) raw.erase(0, 3);
        first = false;
        parseLine(trimLine(raw));
    }
}

void Tsys_ini::parseLine(const std::string& line) {
    if (line.size() < 2 || isCommentStart(line[0])) return;
    lines_.push_back(line);
    if (line.front() == '[' && line.back() == ']') {
        const auto begin = line.find_first_not_of('[');
        const auto end = line.find_last_not_of(']');
        if (begin != std::string::npos && end != std::string::npos && end >= 2 && end >= begin) {
            current_section_ = line.substr(begin, end - begin + 1);
            sections_[current_section_];  // a section without keys is still one the file names
        }
        return;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0 || eq == line.size() - 1) return;
    sections_[current_section_][trimLine(line.substr(0, eq))] = trimLine(line.substr(eq + 1));
}

const std::string* Tsys_ini::find(const std::string& section, const std::string& key) const {
    const auto s = sections_.find(section);
    if (s == sections_.end()) return nullptr;
    const auto k = s->second.find(key);
    return k == s->second.end() ? nullptr : &k->second;
}

const std::map<std::string, std::string>* Tsys_ini::Section(const std::string& section) const {
    const auto s = sections_.find(section);
    return s == sections_.end() ? nullptr : &s->second;
}

bool Tsys_ini::HasKey(const std::string& section, const std::string& key) const {
    return find(section, key) != nullptr;
}

void Tsys_ini::GetString(const std::string& section, const std::string& key, std::string& dest,
                         std::size_t size) const {
    const std::string* value = find(section, key);
    if (value == nullptr || size == 0) return;
    dest = value->substr(0, size - 1);
}

int Tsys_ini::GetInt(const std::string& section, const std::string& key, int def) const {
    const std::string* value = find(section, key);
    return value == nullptr ? def : ToInt(*value);
}

int Tsys_ini::ToInt(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) break;  // saturate rather than overflow
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}
