#include "fun_parser.h"

#include <iostream>

#include "epoll_server.h"
#include "kernel_globals.h"
#include "protocol/ptl_protocol.h"

void send_to_conn(const ConnectionPtr& conn, const char* frame, size_t length) {
    if (g_epoll_server != nullptr && conn) g_epoll_server->SendData(conn, frame, length);
}

Tfun_parser::Tfun_parser() = default;

void Tfun_parser::set_server_key(std::optional<std::string> key) {
    if (!key)
        std::cerr << "Warning: no valid server_key in [security] of ./config/server.ini; "
                     "no ztlogin server can log in"
                  << std::endl;
    server_key_ = std::move(key);
}

void Tfun_parser::set_mode(uint8_t runmode) {
    runmode_ = runmode;
}

void Tfun_parser::dispatch(const char* frame, int32_t size, const ConnectionPtr& conn) {
    if (frame == nullptr || size <= 0 || !conn) return;
    switch (ptl_frame_command(frame, static_cast<size_t>(size))) {
        case ptl_cmd::test:
            on_test(frame, size, conn);
            break;
        default:
            break;
    }
}

void Tfun_parser::on_test(const char* frame, int32_t size, const ConnectionPtr& conn) {
    Tptl_imp_test_unpack in(frame, size);
    in.unpack();
    Tptl_imp_test_pack out(ptl_cmd::test, 128);
    out.reply = 1;
    out.pack();
    out.Done();
    const auto bytes = out.GetFrame();
    send_to_conn(conn, reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (in.kind == 102) {
        const std::lock_guard lock(peers_mutex_);
        peer_f_ = {conn, conn->id};
    }
}

void Tfun_parser::on_disconnect(uint32_t id, uint32_t, uint32_t, uint32_t) {
    const std::lock_guard lock(peers_mutex_);
    if (peer_f_.id == id) {
        peer_f_ = {};
        return;
    }
    if (peer_d_.id == id) peer_d_ = {};
}
