#include "ztlogin/src/ini_file.h"

#include <sys/stat.h>

std::optional<INIReader> readQualifiedIni(const std::string& path, const std::string& section) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    INIReader reader(path);
    if (reader.ParseError() != 0 || !reader.HasSection(section)) return std::nullopt;
    return reader;
}
