#include "ztlogin/src/ini_file.h"

#include <sys/stat.h>

#include <fstream>

std::optional<INIReader> readQualifiedIni(const std::string& path, const std::string& section) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    INIReader reader(path);
    if (reader.ParseError() != 0 || !reader.HasSection(section)) return std::nullopt;
    return reader;
}

std::string iniLine(const std::string& path, int number) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    for (int i = 0; i < number && std::getline(in, line); ++i) {
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}
