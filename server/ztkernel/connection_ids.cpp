/*
 * Ids come from a counter that skips 0 and any id still held.
 */
#include "ztkernel/connection_ids.h"

uint32_t ConnectionIds::acquire() {
    const zt::MutexLock lock(mutex_);
    for (;;) {
        // Unsigned, so the counter wraps past the top.
        const uint32_t id = next_++;
        if (id != 0 && in_use_.insert(id).second) return id;
    }
}

void ConnectionIds::release(uint32_t id) {
    const zt::MutexLock lock(mutex_);
    in_use_.erase(id);
}
