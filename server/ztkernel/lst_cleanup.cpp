/*
 * Starts a periodic task, at most once, that expires connections idle past idle_limit_ms. A round
 * that throws is skipped and the next one runs.
 */
#include "ztkernel/lst_cleanup.h"

#include "ztkernel/kernel_globals.h"
#include "ztkernel/kernel_timers.h"
#include "ztkernel/lst_user.h"

void Tlst_cleanup::start(std::chrono::milliseconds interval) {
    if (running_.exchange(true)) return;
    thread_.start(interval, false, [] {
        if (g_lst_user == nullptr) return;
        try {
            g_lst_user->expire(kernel_timers().idle_limit_ms);
        } catch (...) {
            // The sweep goes on whatever one round met.
        }
    });
}
