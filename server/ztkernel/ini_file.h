// The kernel's INI reader: the messages of a missing or unreadable file around the reading that
// ztlogin shares (config/ini_document.h).
#pragma once

#include <cstdint>
#include <string>

#include "config/ini_document.h"

std::string ini_trim(const std::string& text);
std::string ini_section_name(const std::string& line);

class IniFile {
  public:
    IniFile();

    // Reads one file into the map; problems go to standard error and leave what was read.
    void load(const std::string& path);
    std::string get(const std::string& section, const std::string& key) const;
    // The value as an unsigned 32-bit number, 0 when it is missing, not a number or out of range.
    uint32_t get_uint(const std::string& section, const std::string& key) const;
    // What was read; empty when the file was missing or unreadable.
    const zt::IniDocument& document() const { return document_; }

  private:
    zt::IniDocument document_;
};

// True when the file system reports the path.
bool file_exists(const std::string& path);
