// The settings that ztlogin and ztkernel both read, taken from a file by one function each, so
// that the two never start on different values: the kernel's port, the run mode and the server key.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/ini_document.h"

namespace zt {

// A setting the start cannot go on with; the text names the file and the line or the key.
class ConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The file's reading; a missing file reads as an empty one. Throws ConfigError for the first
// problem of a file that was read (a bad line, a key given twice with different values).
IniReading readSharedIni(const std::string& path);

// Lines for the log: a default taken in place of a value that was written.
using ConfigNotes = std::vector<std::string>;

// config/ztkernel.ini [ztkernel]: where the kernel listens (every address, at `port`) and where
// ztlogin finds it. A port that is no number or lies outside 1 to 65535 gives the default, noted.
struct KernelAddressSetting {
    std::string addr = "127.0.0.1";
    std::uint16_t port = 6866;
};
KernelAddressSetting kernelAddressOf(const IniDocument& document, const std::string& path,
                                     ConfigNotes& notes);

// config/mysql.ini [mysql] runmode: 0 office mode, 1 customer mode (any other number). No number
// gives office mode, noted; a number beyond the integer range throws ConfigError.
int runModeOf(const IniDocument& document, const std::string& path, ConfigNotes& notes);

// config/server.ini [security] server_key when it is 32 hexadecimal digits; else empty, with
// `problem` saying why.
std::string serverKeyOf(const IniDocument& document, const std::string& path, std::string& problem);

}  // namespace zt
