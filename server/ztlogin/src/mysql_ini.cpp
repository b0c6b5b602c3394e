#include "ztlogin/src/mysql_ini.h"

#include <INIReader.h>
#include <sys/stat.h>

#include <iostream>
#include <stdexcept>

tag_mysql_ini readMysqlIni(const std::string& path) {
    tag_mysql_ini out;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        std::cerr << "Warning: " << path << " not found. Using default values." << std::endl;
        return out;
    }
    const INIReader ini(path);
    if (ini.ParseError() < 0) {
        std::cerr << "Warning: Failed to parse " << path << ". Using default values." << std::endl;
        return out;
    }
    // A line the reader cannot take leaves it unknown which database and mode were meant.
    if (ini.ParseError() > 0)
        throw std::runtime_error(path + ": syntax error on line " + std::to_string(ini.ParseError()));
    out.host = ini.Get("mysql", "host", out.host);
    out.port = ini.GetInteger("mysql", "port", out.port);
    out.user = ini.Get("mysql", "user", out.user);
    out.password = ini.Get("mysql", "pswd", out.password);
    out.runmode = ini.GetInteger("mysql", "runmode", 0);
    out.dbname = out.runmode != 0 ? ini.Get("mysql", "dbex", "zeltra_market")
                                  : ini.Get("mysql", "db", "zeltra_office");
    out.charset = ini.Get("mysql", "charset", out.charset);
    out.threads = ini.GetInteger("mysql", "threads", out.threads);
    out.timeout = ini.GetInteger("mysql", "timeout", out.timeout);
    return out;
}
