/*
 * Reads each start-up setting from its INI file through IniFile and the shared zt readers,
 * printing their warnings, and creates the server identity file on the first start. load_checked
 * is the common entry: any problem the shared reading records throws zt::ConfigError, so one bad
 * line stops the start. read_kernel_settings reads port, worker limit, run mode and key in that
 * order, so a throw from an earlier file leaves the later ones unread.
 */
#include "ztkernel/kernel_config.h"

#include <sys/stat.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "config/shared_settings.h"
#include "console/ports.h"
#include "ztkernel/ini_file.h"

namespace {
constexpr const char* kKernelIni = "config/ztkernel.ini";
constexpr const char* kServerIni = "./config/server.ini";
constexpr const char* kMysqlIni = "./config/mysql.ini";
constexpr const char* kServerIdFile = "./config/serverid.dat";
}  // namespace

namespace {

// The file as IniFile reads it (with its messages for a missing or unreadable file); a line the
// shared reading refuses stops the start, as it stops ztlogin's.
IniFile load_checked(const char* path) {
    IniFile ini;
    ini.load(path);
    const auto& problems = ini.document().problems();
    if (!problems.empty()) throw zt::ConfigError(std::string(path) + ": " + problems.front());
    return ini;
}

void print_notes(const zt::ConfigNotes& notes) {
    for (const std::string& note : notes) std::cerr << "Warning: " << note << std::endl;
}

}  // namespace

int read_port() {
    // Only this file is optional: when it is missing, the default port is used without reading
    // anything.
    if (!file_exists(kKernelIni)) return IMSVR_KERNEL_PORT;
    const IniFile ini = load_checked(kKernelIni);
    zt::ConfigNotes notes;
    const int port = zt::kernelAddressOf(ini.document(), kKernelIni, notes).port;
    print_notes(notes);
    return port;
}

int configured_worker_limit() {
    const unsigned hardware = std::thread::hardware_concurrency();
    const IniFile ini = load_checked(kServerIni);
    const zt::IniInteger value = zt::iniInteger(ini.document(), "worker", "ztkernel");
    uint32_t configured = 0;
    // Absent and unusable values both leave 0. Only a present value that is not a count draws a
    // warning.
    if (value.kind == zt::IniInteger::Kind::number && value.value >= 0 && value.value <= UINT32_MAX) {
        configured = static_cast<uint32_t>(value.value);
    } else if (value.kind != zt::IniInteger::Kind::absent) {
        std::cerr << "Warning: " << kServerIni << ": [worker] ztkernel=" << value.text
                  << " is not a count; using the processor count" << std::endl;
    }
    // E.g. with 8 hardware threads, 20 configured gives 10, while 0 stays 0 and is resolved by
    // worker_count_for.
    return static_cast<int>(std::min<uint32_t>(configured, hardware + 2));
}

int worker_count_for(int limit) {
    // A limit of 1 or 2 becomes 3; 0 means the hardware thread count, also raised to at least 3.
    if (limit != 0) return std::max(limit, 3);
    return static_cast<int>(std::max(std::thread::hardware_concurrency(), 3u));
}

uint8_t read_runmode() {
    const IniFile ini = load_checked(kMysqlIni);
    zt::ConfigNotes notes;
    const int mode = zt::runModeOf(ini.document(), kMysqlIni, notes);
    print_notes(notes);
    return static_cast<uint8_t>(mode);
}

std::optional<std::string> read_server_key() {
    const IniFile ini = load_checked(kServerIni);
    std::string problem;
    std::string key = zt::serverKeyOf(ini.document(), kServerIni, problem);
    // serverKeyOf's problem text is discarded here; only whether the key is empty matters.
    if (key.empty()) return std::nullopt;
    return key;
}

KernelSettings read_kernel_settings() {
    KernelSettings settings;
    settings.port = read_port();
    settings.worker_limit = configured_worker_limit();
    settings.runmode = read_runmode();
    settings.server_key = read_server_key();
    return settings;
}

std::string new_uuid_string() {
    uuid_t uuid;
    uuid_generate(uuid);
    // Holds 36 characters and the terminator; dropping the four dashes leaves 32 digits.
    char text[37] = {};
    uuid_unparse_lower(uuid, text);
    std::string digits(text);
    digits.erase(std::remove(digits.begin(), digits.end(), '-'), digits.end());
    return digits;
}

bool ensure_server_id() {
    struct stat st {};
    // Any existing path counts, whatever it holds; only ENOENT leads to creating the file.
    if (::stat(kServerIdFile, &st) == 0) return true;
    if (errno != ENOENT) {
        std::cerr << "Error: cannot test " << kServerIdFile << ": " << std::strerror(errno) << std::endl;
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories("./config", ec);
    if (ec) {
        std::cerr << "Error: cannot create ./config: " << ec.message() << std::endl;
        return false;
    }
    const std::string id = new_uuid_string();
    const std::string idex = new_uuid_string();
    std::ofstream out(kServerIdFile, std::ios::binary | std::ios::trunc);
    if (!out) {
        std::cerr << "Error: cannot create " << kServerIdFile << ": " << std::strerror(errno) << std::endl;
        return false;
    }
    // Writes two separate identifiers under [server], the keys load_server_id reads back.
    out << "[server]\nid=" << id << "\nidex=" << idex << "\n";
    out.close();
    if (!out) {
        // errno is saved before std::remove can change it.
        const int error = errno;
        // A part of the file would be taken as the identity at the next start.
        std::remove(kServerIdFile);
        std::cerr << "Error: cannot write " << kServerIdFile << ": " << std::strerror(error) << std::endl;
        return false;
    }
    return true;
}

ServerId load_server_id() {
    IniFile ini;
    ini.load(kServerIdFile);
    // Missing keys give empty strings; load's messages cover a missing file.
    return {ini.get("server", "id"), ini.get("server", "idex")};
}
