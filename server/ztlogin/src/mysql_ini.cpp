#include "ztlogin/src/mysql_ini.h"

#include <climits>
#include <iostream>
#include <stdexcept>

#include "config/shared_settings.h"
#include "ztlogin/src/ini_file.h"

tag_mysql_ini readMysqlIni(const std::string& path) {
    tag_mysql_ini out;
    const zt::IniReading reading = zt::readIniFile(path);
    if (reading.state == zt::IniFileState::missing) {
        std::cerr << "Warning: " << path << " not found. Using default values." << std::endl;
        return out;
    }
    // A file that exists but cannot be read (no permission, a directory) stops the start: taking the
    // defaults then could start on the wrong database.
    if (reading.state == zt::IniFileState::unreadable)
        throw std::runtime_error(path + ": cannot be read (" + reading.error + ")");
    // A line the reader cannot take leaves it unknown which database and mode were meant.
    const zt::IniDocument& ini = reading.document;
    if (!ini.problems().empty()) throw zt::ConfigError(path + ": " + ini.problems().front());
    out.host = ini.get("mysql", "host", out.host);
    out.port = iniNumberOf(ini, path, "mysql", "port", out.port, 1, 65535);
    out.user = ini.get("mysql", "user", out.user);
    out.password = ini.get("mysql", "pswd", out.password);
    zt::ConfigNotes notes;
    out.runmode = zt::runModeOf(ini, path, notes);
    for (const std::string& note : notes) std::cerr << "Warning: " << note << std::endl;
    out.dbname = out.runmode != 0 ? ini.get("mysql", "dbex", "zeltra_market")
                                  : ini.get("mysql", "db", "zeltra_office");
    out.charset = ini.get("mysql", "charset", out.charset);
    out.threads = iniNumberOf(ini, path, "mysql", "threads", out.threads, INT_MIN, INT_MAX);
    out.timeout = iniNumberOf(ini, path, "mysql", "timeout", out.timeout, INT_MIN, INT_MAX);
    return out;
}
