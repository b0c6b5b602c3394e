// Base of every database-access class: remembers the name of the framework's database client taken
// from the generated configuration and hands out that client.
#pragma once

#include <string>

#include "web/orm/db_client.h"

class Tmysql_parent {
  public:
    virtual ~Tmysql_parent() = default;

    // Stores the name of the first db_clients entry of the generated configuration; throws
    // std::runtime_error when the file cannot be read, parsed or holds no client name.
    void initFromJson(const std::string& path);
    // Empty when the framework has no client of that name.
    web::orm::DbClientPtr getDbClient() const;
    // Blocking "SELECT 1"; true when the database answered.
    bool testDatabaseConnection() const;

    const std::string& clientName() const { return client_name; }

  protected:
    std::string client_name;
};
