// The settings of ztlogin that do not belong to the HTTP framework: run mode, default limits of new
// users, the kernel and data-server addresses clients are told, the push service's port and the names
// of file-mode downloads. Every member may be used from any thread.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "console/ports.h"
#include "web/task.h"
#include "ztlogin/src/mysql_ini.h"

// The kernel and data-server addresses clients are told, as one consistent copy.
struct tag_base_addresses {
    std::string kernel_addr;
    int kernel_port = 0;
    std::string data_addr;
    int data_port = 0;
};

class Tfun_config {
  public:
    // Reads config/mysql.ini, whose database the framework configuration takes from here too, and
    // the limits from config/default.ini. Throws std::runtime_error when mysql.ini is malformed.
    Tfun_config();

    int getMySqlRunMode() const;
    const tag_mysql_ini& GetMysqlIni() const { return mysql_ini; }
    // Read from config/ztpush.ini on every call, so a changed port needs no restart. A file that is
    // refused (a bad line, no [ztpush], a port that is no port) leaves the last good port, and is
    // logged once.
    int getPushServerPort() const;
    // Replaces both limit lists when config/default.ini qualifies; otherwise keeps them. A list with
    // an item that is not a number is reported and left empty.
    void load_default_limit();
    // skipped, when given, receives the number of items left out for not being numbers.
    static std::vector<int> parseNumberArray(const std::string& text, std::size_t* skipped = nullptr);
    // A fresh path in the base directory's temp directory: a UUID text and ".dat".
    std::string getStaticFilename() const;

    // Refreshes the four addresses from the settings table. They change only when all four reads ran:
    // false, and the previous values kept, when any read failed.
    web::Task<bool> readBaseConfiguration();
    // True until the addresses have been loaded and again once the last load is older than
    // `address_cache_seconds` of config/ztlogin.ini (default 60), so a changed setting reaches clients
    // without a restart.
    bool needsBaseConfiguration() const;
    tag_base_addresses GetBaseAddresses() const;
    // attrver of the settings table, or the default when absent, NULL or failing; 0 without a client.
    web::Task<long> getAttrVer(long default_value);

    int GetRunMode() const { return run_mode; }
    // Copies, so that a reader always sees whole lists while registration reloads them.
    std::vector<int> GetLimitRegUser() const;
    std::vector<int> GetLimitCustomer() const;
    std::string GetKernelAddr() const;
    int GetKernelPort() const;
    std::string GetDataAddr() const;
    int GetDataPort() const;

  private:
    // The port a settings value gives: the value in 1 to 65535, else the fallback, logged.
    int portSetting(const std::string& key, long long value, int fallback);

    tag_mysql_ini mysql_ini;
    int run_mode = 0;
    std::chrono::steady_clock::duration address_lifetime;

    mutable zt::Mutex mutex_;
    std::vector<int> limit_reg_user GUARDED_BY(mutex_);
    std::vector<int> limit_customer GUARDED_BY(mutex_);
    std::string kernel_addr GUARDED_BY(mutex_);
    int kernel_port GUARDED_BY(mutex_) = 0;
    std::string data_addr GUARDED_BY(mutex_);
    int data_port GUARDED_BY(mutex_) = 0;
    std::optional<std::chrono::steady_clock::time_point> addresses_loaded_at GUARDED_BY(mutex_);
    // The last unusable value logged for each port setting.
    std::map<std::string, long long> reported_bad_ports GUARDED_BY(mutex_);

    mutable zt::Mutex push_mutex_;
    mutable int push_port GUARDED_BY(push_mutex_) = IMSVR_PUSH_PORT;
    // What was last logged of config/ztpush.ini, so that one state of the file is told once.
    mutable std::string push_note GUARDED_BY(push_mutex_);
};

extern Tfun_config* g_fun_config;
