// What the sync and sdk suites share: one installation per suite, requests to its ztlogin, packed
// replies read with the shared toolbox, and rows written straight into the database.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http_client.h"
#include "installation.h"
#include "packed_reply.h"

namespace zt::test::sync {

// A packed reply as a device reads it.
using Packed = PackedReply;

class SyncSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { install_ = std::make_unique<Installation>(0); }
    static void TearDownTestSuite() { install_.reset(); }
    void SetUp() override { (void)install_->requireReady(); }

    static Installation& in() { return *install_; }
    static std::uint32_t fresh() { return Installation::freshUid(); }

    // POST of the JSON body; an empty answer (status 0) when ztlogin did not answer.
    static HttpAnswer post(const std::string& path, const Json::Value& body);
    // POST whose reply is a packed reply; `decoded` false when it is not one.
    static Packed postPacked(const std::string& path, const Json::Value& body);
    static HttpAnswer get(const std::string& target);

    // A direct message row with the given post numbers; its mid.
    static std::uint64_t insertDirect(std::uint32_t from, std::uint32_t to, std::uint32_t send_post,
                                      std::uint32_t recv_post, const std::string& content,
                                      std::uint64_t ref_mid = 0);
    // A group message row; its mid.
    static std::uint64_t insertGroupMessage(std::uint32_t gid, std::uint32_t from,
                                            const std::string& content);
    // An action-history row; its hid.
    static std::uint64_t insertAction(int flag_type, std::uint32_t flag_id, std::uint32_t recv_uid,
                                      std::uint64_t post_mid, std::uint32_t status,
                                      const std::string& content);
    // The first column of the first row of a counting statement.
    template <typename... Args>
    static std::uint64_t count(const std::string& sql, Args... args) {
        const auto r = in().db()->execSqlSync(sql, args...);
        return r.empty() ? 0 : r[0][0].template as<std::uint64_t>();
    }

    static std::unique_ptr<Installation> install_;
};

}  // namespace zt::test::sync
