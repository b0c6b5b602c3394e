/*
 * Reads the repeater's listening port and holds the stop flag, the millisecond clocks and the
 * sleep that the repeater uses. getPort finds the executable's directory through getExecutablePath
 * and hands config/remote.ini to readPortSetting. readPortSetting scans the file with scanIni and
 * turns the [remote] rprport value into a port, a note or an error. getPort prints the notes and
 * ends the process on the error. The two signal handlers only set one sig_atomic_t flag, which
 * stop_requested reads.
 */
#include "ztrepeater/ztrepeater.h"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "console/ports.h"

Trpt_node_list* rpt_node_list = nullptr;
Trpt_mode_agent* rpt_mode_agent = nullptr;

namespace {

const std::string kDefaultPort = std::to_string(IMSVR_REPEATER_PORT);
constexpr const char* kBlanks = " \t\r\n";

// Written only by the signal handlers and read by stop_requested; volatile sig_atomic_t is the
// type a handler may store to.
volatile std::sig_atomic_t g_stop_request = 0;

// Editors on other systems write CR LF line ends and a UTF-8 byte order mark; both are read past.
std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) return {};
    // For "  k = v \r\n" the first non-blank is k and the last is v, giving "k = v"; an all-blank
    // line gives an empty string.
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The leading decimal number of the value (blanks and a '+' skipped, anything after the digits
// ignored), when it is a port a listener can be told to bind.
std::optional<int> leadingPort(const std::string& value) {
    size_t at = value.find_first_not_of(" \t");
    if (at == std::string::npos) return std::nullopt;
    if (value[at] == '+') ++at;
    long number = 0;
    size_t digits = 0;
    for (; at < value.size() && value[at] >= '0' && value[at] <= '9'; ++at, ++digits) {
        number = number * 10 + (value[at] - '0');
        // The check runs inside the loop, so a long run of digits stops before number can
        // overflow; "70000" fails at its fifth digit.
        if (number > 65535) return std::nullopt;
    }
    // No digits at all (as in "abc" or a lone "+") and the value 0 both fail; "8080abc" gives
    // 8080.
    if (digits == 0 || number == 0) return std::nullopt;
    return static_cast<int>(number);
}

}  // namespace

std::string getExecutablePath() {
    char link[4096] = {};
    // One byte is left free; readlink writes no terminator, so the string is built from the
    // returned length n.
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

IniScan scanIni(const std::string& path, const std::string& section, const std::string& key) {
    IniScan scan;
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        scan.error = errno;
        return scan;
    }
    scan.opened = true;
    std::string current;
    char chunk[256];
    int number = 0;
    bool line_start = true;
    while (std::fgets(chunk, sizeof(chunk), file) != nullptr) {
        // fgets hands over a long line in 256-byte pieces, so the number only advances on a piece
        // that starts a line, and each further piece is processed as a line of its own.
        if (line_start) ++number;
        const size_t length = std::strlen(chunk);
        line_start = length > 0 && chunk[length - 1] == '\n';
        std::string line = chunk;
        if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
        line = trim(line);
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[' && line.back() == ']') {
            current = line.substr(1, line.size() - 2);
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            scan.skipped.push_back("line " + std::to_string(number) + ": " + line);
            continue;
        }
        // Only the first matching line counts, and later repeats of the key are ignored; section
        // and key compare case-sensitively.
        if (!scan.value && current == section && trim(line.substr(0, eq)) == key) {
            scan.value = trim(line.substr(eq + 1));
        }
    }
    std::fclose(file);
    return scan;
}

PortSetting readPortSetting(const std::string& path) {
    PortSetting setting;
    const IniScan scan = scanIni(path, "remote", "rprport");
    for (const std::string& line : scan.skipped) setting.notes.push_back(path + ": ignored " + line);
    const std::string fallback = "listening on the default port " + kDefaultPort;
    if (!scan.opened) {
        setting.notes.push_back(path + ": " + std::strerror(scan.error) + "; " + fallback);
    } else if (!scan.value) {
        setting.notes.push_back(path + " has no rprport in [remote]; " + fallback);
    } else if (scan.value->empty()) {
        setting.notes.push_back(path + ": rprport is empty; " + fallback);
    } else if (const auto port = leadingPort(*scan.value)) {
        setting.port = *port;
    } else {
        setting.error = path + ": rprport \"" + *scan.value + "\" is not a port from 1 to 65535";
    }
    return setting;
}

std::string getIniValue(const std::string& path, const std::string& section, const std::string& key) {
    // A missing key gives the default port as text, but an empty value found in the file comes
    // back empty.
    return scanIni(path, section, key).value.value_or(kDefaultPort);
}

int getPort() {
    const std::string dir = getExecutablePath();
    if (dir.empty()) {
        std::printf("The executable's directory is unknown; listening on the default port %s\n",
                    kDefaultPort.c_str());
        return IMSVR_REPEATER_PORT;
    }
    const PortSetting setting = readPortSetting(dir + "/config/remote.ini");
    for (const std::string& note : setting.notes) std::printf("%s\n", note.c_str());
    if (!setting.error.empty()) {
        std::fprintf(stderr, "%s\n", setting.error.c_str());
        std::exit(1);
    }
    return setting.port;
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
    // The sum is formed in 64 bits and the cast keeps its low 32 bits, so the count wraps about
    // every 49.7 days; a failed gettimeofday gives 0.
    const uint64_t ms = static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
    return static_cast<uint32_t>(ms);
}

uint32_t SteadyTickCount() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    // steady_clock has no fixed epoch, so only differences between these values carry meaning.
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void Sleep(unsigned milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
