/*
 * Holds the server's configuration. Values read once at construction come from mysql.ini,
 * ztlogin.ini and default.ini. The push port is read again from ztpush.ini on every call. The
 * kernel and data addresses are loaded asynchronously from the settings table. mutex_ guards the
 * limit lists, the addresses, their load time and the bad ports already reported; push_mutex_
 * guards the last good push port and the last note seen. The address getters return whatever
 * readBaseConfiguration last stored, and needsBaseConfiguration tells when that is missing or
 * older than address_lifetime.
 */
#include "ztlogin/src/fun_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "console/ports.h"
#include "web/log.h"
#include "ztlogin/src/async_utils.h"
#include "ztlogin/src/fun_common.h"
#include "ztlogin/src/ini_file.h"
#include "ztlogin/src/mysql_config.h"

Tfun_config* g_fun_config = nullptr;

namespace {

constexpr double kAddressCacheSeconds = 60;

std::string configPath(const std::string& name) {
    return g_fun_common->getCurrentFilename(name);
}

// How long the addresses clients are checked against stay loaded.
double readAddressCacheSeconds() {
    const auto ini = readQualifiedIni(configPath("config/ztlogin.ini"), "ztlogin");
    const double seconds =
        ini ? ini->GetReal("ztlogin", "address_cache_seconds", kAddressCacheSeconds) : kAddressCacheSeconds;
    // A missing file or key, or a negative value, gives 60 s. A value of 0 is kept and makes
    // needsBaseConfiguration true on every call.
    return seconds >= 0 ? seconds : kAddressCacheSeconds;
}

}  // namespace

// mysql_ini is set in the initialiser list, so the body's getMySqlRunMode already reads the parsed
// file; the double seconds are converted to steady_clock ticks.
Tfun_config::Tfun_config() : mysql_ini(readMysqlIni(configPath("./config/mysql.ini"))) {
    run_mode = getMySqlRunMode();
    address_lifetime = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(readAddressCacheSeconds()));
    // Runs once at construction; a missing or refused default.ini leaves the limit lists as they
    // were.
    load_default_limit();
}

// A runmode of 4294967296 would become 0 if its bits were cut; clamped, it becomes INT_MAX.
int Tfun_config::getMySqlRunMode() const {
    // Clamped, not cut: a value whose low bits are 0 still means the customer database.
    return static_cast<int>(std::clamp<long>(mysql_ini.runmode, INT_MIN, INT_MAX));
}

namespace {

constexpr const char* kPushIni = "config/ztpush.ini";

// What config/ztpush.ini says of the push port: the port, or nothing when the file is refused; and a
// line for the log (why it is refused, or that the default is taken), empty when all is well.
struct PushPortReading {
    std::optional<int> port;
    std::string note;
};

PushPortReading readPushPort(const std::string& path) {
    const std::string name = kPushIni;
    const std::string fallback = std::to_string(IMSVR_PUSH_PORT);
    struct stat st {};
    // A missing file is not an error: the default port is used with no note, so nothing is logged.
    if (::stat(path.c_str(), &st) != 0) return {IMSVR_PUSH_PORT, ""};
    const INIReader ini(path);
    // ParseError is negative when the file cannot be opened, and otherwise the number of the first
    // bad line.
    if (ini.ParseError() < 0) return {std::nullopt, name + " cannot be read"};
    if (ini.ParseError() > 0) {
        return {std::nullopt, name + " line " + std::to_string(ini.ParseError()) +
                                  " is no key=value line: " + iniLine(path, ini.ParseError())};
    }
    if (!ini.HasSection("ztpush")) return {std::nullopt, name + " has no [ztpush] section"};
    const std::string value = ini.Get("ztpush", "port", "");
    if (value.empty()) {
        return {IMSVR_PUSH_PORT, name +
                                     " gives no port in [ztpush]; the push service is reached on the "
                                     "default port " +
                                     fallback};
    }
    // As the INI reader converts integers, so that every form read so far reads the same.
    errno = 0;
    char* end = nullptr;
    // Base 0 accepts hexadecimal and octal as well, so "0x1F90" reads as 8080 and "010" as 8.
    const long port = std::strtol(value.c_str(), &end, 0);
    if (end == value.c_str() || errno == ERANGE || port < 1 || port > 65535) {
        return {std::nullopt, name + ": port \"" + value + "\" in [ztpush] is not a port from 1 to 65535"};
    }
    return {static_cast<int>(port), ""};
}

}  // namespace

