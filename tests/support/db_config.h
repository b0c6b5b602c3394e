// Database-client settings of the framework layer for the private test database.
#pragma once

#include <cstddef>
#include <string>

#include "test_env.h"
#include "web/orm/db_client.h"

namespace zt::test {

// A client called name on the database dbname (empty: none chosen) of the private MariaDB.
web::orm::DbConfig dbConfig(const DbSettings& settings, const std::string& name, const std::string& dbname,
                            std::size_t connections = 1, double timeout = 20);

}  // namespace zt::test
