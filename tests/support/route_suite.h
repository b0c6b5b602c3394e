// The base of the route suites: one installation of the real ztkernel and ztlogin per test process,
// requests to its ztlogin, and counts of rows. A request that ztlogin does not answer fails the test
// with the request and the programs' logs; it never passes as an empty answer.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "http_client.h"
#include "installation.h"
#include "packed_reply.h"

namespace zt::test {

class RouteSuite : public ::testing::Test {
  protected:
    // A new installation with these options, in place of any running one.
    static void startInstallation(const Installation::Options& options = {});
    // The running installation, or a new one when none runs: one for every suite of the process.
    static void keepInstallation(const Installation::Options& options = {});
    static void stopInstallation() { install_.reset(); }
    // Skips or fails the test (see Installation::requireReady) when the installation is not ready.
    void SetUp() override;

    static Installation& in() { return *install_; }
    static std::uint32_t fresh() { return Installation::freshUid(); }

    // Requests to ztlogin; without an answer the test fails and the answer has status 0.
    static HttpAnswer post(const std::string& path, const Json::Value& body);  // compact JSON
    static HttpAnswer postRaw(const std::string& path, const std::string& body,
                              const std::string& contentType = "application/json");
    static HttpAnswer get(const std::string& target);
    static HttpAnswer request(const std::string& method, const std::string& target,
                              const std::string& body = "", const std::string& contentType = "");

    // The first column of the first row of a counting statement, 0 without a row.
    template <typename... Args>
    static std::uint64_t count(const std::string& sql, Args&&... args) {
        const auto r = in().db()->execSqlSync(sql, std::forward<Args>(args)...);
        return r.empty() ? 0 : r[0][0].template as<std::uint64_t>();
    }

  private:
    static std::unique_ptr<Installation> install_;
};

}  // namespace zt::test
