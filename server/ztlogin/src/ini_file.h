// Reading an INI file by the settings' rule: used only when it exists, parsed without any error and
// has the section.
#pragma once

#include <INIReader.h>

#include <optional>
#include <string>

#include "config/ini_document.h"

// The reader of `path` when the file qualifies for `section`; nothing otherwise.
std::optional<INIReader> readQualifiedIni(const std::string& path, const std::string& section);

// Line `number` (from 1) of the file without its line end, for a message on a line the reader refused.
std::string iniLine(const std::string& path, int number);

// An integer of [section] key: what is not a number keeps the fallback, with a warning; a number
// outside [low, high] stops the start, naming the file and the key (the framework would refuse it
// less clearly).
long iniNumberOf(const zt::IniDocument& ini, const std::string& path, const char* section, const char* key,
                 long fallback, long low, long high);
