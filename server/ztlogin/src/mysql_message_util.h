// Pieces that the direct and group message stores share: the status bits with their time columns
// and the status-detail object.
#pragma once

#include <json/json.h>

#include <array>
#include <cstdint>

#include "web/orm/result.h"

namespace mysql_util {

struct StatusColumn {
    std::uint32_t bit;
    const char* column;
};

// In the order in which statements name them.
inline constexpr std::array<StatusColumn, 6> kStatusColumns = {{{0x02, "sent_time"},
                                                                {0x04, "delivered_time"},
                                                                {0x20, "read_time"},
                                                                {0x80, "edited_time"},
                                                                {0x40, "revoked_time"},
                                                                {0x100, "deleted_time"}}};

// The set time columns (sent, delivered, read, edited, revoked, deleted) and "status" of the first
// row; the empty object when there is no row.
Json::Value statusDetail(const web::orm::Result& result);

}  // namespace mysql_util
