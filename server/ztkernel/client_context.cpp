/*
 * Each connection takes its id from the shared pool and returns it when destroyed.
 */
#include "ztkernel/client_context.h"

#include <unistd.h>

#include "ztkernel/steady_time.h"

ClientContext::ClientContext(std::shared_ptr<ConnectionIds> ids, int socket_fd, std::string ip, int port)
    : id(ids->acquire()),
      fd(socket_fd),
      peer_ip(std::move(ip)),
      peer_port(port),
      last_active(steady_now_ms()),
      created_at_ms(steady_now_ms()),
      ids_(std::move(ids)) {}

ClientContext::~ClientContext() {
    // fd is -1 when another close already shut the socket.
    if (fd != -1) ::close(fd);
    ids_->release(id);
}
