// Reading an INI file by the settings' rule: used only when it exists, parsed without any error and
// has the section.
#pragma once

#include <INIReader.h>

#include <optional>
#include <string>

// The reader of `path` when the file qualifies for `section`; nothing otherwise.
std::optional<INIReader> readQualifiedIni(const std::string& path, const std::string& section);

// Line `number` (from 1) of the file without its line end, for a message on a line the reader refused.
std::string iniLine(const std::string& path, int number);
