/*
 * Defines the process-wide pointers, which stay null until init_globals creates each object, and
 * runs start-up: globals, then the identity file and parser settings, then the EPOLL server. Each
 * received run of frames is handled inside an output batch. The message callback opens a batch
 * whose sends go through SendData, dispatch queues output into it, and the run-end callback
 * flushes it. After a stop signal, the queued output gets stop_limit_ms to drain before the
 * process exits.
 */
#include "ztkernel/kernel_main.h"

#include <unistd.h>

#include <chrono>
#include <iostream>

#include "console/console.h"
#include "console/ports.h"
#include "ztkernel/epoll_server.h"
#include "ztkernel/fun_parser.h"
#include "ztkernel/kernel_config.h"
#include "ztkernel/kernel_globals.h"
#include "ztkernel/kernel_timers.h"
#include "ztkernel/lst_cleanup.h"
#include "ztkernel/lst_group.h"
#include "ztkernel/lst_user.h"
#include "ztkernel/lst_worker.h"
#include "ztkernel/output_batch.h"
#include "ztkernel/signals.h"
#include "ztkernel/sta_cache.h"

Tsta_cache* g_sta_cache = nullptr;
Tlst_user* g_lst_user = nullptr;
Tlst_group* g_lst_group = nullptr;
Tlst_worker* g_lst_worker = nullptr;
Tfun_parser* g_fun_parser = nullptr;
Tlst_cleanup* g_lst_cleanup = nullptr;
EPOLLServer* g_epoll_server = nullptr;

bool init_globals(const KernelSettings& settings) {
    console::displayLogo(console::kKernelWording, false);
    g_sta_cache = new Tsta_cache();
    g_lst_user = new Tlst_user();
    g_lst_group = new Tlst_group();
    g_lst_worker = new Tlst_worker();
    g_fun_parser = new Tfun_parser();
    g_lst_cleanup = new Tlst_cleanup();
    // Started after g_lst_user exists; its sweep also skips a round while that pointer is null.
    g_lst_cleanup->start(std::chrono::milliseconds(kernel_timers().idle_sweep_ms));
    return load_server_config(settings);
}

bool load_server_config(const KernelSettings& settings) {
    if (!ensure_server_id()) return false;
    load_server_id();
    // Beside the identity file, whose directory now exists.
    g_fun_parser->open_presence_journal(kPresenceJournalFile);
    g_fun_parser->set_server_key(settings.server_key);
    g_fun_parser->set_mode(settings.runmode);
    return true;
}

int startEPOLLServer(int port, int worker_limit) {
    // 0 means the default kernel port.
    if (port == 0) port = IMSVR_KERNEL_PORT;
    g_epoll_server = new EPOLLServer(port, worker_limit);
    // What the handlers of one run of frames send goes out at the end of the run, one write per
    // connection.
    g_epoll_server->SetMessageCallback([](const ConnectionPtr& conn, const char* data, size_t length) {
        // begin runs for each received run, before dispatch, so every handler's sends land in the
        // current batch.
        output_batch::begin([](const ConnectionPtr& target, const char* bytes, size_t size) {
            return g_epoll_server->SendData(target, bytes, size);
        });
        g_fun_parser->dispatch(data, static_cast<int32_t>(length), conn);
    });
    g_epoll_server->SetRunEndCallback(&output_batch::flush);
    g_epoll_server->SetDisconnectCallback(
        [](uint32_t id, uint32_t uid, uint32_t login_value, uint32_t server_pid) {
            g_fun_parser->on_disconnect(id, uid, login_value, server_pid);
        });
    if (!g_epoll_server->Start()) {
        // Exits non-zero, so that whoever started it sees the failure.
        std::cout << "Failed to Start Zeltra Kernel Server on port \x1b[33m" << port
                  << "\x1b[0m: " << g_epoll_server->StartError() << std::endl;
        return 1;
    }
    std::cout << "\x1b[32mZeltra Kernel Server\x1b[0m Started on port \x1b[33m" << port << "\x1b[0m"
              << std::endl;
    wait_for_stop_signal();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kernel_timers().stop_limit_ms);
    if (!g_epoll_server->Drain(deadline))
        std::cerr << "Stop: output still queued at the limit is dropped" << std::endl;
    // The other threads still run; the process ends here rather than in destructors they may race.
    std::cout << std::flush;
    std::cerr << std::flush;
    ::_exit(0);
}