int Tfun_config::getPushServerPort() const {
    const PushPortReading reading = readPushPort(configPath(kPushIni));
    int port = 0;
    bool changed = false;
    {
        // A file written while the suite runs may be refused, even for a moment halfway through its
        // writing: the port stays the last good one, and the file is logged once for each change.
        const zt::MutexLock lock(push_mutex_);
        // A refused file leaves push_port at the last good value.
        if (reading.port) push_port = *reading.port;
        port = push_port;
        // A note is logged only when it differs from the previous call's. The same refusal seen
        // again stays silent, a fixed file clears the note without logging anything, and a later
        // refusal is logged again.
        changed = reading.note != push_note;
        push_note = reading.note;
    }
    if (changed && !reading.note.empty()) {
        if (reading.port) {
            web::logWarn(reading.note);
        } else {
            web::logError(reading.note + "; forwarding stays on port " + std::to_string(port));
        }
    }
    return port;
}

namespace {

// Each item's place is its permission column: with one item left out, every later value would land in
// the column before its own, so such a list is refused as a whole.
std::vector<int> readLimitList(const INIReader& ini, const std::string& key) {
    std::size_t skipped = 0;
    // For "1, x, 3" one item is skipped, so the whole list becomes empty instead of [1, 3], which
    // would put 3 in the second column.
    std::vector<int> limits = Tfun_config::parseNumberArray(ini.Get("default", key, ""), &skipped);
    if (skipped == 0) return limits;
    web::logError("config/default.ini: " + key + " holds " + std::to_string(skipped) +
                  " item(s) that are not numbers; new users get no default limits from it");
    return {};
}

}  // namespace

void Tfun_config::load_default_limit() {
    const auto ini = readQualifiedIni(configPath("config/default.ini"), "default");
    if (!ini) return;
    // Both lists are parsed outside the lock; only the swap of the stored lists happens under it.
    std::vector<int> reg = readLimitList(*ini, "reg_user");
    std::vector<int> customer = readLimitList(*ini, "limit_customer");
    const zt::MutexLock lock(mutex_);
    limit_reg_user = std::move(reg);
    limit_customer = std::move(customer);
}

std::vector<int> Tfun_config::parseNumberArray(const std::string& text, std::size_t* skipped) {
    if (skipped != nullptr) *skipped = 0;
    std::vector<int> numbers;
    for (const std::string& piece : Tfun_common::splitCommaList(text, " \t\r\n")) {
        errno = 0;
        char* end = nullptr;
        const long value = std::strtol(piece.c_str(), &end, 10);
        // A piece counts when it starts with a number: "7x" gives 7, while "x7" and "99999999999",
        // which is beyond int, are skipped and counted.
        if (end == piece.c_str() || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
            if (skipped != nullptr) ++*skipped;
            continue;
        }
        numbers.push_back(static_cast<int>(value));
    }
    return numbers;
}

std::string Tfun_config::getStaticFilename() const {
    // A fresh UUID each call, so every caller gets its own .dat name under temp/.
    return g_fun_common->getCurrentFilename("temp/") + "/" + g_fun_common->generateUUID() + ".dat";
}

