#include "ztlogin/server_key.h"

#include "common/no_destructor.h"
#include "config/shared_settings.h"

namespace {
// Never destroyed: the kernel link and push requests from database threads read it while the
// process exits.
zt::NoDestructor<std::string> g_server_key;
}  // namespace

std::string readServerKey(const std::string& ini_path, std::string& problem) {
    const zt::IniReading reading = zt::readIniFile(ini_path);
    if (reading.state == zt::IniFileState::missing) {
        problem = ini_path + " not found";
        return {};
    }
    if (reading.state == zt::IniFileState::unreadable) {
        problem = ini_path + " cannot be read (" + reading.error + ")";
        return {};
    }
    // The kernel and the push service read the same file; a key line written twice reads as once.
    if (!reading.document.problems().empty()) {
        problem = ini_path + ": " + reading.document.problems().front();
        return {};
    }
    return zt::serverKeyOf(reading.document, ini_path, problem);
}

const std::string& serverKey() {
    return *g_server_key;
}

void setServerKey(std::string key) {
    *g_server_key = std::move(key);
}
