#include "ztrepeater/ztrepeater.h"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "console/ports.h"

Trpt_node_list* rpt_node_list = nullptr;
Trpt_mode_agent* rpt_mode_agent = nullptr;

namespace {

const std::string kDefaultPort = std::to_string(IMSVR_REPEATER_PORT);

volatile std::sig_atomic_t g_stop_request = 0;

std::string trimRight(std::string line) {
    while (!line.empty() && (line.back() == '\t' || line.back() == '\n' || line.back() == ' '))
        line.pop_back();
    return line;
}

}  // namespace

std::string getExecutablePath() {
    char link[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", link, sizeof(link) - 1);
    if (n <= 0) return {};
    std::string path(link, static_cast<size_t>(n));
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    path.resize(slash == 0 ? 1 : slash);
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(path, ec);
    return ec ? std::string() : canonical.string();
}

std::string getIniValue(const std::string& path, const std::string& section, const std::string& key) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return kDefaultPort;
    std::string current;
    char chunk[256];
    while (std::fgets(chunk, sizeof(chunk), file) != nullptr) {
        const std::string line = trimRight(chunk);
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[' && line.back() == ']') {
            current = line.substr(1, line.size() - 2);
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        if (current == section && line.compare(0, eq, key) == 0 && eq == key.size()) {
            std::fclose(file);
            return line.substr(eq + 1);
        }
    }
    std::fclose(file);
    return kDefaultPort;
}

int getPort() {
    const std::string dir = getExecutablePath();
    if (dir.empty()) return IMSVR_REPEATER_PORT;
    const std::string value = getIniValue(dir + "/config/remote.ini", "remote", "rprport");
    if (value.empty()) return IMSVR_REPEATER_PORT;
    const long port = std::strtol(value.c_str(), nullptr, 10);
    return port > INT_MAX || port < INT_MIN ? 0 : static_cast<int>(port);
}

void sigint_interrupt(int) {
    g_stop_request = 1;
}
void signal_exit(int) {
    g_stop_request = 1;
}
bool stop_requested() {
    return g_stop_request != 0;
}

uint32_t GetTickCount() {
    timeval tv{};
    if (gettimeofday(&tv, nullptr) != 0) return 0;
    const uint64_t ms = static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
    return static_cast<uint32_t>(ms);
}

uint32_t SteadyTickCount() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void Sleep(unsigned milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
