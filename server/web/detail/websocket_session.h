// Hands an upgraded TCP socket to a WebSocket session.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "web/http.h"
#include "web/websocket.h"

namespace web::detail {

// `idleTimeoutSeconds` (0: never) drops a session that owes its client more than the bound and
// has taken none of it for that long, as an HTTP connection is dropped.
void startWebSocketSession(boost::asio::ip::tcp::socket socket, const HttpRequestPtr& req,
                           std::shared_ptr<WebSocketControllerBase> controller, double idleTimeoutSeconds);

}  // namespace web::detail