web::Task<bool> Tfun_config::readBaseConfiguration() {
    using Text = std::optional<std::string>;
    using Number = std::optional<long long>;
    // The four reads run one after another. The first that fails returns false before anything is
    // stored, and addresses_loaded_at stays as it was, so a missing load is still reported as
    // needed.
    const Text kernelAddr = co_await async_utils::asyncLambda<Text>([](std::function<void(Text)> done) {
        g_mysql_config->tryLoadStringValue("kerneladdr", std::move(done));
    });
    if (!kernelAddr) co_return false;
    const Number kernelPort = co_await async_utils::asyncLambda<Number>([](std::function<void(Number)> done) {
        g_mysql_config->tryLoadLongValue("kernelport", IMSVR_KERNEL_PORT, std::move(done));
    });
    if (!kernelPort) co_return false;
    const Text dataAddr = co_await async_utils::asyncLambda<Text>([](std::function<void(Text)> done) {
        g_mysql_config->tryLoadStringValue("dataaddr", std::move(done));
    });
    if (!dataAddr) co_return false;
    const Number dataPort = co_await async_utils::asyncLambda<Number>([](std::function<void(Number)> done) {
        g_mysql_config->tryLoadLongValue("dataport", IMSVR_DATA_PORT, std::move(done));
    });
    if (!dataPort) co_return false;
    // portSetting takes mutex_ itself, so both ports are checked before the lock below is taken.
    const int kernelPortSetting = portSetting("kernelport", *kernelPort, IMSVR_KERNEL_PORT);
    const int dataPortSetting = portSetting("dataport", *dataPort, IMSVR_DATA_PORT);
    // All four values and the load time are replaced under one lock, so GetBaseAddresses never
    // returns a mix of an old and a new load.
    const zt::MutexLock lock(mutex_);
    kernel_addr = *kernelAddr;
    kernel_port = kernelPortSetting;
    data_addr = *dataAddr;
    data_port = dataPortSetting;
    addresses_loaded_at = std::chrono::steady_clock::now();
    co_return true;
}

int Tfun_config::portSetting(const std::string& key, long long value, int fallback) {
    // For kernelport 70000 the first refresh logs a warning and returns the fallback, later
    // refreshes with 70000 stay silent, and a change to 0 is logged again.
    if (value >= 1 && value <= 65535) return static_cast<int>(value);
    {
        // Once for each value met, not at every refresh.
        const zt::MutexLock lock(mutex_);
        const auto [it, added] = reported_bad_ports.try_emplace(key, value);
        if (!added && it->second == value) return fallback;
        it->second = value;
    }
    // The warning is written after the lock is released.
    web::logWarn("zelt_config " + key + " " + std::to_string(value) +
                 " is not a port (1 to 65535); clients are told " + std::to_string(fallback));
    return fallback;
}

bool Tfun_config::needsBaseConfiguration() const {
    const zt::MutexLock lock(mutex_);
    // True before the first successful load, and whenever the last one is at least
    // address_lifetime old.
    return !addresses_loaded_at ||
           std::chrono::steady_clock::now() - *addresses_loaded_at >= address_lifetime;
}

// One lock covers all four values, so the returned set comes from a single load.
tag_base_addresses Tfun_config::GetBaseAddresses() const {
    const zt::MutexLock lock(mutex_);
    return {kernel_addr, kernel_port, data_addr, data_port};
}

web::Task<long> Tfun_config::getAttrVer(long default_value) {
    // The default is narrowed to int for the settings call, and the int answer is widened back to
    // long.
    const int value = co_await async_utils::asyncLambda<int>([default_value](std::function<void(int)> done) {
        g_mysql_config->loadNumberValue("attrver", static_cast<int>(default_value), std::move(done));
    });
    co_return static_cast<long>(value);
}

std::vector<int> Tfun_config::GetLimitRegUser() const {
    const zt::MutexLock lock(mutex_);
    return limit_reg_user;
}

std::vector<int> Tfun_config::GetLimitCustomer() const {
    const zt::MutexLock lock(mutex_);
    return limit_customer;
}

std::string Tfun_config::GetKernelAddr() const {
    const zt::MutexLock lock(mutex_);
    return kernel_addr;
}

int Tfun_config::GetKernelPort() const {
    const zt::MutexLock lock(mutex_);
    return kernel_port;
}

std::string Tfun_config::GetDataAddr() const {
    const zt::MutexLock lock(mutex_);
    return data_addr;
}

int Tfun_config::GetDataPort() const {
    const zt::MutexLock lock(mutex_);
    return data_port;
}
