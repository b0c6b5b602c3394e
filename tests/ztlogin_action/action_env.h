// One installation per test process for the message-action and status routes, and readers of what
// they answer and write: action frames as the kernel passes them on, action-history rows, status
// rows and packed replies.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "installation.h"
#include "kernel_user.h"
#include "packed_reply.h"
#include "route_suite.h"

namespace action {

using namespace std::chrono_literals;
using zt::test::Bytes;
using zt::test::hasType;
using zt::test::HttpAnswer;
using zt::test::Installation;
using zt::test::KernelUser;
using zt::test::parseJson;
using zt::test::unbrotli;

// A message action as the kernel passes it on.
inline constexpr uint32_t kMessageActionCommand = 20230609;

// A message_action frame (enclosed in a data bridge by ztlogin, delivered unchanged by the kernel).
struct ActionFrame {
    uint32_t user_uid = 0, group_gid = 0;
    uint64_t server_mid = 0;
    uint32_t send_uid = 0, recv_uid = 0, send_post = 0, recv_post = 0, sync_status = 0;
    bool other_side = false;
    std::string content;
    bool whole = false;  // ends with the trailer right after the content's NUL
};
ActionFrame readAction(const Bytes& f);

// One action-history row.
struct HistoryRow {
    uint32_t recv_uid = 0;
    uint64_t post_mid = 0;
    uint32_t status = 0;
    std::optional<std::string> content;  // nothing for NULL
    bool operator==(const HistoryRow&) const = default;
};

// A stored direct message as the posting route numbered it.
struct Posted {
    uint64_t mid = 0;
    uint32_t send_post = 0, recv_post = 0;
};

// The calls of one action run on several database connections: what should not change is looked
// at once the calls that did change something have had time to be joined by the others.
void settle();

class ActionSuite : public zt::test::RouteSuite {
  protected:
    static void SetUpTestSuite() { startInstallation(); }
    static void TearDownTestSuite() { stopInstallation(); }

    static std::unique_ptr<KernelUser> user(uint32_t uid);
    // The action route's body with the usual fields.
    static Json::Value actionBody(uint32_t user_uid, uint32_t socket_id, uint32_t gid, uint64_t mid,
                                  uint32_t send_uid, uint32_t recv_uid, uint32_t send_post,
                                  uint32_t recv_post, uint32_t status, bool other_side,
                                  const std::string& content = "");
    // The action route with the usual fields, expected to be taken (200, the echoed ids).
    static HttpAnswer act(uint32_t user_uid, uint32_t socket_id, uint32_t gid, uint64_t mid,
                          uint32_t send_uid, uint32_t recv_uid, uint32_t send_post, uint32_t recv_post,
                          uint32_t status, bool other_side, const std::string& content = "");
    // The same request, whatever the answer.
    static HttpAnswer tryAct(uint32_t user_uid, uint32_t socket_id, uint32_t gid, uint64_t mid,
                             uint32_t send_uid, uint32_t recv_uid, uint32_t send_post, uint32_t recv_post,
                             uint32_t status, bool other_side, const std::string& content = "");

    static Posted postDirect(uint32_t from, uint32_t to, uint32_t socket_id, const std::string& content);
    static uint64_t postGroup(uint32_t gid, uint32_t from, uint32_t socket_id, const std::string& content);

    // The rows of one history owner in hid order, once there are `count` of them (or the wait ended).
    static std::vector<HistoryRow> history(int flag_type, uint32_t flag_id, std::size_t count);
    // status of the direct message's status row and which of its time columns are set, in the
    // order sent, delivered, read, edited, revoked, deleted ("s", "d", "r", "e", "v", "x"; "-" unset).
    static std::string statusOf(uint64_t mid);
    static std::string groupStatusOf(uint32_t gid, uint64_t mid, uint32_t member);
    static std::string contentOf(uint64_t mid);
};

}  // namespace action
