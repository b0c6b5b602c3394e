// A running kernel per test, in office or customer mode, with short timers, and a ztlogin
// server played by a test socket that logs in with the key.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "kernel_harness.h"
#include "records.h"

namespace kt {

class KernelTest : public ::testing::Test {
  protected:
    void start(int runmode, std::map<std::string, std::string> env = {}) {
        port_ = freePort();
        KernelConfig c = default_config(port_, runmode);
        env.try_emplace("ZTKERNEL_PRESENCE_BATCH_MS", "200");
        c.env = std::move(env);
        kernel_ = std::make_unique<KernelProcess>(c);
        ASSERT_TRUE(kernel_->wait_started()) << kernel_->out() << kernel_->err();
    }
    std::unique_ptr<WireClient> client() { return std::make_unique<WireClient>(port_); }
    std::unique_ptr<WireClient> ztlogin(uint32_t pid = 4242) {
        auto c = client();
        c->login_server(pid);
        return c;
    }
    // A user connection, logged in; its connection id in *id when asked.
    std::unique_ptr<WireClient> user(uint32_t uid, uint32_t* id = nullptr, uint8_t state = 1) {
        auto c = client();
        const uint32_t got = c->login_user(uid, state);
        EXPECT_NE(got, 0u) << "log-in of " << uid << " not answered";
        if (id != nullptr) *id = got;
        return c;
    }

    int port_ = 0;
    std::unique_ptr<KernelProcess> kernel_;
};

}  // namespace kt
