/*
 * Turns a status query result into a JSON object with the first row's non-null time columns, as
 * text, and its numeric status.
 */
#include "ztlogin/src/mysql_message_util.h"

namespace mysql_util {

Json::Value statusDetail(const web::orm::Result& result) {
    Json::Value detail(Json::objectValue);
    // No row gives an empty object, not null.
    if (result.empty()) return detail;
    const auto row = result[0];
    for (const StatusColumn& c : kStatusColumns) {
        const auto field = row[c.column];
        if (!field.isNull()) detail[c.column] = field.as<std::string>();
    }
    const auto status = row["status"];
    if (!status.isNull()) detail["status"] = status.as<std::uint32_t>();
    return detail;
}

}  // namespace mysql_util
