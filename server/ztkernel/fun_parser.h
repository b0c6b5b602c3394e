// The kernel's command dispatcher: every accepted frame arrives here with its connection, and
// every reported close. It answers log-ins, keeps the peer slots and routes each command.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "client_context.h"

class Tfun_parser {
  public:
    Tfun_parser();

    void set_server_key(std::optional<std::string> key);
    void set_mode(uint8_t runmode);
    uint8_t mode() const { return runmode_; }

    void dispatch(const char* frame, int32_t size, const ConnectionPtr& conn);
    void on_disconnect(uint32_t id, uint32_t uid, uint32_t login_value, uint32_t server_pid);

  private:
    struct PeerSlot {
        ConnectionPtr conn;
        uint32_t id = 0;
    };

    void on_test(const char* frame, int32_t size, const ConnectionPtr& conn);

    uint8_t runmode_ = 0;
    std::optional<std::string> server_key_;
    std::mutex peers_mutex_;
    PeerSlot peer_f_;
    PeerSlot peer_d_;
};

// Hands one complete frame to the server for the connection.
void send_to_conn(const ConnectionPtr& conn, const char* frame, size_t length);
