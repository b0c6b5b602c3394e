// What the log-in and client-start tests share: an installation with a database of its own and rows
// written straight into it; packed replies are read with the shared toolbox.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>

#include "installation.h"
#include "packed_reply.h"
#include "route_suite.h"

namespace app {

using zt::test::hasType;
using zt::test::HttpAnswer;
using zt::test::Installation;
using zt::test::parseJson;
using zt::test::unbrotli;

// Options of an installation with a database of its own.
Installation::Options ownDatabase(int runmode, const std::string& login_settings = "", int db_threads = 4);

// One installation per test process, started with the options of the suite's mode.
class AppSuite : public zt::test::RouteSuite {
  protected:
    static std::uint16_t port() { return in().httpPort(); }
    // A fast log-in whose packed reply is decoded; fails the test for any other reply.
    static Json::Value login(const Json::Value& body, HttpAnswer* raw = nullptr);

    static void exec(const std::string& sql);
    template <typename... A>
    static void exec(const std::string& sql, A&&... args) {
        in().db()->execSqlSync(sql, std::forward<A>(args)...);
    }
    static void setString(const std::string& key, const std::string& value);
    static void setNumber(const std::string& key, long long value);
    static void clearSettings();
    static std::uint32_t addUser(std::uint32_t aver);
};

}  // namespace app
