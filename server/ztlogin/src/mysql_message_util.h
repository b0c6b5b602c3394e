// Pieces that the direct and group message stores share: the status bits with their time columns
// and the status-detail object.
#pragma once

#include <json/json.h>

#include <array>
#include <cstdint>

#include "protocol/ptl_message_status.h"
#include "web/orm/result.h"

namespace mysql_util {

struct StatusColumn {
    std::uint32_t bit;
    const char* column;
};

// In the order in which statements name them.
inline constexpr std::array<StatusColumn, 6> kStatusColumns = {{{MESSAGE_STATUS_SENT, "sent_time"},
                                                                {MESSAGE_STATUS_DELIVERED, "delivered_time"},
                                                                {MESSAGE_STATUS_READ, "read_time"},
                                                                {MESSAGE_STATUS_EDITED, "edited_time"},
                                                                {MESSAGE_STATUS_REVOKED, "revoked_time"},
                                                                {MESSAGE_STATUS_DELETED, "deleted_time"}}};

// The set time columns (sent, delivered, read, edited, revoked, deleted) and "status" of the first
// row; the empty object when there is no row.
Json::Value statusDetail(const web::orm::Result& result);

}  // namespace mysql_util
