// Reads single values of the settings table zelt_config by key, asynchronously or blocking. A callback,
// when given, is called exactly once, on a database thread (or at once without a client).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "ztlogin/src/mysql_parent.h"

class Tmysql_config : public Tmysql_parent {
  public:
    void loadNumberValue(const std::string& key, int default_value, std::function<void(int)> callback);
    void loadBoolValue(const std::string& key, std::function<void(bool)> callback);
    void loadBoolWithDefaultValue(const std::string& key, bool default_value,
                                  std::function<void(bool)> callback);
    void loadStringValue(const std::string& key, std::function<void(std::string)> callback);
    // As loadNumberValue and loadStringValue, but nothing when the query failed or there is no client,
    // so that a failed read is not taken for an absent key.
    void tryLoadNumberValue(const std::string& key, int default_value,
                            std::function<void(std::optional<int>)> callback);
    // The same over the whole range of value_long, for settings whose range the caller checks.
    void tryLoadLongValue(const std::string& key, long long default_value,
                          std::function<void(std::optional<long long>)> callback);
    void tryLoadStringValue(const std::string& key, std::function<void(std::optional<std::string>)> callback);

    int loadNumberValue_sync(const std::string& key, int default_value);
    std::string loadStringValue_sync(const std::string& key);
    bool loadBoolValue_sync(const std::string& key);
    bool loadBoolWithDefaultValue_sync(const std::string& key, bool default_value);
};

extern Tmysql_config* g_mysql_config;
