/*
 * Helpers for reading INI settings files. One accepts a file only when it exists, parses without
 * error and has the wanted section. One fetches a raw line of the file for error messages. One
 * reads a bounded integer, warning on text and stopping on numbers out of range.
 */
#include "ztlogin/src/ini_file.h"

#include <sys/stat.h>

#include <fstream>
#include <iostream>

#include "config/shared_settings.h"

std::optional<INIReader> readQualifiedIni(const std::string& path, const std::string& section) {
    struct stat st {};
    // A missing path counts as no file and is never handed to the parser, so it gives the same
    // empty result as a file that is refused.
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    INIReader reader(path);
    if (reader.ParseError() != 0 || !reader.HasSection(section)) return std::nullopt;
    return reader;
}

std::string iniLine(const std::string& path, int number) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    // For number 0 or less the loop never runs and the result is empty.
    for (int i = 0; i < number && std::getline(in, line); ++i) {
    }
    // Drops a trailing carriage return, so a file with CRLF line ends gives the same text as one
    // with LF ends.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

long iniNumberOf(const zt::IniDocument& ini, const std::string& path, const char* section, const char* key,
                 long fallback, long low, long high) {
    const zt::IniInteger n = zt::iniInteger(ini, section, key);
    switch (n.kind) {
        case zt::IniInteger::Kind::absent:
            return fallback;
        case zt::IniInteger::Kind::not_a_number:
            std::cerr << "Warning: " << path << ": [" << section << "] " << key << "=" << n.text
                      << " is not a number; using " << fallback << std::endl;
            return fallback;
        case zt::IniInteger::Kind::number:
            // The bounds are inclusive; a number outside them falls through to the throw, as does
            // the out_of_range kind. For example, with low 1 and high 65535, 70000 throws.
            if (n.value >= low && n.value <= high) return static_cast<long>(n.value);
            break;
        case zt::IniInteger::Kind::out_of_range:
            break;
    }
    throw zt::ConfigError(path + ": [" + section + "] " + key + "=" + n.text + " is out of range (" +
                          std::to_string(low) + " to " + std::to_string(high) + ")");
}
