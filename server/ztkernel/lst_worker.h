// The connected ztlogin servers: every frame that needs the database goes to one of them.
#pragma once

#include <cstdint>
#include <vector>

#include "common/mutex.h"
#include "ztkernel/client_context.h"
#include "ztkernel/periodic_thread.h"

class Tlst_worker {
  public:
    Tlst_worker();

    void add_worker(const ConnectionPtr& conn);
    // A live listed connection, from a random start; none when no server is connected.
    ConnectionPtr pick_worker();
    // The live connection listed first: the one that presence goes to, so it stays in order.
    ConnectionPtr first_worker();
    void remove_worker(uint32_t conn_id);
    void check_workers();

    static bool is_alive(const ConnectionPtr& conn);

  private:
    zt::Mutex mutex_;
    std::vector<ConnectionPtr> workers_ GUARDED_BY(mutex_);
    PeriodicThread check_thread_;
};
