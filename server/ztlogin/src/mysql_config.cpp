/*
 * Reads one zelt_config value by ini_key, picking the column by the value's type. Each public
 * method goes through a helper: loadAsync turns a missing client into its noClient value and a
 * failed query into miss, tryLoadAsync reports nothing for either, and loadSync blocks for the
 * same values as loadAsync. In every case firstValue decides what a completed query gives, with
 * miss for no row or a NULL value.
 */
#include "ztlogin/src/mysql_config.h"

#include <optional>

#include "ztlogin/src/mysql_db_util.h"

Tmysql_config* g_mysql_config = nullptr;

namespace {

// Plain constants, never destroyed: database threads still read settings while the process exits.
constexpr char kNumberQuery[] = "SELECT value_long FROM zelt_config WHERE ini_key = ?";
constexpr char kBoolQuery[] = "SELECT value_bool FROM zelt_config WHERE ini_key = ?";
constexpr char kStringQuery[] = "SELECT value_string FROM zelt_config WHERE ini_key = ?";

// The first row's value, or `miss` when there is no row or the value is NULL.
template <typename T>
T firstValue(const web::orm::Result& result, const T& miss) {
    // Only column 0 of row 0 is read, so any further rows for the same key are ignored.
    if (result.empty()) return miss;
    const web::orm::Field field = result[0][0];
    return field.isNull() ? miss : field.as<T>();
}

// Reports the first row's value, `miss` for no row or a NULL value, and nothing when the query
// failed or there is no client.
template <typename T>
void tryLoadAsync(const web::orm::DbClientPtr& client, const std::string& sql, const std::string& key,
                  const T& miss, std::function<void(std::optional<T>)> callback) {
    // The failure is std::nullopt, a plain value that reportFailure hands to the callback both
    // without a client and on a database error. The two cannot be told apart, but neither can be
    // taken for a found or absent key.
    mysql_util::query(
        client, sql, callback, std::nullopt,
        [miss](const web::orm::Result& result) { return std::optional<T>(firstValue<T>(result, miss)); },
        key);
}

// The same with `noClient` for a missing client and `miss` for a failed query.
template <typename T>
void loadAsync(const web::orm::DbClientPtr& client, const std::string& sql, const std::string& key,
               const T& noClient, const T& miss, std::function<void(T)> callback) {
    // The failure is a function of the error pointer, so reportFailure calls it. A null pointer
    // means no client and gives noClient; a database error gives miss.
    const auto failed = [callback, noClient, miss](const web::orm::DbException* e) {
        mysql_util::report(callback, e != nullptr ? miss : noClient);
    };
    mysql_util::query(
        client, sql, callback, failed,
        [miss](const web::orm::Result& result) { return firstValue<T>(result, miss); }, key);
}

template <typename T>
T loadSync(const web::orm::DbClientPtr& client, const std::string& sql, const std::string& key,
           const T& noClient, const T& miss) {
    // A database error maps to miss, and a missing client or a lost answer to noClient. The call
    // waits, so it must not run inside a database callback; waitFor asserts this.
    return mysql_util::execBlockingMapped<T>(
        client, sql, noClient, [miss](const web::orm::Result& result) { return firstValue<T>(result, miss); },
        [miss](const web::orm::DbException&) { return miss; }, key);
}

}  // namespace

void Tmysql_config::loadNumberValue(const std::string& key, int default_value,
                                    std::function<void(int)> callback) {
    // A missing client gives 0, but a failed query gives default_value. With default_value 5, an
    // absent row, a NULL value and a query error all report 5, while no client reports 0.
    loadAsync<int>(getDbClient(), kNumberQuery, key, 0, default_value, std::move(callback));
}

void Tmysql_config::loadBoolValue(const std::string& key, std::function<void(bool)> callback) {
    // Every failure and every missing value reports false here.
    loadAsync<bool>(getDbClient(), kBoolQuery, key, false, false, std::move(callback));
}

void Tmysql_config::loadBoolWithDefaultValue(const std::string& key, bool default_value,
                                             std::function<void(bool)> callback) {
    loadAsync<bool>(getDbClient(), kBoolQuery, key, false, default_value, std::move(callback));
}

void Tmysql_config::loadStringValue(const std::string& key, std::function<void(std::string)> callback) {
    loadAsync<std::string>(getDbClient(), kStringQuery, key, std::string(), std::string(),
                           std::move(callback));
}

void Tmysql_config::tryLoadNumberValue(const std::string& key, int default_value,
                                       std::function<void(std::optional<int>)> callback) {
    // default_value stands only for an absent row or a NULL value. A failed query or a missing
    // client reports nothing.
    tryLoadAsync<int>(getDbClient(), kNumberQuery, key, default_value, std::move(callback));
}

void Tmysql_config::tryLoadLongValue(const std::string& key, long long default_value,
                                     std::function<void(std::optional<long long>)> callback) {
    tryLoadAsync<long long>(getDbClient(), kNumberQuery, key, default_value, std::move(callback));
}

void Tmysql_config::tryLoadStringValue(const std::string& key,
                                       std::function<void(std::optional<std::string>)> callback) {
    tryLoadAsync<std::string>(getDbClient(), kStringQuery, key, std::string(), std::move(callback));
}

int Tmysql_config::loadNumberValue_sync(const std::string& key, int default_value) {
    // Returns the same values as loadNumberValue after waiting on the calling thread.
    return loadSync<int>(getDbClient(), kNumberQuery, key, 0, default_value);
}

std::string Tmysql_config::loadStringValue_sync(const std::string& key) {
    return loadSync<std::string>(getDbClient(), kStringQuery, key, std::string(), std::string());
}

bool Tmysql_config::loadBoolValue_sync(const std::string& key) {
    return loadSync<bool>(getDbClient(), kBoolQuery, key, false, false);
}

bool Tmysql_config::loadBoolWithDefaultValue_sync(const std::string& key, bool default_value) {
    return loadSync<bool>(getDbClient(), kBoolQuery, key, false, default_value);
}
