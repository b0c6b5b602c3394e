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

// The statements of db/ run in the existing database of that name, as an upgrade loads them again
// (they create only what is missing); throws what the database reports.
void loadSchema(const DbSettings& settings, const std::string& database);
// A new database of that name holding the schema of db/; false when it could not be made.
bool createSchemaDatabase(const DbSettings& settings, const std::string& name);

}  // namespace zt::test
