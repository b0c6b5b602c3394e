// Command codes of the wire protocol (one per record) and the record versions.
#pragma once

#include <cstdint>

namespace ptl_cmd {
constexpr uint32_t test = 20230602;
constexpr uint32_t login_fast = 20230603;
constexpr uint32_t offline = 20230604;
// data_server towards the kernel, data_client from it.
constexpr uint32_t data = 20230605;
constexpr uint32_t data_server = data;
constexpr uint32_t data_client = data;
constexpr uint32_t sync_user = 20230606;
constexpr uint32_t sync_group = 20230607;
// The sync_user record with the department tail.
constexpr uint32_t dept_notify = 20230608;
constexpr uint32_t message_action = 20230609;
constexpr uint32_t broadcast_state = 20230610;
constexpr uint32_t market_request = 20230611;
constexpr uint32_t market_response = 20230612;
constexpr uint32_t heartbeat = 20230613;
constexpr uint32_t message_status_report = 20230615;
constexpr uint32_t data_offline = 30230602;
constexpr uint32_t data_bridge = 30230603;
constexpr uint32_t load_group_member = 30230604;
constexpr uint32_t load_group_member_ret = 30230605;
constexpr uint32_t friend_init = 30230606;
constexpr uint32_t friend_update = 30230607;
constexpr uint32_t friend_load = 30230608;
// Between the kernel and the ztlogin server that writes the presence rows.
constexpr uint32_t presence_term = 30230609;
constexpr uint32_t presence_ack = 30230610;
}  // namespace ptl_cmd

namespace ptl_version {
constexpr uint16_t record = 200;
constexpr uint16_t login_fast = 203;
constexpr uint16_t test = 201;
}  // namespace ptl_version
