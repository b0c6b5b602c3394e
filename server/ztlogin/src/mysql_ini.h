// config/mysql.ini as ztlogin reads it: the database the framework connects to and the run mode of
// the settings come from one reading, so office logic never runs on the customer database.
#pragma once

#include <string>

#include "console/ports.h"

struct tag_mysql_ini {
    std::string host = "127.0.0.1";
    long port = IMSVR_MYSQL_PORT;
    std::string user = "root";
    std::string password;
    // 0 office mode, 1 customer mode, as the kernel reads the same file.
    long runmode = 0;
    // db in office mode, dbex otherwise.
    std::string dbname = "zeltra_office";
    std::string charset = "utf8mb4";
    long threads = 8;
    long timeout = 10;
};

// The file's settings; the defaults, with a warning, when it is missing. Throws std::runtime_error
// naming the file when it exists but cannot be read, the line when a line is malformed, and the key
// when a number lies out of range.
tag_mysql_ini readMysqlIni(const std::string& path);
