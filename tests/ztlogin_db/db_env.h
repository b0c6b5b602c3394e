// Fixture of the database-access tests: three clients registered with the application under
// names of this process (the shared schema database, an empty database where every statement
// fails, and a name that has no client), configuration files naming them, fresh ids and waits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "test_env.h"
#include "web/orm/db_client.h"

namespace zt::dbtest {

// Waits for one value handed over from a database callback.
template <typename T>
class Waiter {
  public:
    Waiter() : promise_(std::make_shared<std::promise<T>>()), future_(promise_->get_future()) {}
    // A callable for the callback; later calls are counted but not stored.
    auto sink() {
        auto promise = promise_;
        auto calls = calls_;
        return [promise, calls](auto&&... values) {
            if (calls->fetch_add(1) == 0) promise->set_value(T{std::forward<decltype(values)>(values)...});
        };
    }
    T get() {
        if (future_.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "no callback within 20 s";
            return T{};
        }
        return future_.get();
    }
    int calls() const { return calls_->load(); }

  private:
    std::shared_ptr<std::promise<T>> promise_;
    std::future<T> future_;
    std::shared_ptr<std::atomic<int>> calls_ = std::make_shared<std::atomic<int>>(0);
};

class DbTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    // Path of a generated framework configuration whose first database client has this name.
    static std::string configFor(const std::string& clientName);
    template <typename T>
    static void initGood(T& object) {
        object.initFromJson(configFor(goodName()));
    }
    template <typename T>
    static void initBroken(T& object) {
        object.initFromJson(configFor(brokenName()));
    }
    template <typename T>
    static void initMissing(T& object) {
        object.initFromJson(configFor(missingName()));
    }

    static std::string goodName();
    static std::string brokenName();
    static std::string missingName();

    // An id no other test process uses, in this run or an earlier one (see unique_ids.h).
    static std::uint32_t freshId();
    // A text unique to this process and call, for accounts and names.
    static std::string freshText(const std::string& prefix);

    // Runs a statement on the schema database from the test thread.
    static web::orm::Result sql(const std::string& statement);
    template <typename... Args>
    static web::orm::Result sqlArgs(const std::string& statement, Args&&... args) {
        return client()->execSqlSync(statement, std::forward<Args>(args)...);
    }
    static web::orm::DbClientPtr client();
    // Lets every statement queued so far on the failing client finish (it has one connection).
    static void drainBroken();

    // Registers a user through the auto-increment id (explicit uids would move it for everybody).
    static std::uint32_t insertUser(const std::string& account);
    static std::uint32_t insertGroup(const std::string& name, int banFriend = 0);

    // A database of the test's own holding an empty copy of one schema table, with a client of one
    // connection registered under the database's name; dropped when it goes, whatever the test found.
    class OwnDatabase {
      public:
        OwnDatabase(const std::string& prefix, const std::string& table);
        ~OwnDatabase();
        OwnDatabase(const OwnDatabase&) = delete;
        OwnDatabase& operator=(const OwnDatabase&) = delete;

        const std::string& name() const { return name_; }
        const web::orm::DbClientPtr& client() const { return client_; }

      private:
        std::string name_;
        web::orm::DbClientPtr client_;
    };
};

}  // namespace zt::dbtest
