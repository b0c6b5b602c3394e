// Intervals and limits of the kernel's timers, with the environment overrides that tests use to
// shorten them (a test must never wait minutes for a sweep).
#pragma once

#include <cstddef>
#include <cstdint>

struct KernelTimers {
    // ZTKERNEL_PENDING_LIMIT_MS: a connection without a valid frame for this long is closed.
    int64_t pending_limit_ms = 5000;
    // ZTKERNEL_PENDING_SWEEP_MS: how often the pending connections are looked at.
    int64_t pending_sweep_ms = 10000;
    // ZTKERNEL_WORKER_CHECK_MS: how often the ztlogin connections are tested.
    int64_t worker_check_ms = 10000;
    // ZTKERNEL_IDLE_SWEEP_MS: how often idle users are taken off the online list.
    int64_t idle_sweep_ms = 180000;
    // ZTKERNEL_IDLE_LIMIT_MS: idle time from which a user connection is taken off.
    int64_t idle_limit_ms = 72000;
    // ZTKERNEL_ACTIVE_WINDOW_MS: a user connection is active while its last activity is younger.
    int64_t active_window_ms = 60000;
    // ZTKERNEL_PRESENCE_BATCH_MS: office-mode presence batch interval.
    int64_t presence_batch_ms = 4000;
    // ZTKERNEL_MAX_OUTPUT_BYTES: output a connection may have waiting, queued or still unsent in its
    // socket. A user connection past it is closed; a ztlogin server's is never closed for it, the
    // connections whose frames feed it are no longer read until it drains instead.
    size_t max_output_bytes = 4u << 20;
    // ZTKERNEL_MAX_INPUT_BYTES: frames one connection may have waiting for processing (each counted
    // with a fixed cost on top of its length); past it the connection is not read until half of
    // them were handled, so its own TCP window slows the sender.
    size_t max_input_bytes = 1u << 20;
    // ZTKERNEL_STOP_LIMIT_MS: how long a stop signal gives the output already queued to go out.
    int64_t stop_limit_ms = 5000;
    // ZTKERNEL_FIRST_CONN_ID: the first connection id handed out (lets a test reach the wrap).
    uint32_t first_conn_id = 1;
};

// Read once at start; the defaults hold where no override is set.
const KernelTimers& kernel_timers();
