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
#include "route_suite.h"

namespace zt::test::sync {

// A packed reply as a device reads it.
using Packed = PackedReply;

class SyncSuite : public RouteSuite {
  protected:
    static void SetUpTestSuite() { startInstallation(); }
    static void TearDownTestSuite() { stopInstallation(); }

    // POST whose reply is a packed reply; `decoded` false when it is not one.
    static Packed postPacked(const std::string& path, const Json::Value& body);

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
};

}  // namespace zt::test::sync
