// Hands an upgraded TCP socket to a WebSocket session.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "web/http.h"
#include "web/websocket.h"

namespace web::detail {

void startWebSocketSession(boost::asio::ip::tcp::socket socket, const HttpRequestPtr& req,
                           std::shared_ptr<WebSocketControllerBase> controller);

}  // namespace web::detail
