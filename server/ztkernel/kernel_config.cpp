#include "ztkernel/kernel_config.h"

#include <sys/stat.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "console/ports.h"
#include "ztkernel/ini_file.h"

namespace {
constexpr const char* kKernelIni = "config/ztkernel.ini";
constexpr const char* kServerIni = "./config/server.ini";
constexpr const char* kMysqlIni = "./config/mysql.ini";
constexpr const char* kServerIdFile = "./config/serverid.dat";
constexpr size_t kServerKeyDigits = 32;
}  // namespace

uint32_t read_port() {
    if (!file_exists(kKernelIni)) return IMSVR_KERNEL_PORT;
    IniFile ini;
    ini.load(kKernelIni);
    return ini.get_uint("ztkernel", "port");
}

int effective_port(uint32_t configured) {
    if (configured == 0 || configured > 65535) return IMSVR_KERNEL_PORT;
    return static_cast<int>(configured);
}

int configured_worker_limit() {
    const unsigned hardware = std::thread::hardware_concurrency();
    IniFile ini;
    ini.load(kServerIni);
    const uint32_t configured = ini.get_uint("worker", "ztkernel");
    return static_cast<int>(std::min<uint32_t>(configured, hardware + 2));
}

int worker_count_for(int limit) {
    if (limit != 0) return std::max(limit, 3);
    return static_cast<int>(std::max(std::thread::hardware_concurrency(), 3u));
}

uint8_t read_runmode() {
    IniFile ini;
    ini.load(kMysqlIni);
    const auto low_byte = static_cast<uint8_t>(ini.get_uint("mysql", "runmode") & 0xFF);
    return low_byte == 0 ? 0 : 1;
}

std::optional<std::string> read_server_key() {
    IniFile ini;
    ini.load(kServerIni);
    const std::string key = ini.get("security", "server_key");
    const bool valid = key.size() == kServerKeyDigits &&
                       std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isxdigit(c); });
    if (!valid) return std::nullopt;
    return key;
}

std::string new_uuid_string() {
    uuid_t uuid;
    uuid_generate(uuid);
    char text[37] = {};
    uuid_unparse_lower(uuid, text);
    std::string digits(text);
    digits.erase(std::remove(digits.begin(), digits.end(), '-'), digits.end());
    return digits;
}

bool ensure_server_id() {
    struct stat st {};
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
    if (out) out << "[server]\nid=" << id << "\nidex=" << idex << "\n";
    return true;
}

ServerId load_server_id() {
    IniFile ini;
    ini.load(kServerIdFile);
    return {ini.get("server", "id"), ini.get("server", "idex")};
}
