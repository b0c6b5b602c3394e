// The kernel's own INI reader: sections of keys, whole-line comments, values kept verbatim.
#pragma once

#include <cstdint>
#include <map>
#include <string>

std::string ini_trim(const std::string& text);
std::string ini_section_name(const std::string& line);

class IniFile {
  public:
    IniFile();

    // Reads one file into the map; problems go to standard error and leave what was read.
    void load(const std::string& path);
    std::string get(const std::string& section, const std::string& key) const;
    // The value as an unsigned number, 0 when it is missing or not a number.
    uint32_t get_uint(const std::string& section, const std::string& key) const;

  private:
    std::map<std::string, std::map<std::string, std::string>> sections_;
};

// True when the file system reports the path.
bool file_exists(const std::string& path);
