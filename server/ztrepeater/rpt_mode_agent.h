// The repeater's listener: accepts desktop servers and viewers, and gives each new connection a thread
// of its own that identifies it, then waits for its partner or relays it.
#pragma once

#include <cstdint>
#include <string>

#include "common/mutex.h"
#include "common/sys_thread.h"
#include "ztrepeater/rpt_parent.h"

class Trpt_mode_agent : public Trpt_parent, public Tsys_thread {
  public:
    explicit Trpt_mode_agent(Trpt_node_list& list) : Trpt_parent(list) {}

    void Start_agent_listenerThread(int port);
    void Stop_agent_listenerThread();
    // A connected, non-blocking TCP socket to host:port, or -1; the connect is bounded in time.
    static int open_connection(const std::string& host, uint16_t port);

    // Identifies one accepted connection and serves it to its end; runs on a thread of its own.
    void handle_connection(int sock, const std::string& ip);

  protected:
    void virtual_thread_proc() override;

  private:
    void serve_server(int sock, const std::string& ip, const char* block);
    void serve_viewer(int sock, const std::string& ip);
    // Registers an identified peer and waits or relays as the list decides; role names it in the log.
    void register_and_serve(const tag_vnc_node& tmpl, const char* role);
    void pause_while_active(unsigned milliseconds) const;

    zt::Mutex listen_mutex_;  // guards listen_sock_ between the listener and its stop
    int listen_sock_ GUARDED_BY(listen_mutex_) = 0;
    int port_ = 0;
    int configured_port_ = 0;
};

// Thread entries of a waiting and a relay thread (detached).
void agent_do_repeater_wait(const rpt_node_ptr& node);
void agent_do_repeater(const rpt_node_ptr& node);
