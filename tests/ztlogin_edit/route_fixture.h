// One installation shared by the route tests of this folder, rows the tests insert under fresh ids,
// and the readers of the routes' reply forms.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "installation.h"
#include "route_suite.h"

namespace edit_test {

// Decimal text of an id, for expected reply texts.
inline std::string n(std::uint64_t v) {
    return std::to_string(v);
}

class RouteTest : public zt::test::RouteSuite {
  protected:
    // One installation for the whole process, started by the first suite.
    static void SetUpTestSuite() { keepInstallation(); }

    // A user row with the given name and the rest of the profile empty; returns its uid.
    static std::uint32_t addUser(const std::string& name = "user");
    // A group row (no message tables); returns its gid.
    static std::uint32_t addGroup(const std::string& name = "group");
    // The group's message table with `messages` messages in it; returns the highest mid (0 for none).
    static std::uint64_t addMessageTable(std::uint32_t gid, int messages);
    static void addMember(std::uint32_t gid, std::uint32_t uid, std::uint64_t firstmid = 0,
                          const std::string& nickname = "");

    // One text column of the first row of a query, nothing when no row or NULL.
    template <typename... Args>
    static std::optional<std::string> text(const std::string& sql, Args&&... args);
    // The user's data version, 0 without a row.
    static std::uint32_t version(std::uint32_t uid);
    template <typename... Args>
    static std::size_t rows(const std::string& sql, Args&&... args) {
        return in().db()->execSqlSync(sql, std::forward<Args>(args)...).size();
    }

    // The body of a Content-Encoding: br reply, decoded.
    static std::string decodedBody(const zt::test::HttpAnswer& answer);
};

template <typename... Args>
std::optional<std::string> RouteTest::text(const std::string& sql, Args&&... args) {
    const auto r = in().db()->execSqlSync(sql, std::forward<Args>(args)...);
    if (r.empty() || r[0][0].isNull()) return std::nullopt;
    return r[0][0].template as<std::string>();
}

}  // namespace edit_test
