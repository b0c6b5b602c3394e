// The reference for the relay figures: a plain epoll forwarder that knows log-ins, heartbeats and
// messages, and passes a message's bytes unchanged to the recipient's connection. No pool, no
// re-encoding, no presence: what a relay costs at the least on this machine.
#pragma once

namespace kb {

// Serves the listening socket with the given number of epoll threads until the process is killed.
[[noreturn]] void run_forwarder(int listen_fd, int threads);

}  // namespace kb
