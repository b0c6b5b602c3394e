#include "db_config.h"

namespace zt::test {

web::orm::DbConfig dbConfig(const DbSettings& settings, const std::string& name, const std::string& dbname,
                            std::size_t connections, double timeout) {
    web::orm::DbConfig c;
    c.name = name;
    c.host = settings.host;
    c.port = settings.port;
    c.dbname = dbname;
    c.user = settings.user;
    c.passwd = settings.password;
    c.characterSet = "utf8mb4";
    c.connectionNumber = connections;
    c.timeout = timeout;
    return c;
}

}  // namespace zt::test
