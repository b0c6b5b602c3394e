/*
 * Reads the settings both servers share and turns each into a value or a reason. readSharedIni
 * reads a file and refuses it at its first problem. The other functions take the resulting
 * document, fall back to their defaults where allowed, and append a log line to notes each time
 * they do.
 */
#include "config/shared_settings.h"

#include <algorithm>
#include <cctype>

namespace zt {

namespace {
constexpr std::size_t kServerKeyDigits = 32;
}

IniReading readSharedIni(const std::string& path) {
    IniReading reading = readIniFile(path);
    // Only a file that was read is checked; missing and unreadable readings are returned as they
    // are, for the caller to judge.
    if (reading.state == IniFileState::read && !reading.document.problems().empty())
        throw ConfigError(path + ": " + reading.document.problems().front());
    return reading;
}

KernelAddressSetting kernelAddressOf(const IniDocument& document, const std::string& path,
                                     ConfigNotes& notes) {
    KernelAddressSetting setting;
    const std::string addr = document.get("ztkernel", "addr", "");
    // An empty or absent addr keeps the default address.
    if (!addr.empty()) setting.addr = addr;
    const IniInteger port = iniInteger(document, "ztkernel", "port");
    // Zero, negative and too-large numbers, as well as non-numbers and out-of-range values, fall
    // back to the default. For example, "port=70000" notes "... is not a port (1 to 65535); using
    // 6866" and keeps 6866. An absent or empty key gives no note.
    if (port.kind == IniInteger::Kind::number && port.value >= 1 && port.value <= 65535) {
        setting.port = static_cast<std::uint16_t>(port.value);
    } else if (port.kind != IniInteger::Kind::absent) {
        notes.push_back(path + ": [ztkernel] port=" + port.text + " is not a port (1 to 65535); using " +
                        std::to_string(setting.port));
    }
    return setting;
}

int runModeOf(const IniDocument& document, const std::string& path, ConfigNotes& notes) {
    const IniInteger mode = iniInteger(document, "mysql", "runmode");
    switch (mode.kind) {
        case IniInteger::Kind::absent:
            return 0;
        case IniInteger::Kind::number:
            // Any nonzero value is customer mode: runmode=2 and runmode=-1 both give 1.
            return mode.value != 0 ? 1 : 0;
        case IniInteger::Kind::not_a_number:
            notes.push_back(path + ": [mysql] runmode=" + mode.text +
                            " is not a number; using 0 (office mode)");
            return 0;
        case IniInteger::Kind::out_of_range:
            break;
    }
    // Reached only for out_of_range, since the switch returns for every other kind.
    throw ConfigError(path + ": [mysql] runmode=" + mode.text + " is out of range");
}

std::string serverKeyOf(const IniDocument& document, const std::string& path, std::string& problem) {
    const std::string key = document.get("security", "server_key", "");
    if (key.empty()) {
        problem = "no server_key in section [security] of " + path;
        return {};
    }
    // isxdigit accepts either case and the key is returned as written, so its case is kept.
    // problem is written only on failure.
    const bool hex =
        std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
    if (key.size() != kServerKeyDigits || !hex) {
        problem = "server_key in " + path + " is not 32 hexadecimal digits";
        return {};
    }
    return key;
}

}  // namespace zt
