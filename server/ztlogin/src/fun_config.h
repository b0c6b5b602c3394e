// The settings of ztlogin that do not belong to the HTTP framework: run mode, default limits of new
// users, the kernel and data-server addresses clients are told, the push service's port and the names
// of file-mode downloads. Every member may be used from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "web/task.h"

class Tfun_config {
  public:
    // Reads the run mode from config/mysql.ini and the limits from config/default.ini.
    Tfun_config();

    int getMySqlRunMode() const;
    // Read from config/ztpush.ini on every call, so a changed port needs no restart.
    int getPushServerPort() const;
    // Replaces both limit lists when config/default.ini qualifies; otherwise keeps them.
    void load_default_limit();
    static std::vector<int> parseNumberArray(const std::string& text);
    // A fresh path in the base directory's temp directory: a UUID text and ".dat".
    std::string getStaticFilename() const;

    // Refreshes the four addresses from the settings table.
    web::Task<void> readBaseConfiguration();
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
    void setKernelAddr(std::string value);
    void setKernelPort(int value);
    void setDataAddr(std::string value);
    void setDataPort(int value);

    int run_mode = 0;

    mutable std::mutex mutex_;  // guards everything below
    std::vector<int> limit_reg_user;
    std::vector<int> limit_customer;
    std::string kernel_addr;
    int kernel_port = 0;
    std::string data_addr;
    int data_port = 0;
};

extern Tfun_config* g_fun_config;
