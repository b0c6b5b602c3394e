#include "ztlogin/src/mysql_ini.h"

#include <INIReader.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>

namespace {

// The file's bytes; nothing when it does not exist. A file that exists but cannot be read (no
// permission, a directory) throws: taking the defaults then could start on the wrong database.
std::optional<std::string> readWhole(const std::string& path) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) {
        if (errno == ENOENT) return std::nullopt;
        throw std::runtime_error(path + ": cannot be read (" + std::strerror(errno) + ")");
    }
    std::string text;
    char chunk[4096];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof(chunk), file.get())) > 0) text.append(chunk, n);
    if (std::ferror(file.get()) != 0)
        throw std::runtime_error(path + ": cannot be read (" + std::strerror(errno) + ")");
    return text;
}

}  // namespace

tag_mysql_ini readMysqlIni(const std::string& path) {
    tag_mysql_ini out;
    const std::optional<std::string> text = readWhole(path);
    if (!text) {
        std::cerr << "Warning: " << path << " not found. Using default values." << std::endl;
        return out;
    }
    const INIReader ini(text->data(), text->size());
    if (ini.ParseError() < 0) throw std::runtime_error(path + ": cannot be parsed");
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
