// A database of the test's own (zt_test_orm_<pid>_<n>), created before each test and dropped after it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "test_env.h"
#include "web/orm/db_client.h"

namespace zt::test {

class OrmTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // A client of the test database.
    web::orm::DbClientPtr makeClient(std::size_t connections = 1, double timeout = 10) const;
    web::orm::DbConfig config(std::size_t connections = 1, double timeout = 10) const;

    // A client with no default database, for creating and dropping the test database and for KILL.
    web::orm::DbClientPtr admin_;
    std::string dbname_;
    bool ready_ = false;
    DbSettings settings_;
};

}  // namespace zt::test
