// WebSocket echo controller: keeps one connection per user id and confirms every text message. No
// path of ztlogin is bound to it; real-time delivery goes through the kernel.
#pragma once

#include <string>
#include <unordered_map>

#include "common/mutex.h"
#include "web/websocket.h"

namespace websocket {

extern zt::Mutex connectionsMutex;
// The connection entered for each user id.
extern std::unordered_map<std::string, web::WebSocketConnectionPtr> userConnections
    GUARDED_BY(connectionsMutex);

class svr_websock : public web::WebSocketController<svr_websock, false> {
  public:
    // A connection that names a `user_id` is entered under it, replacing an earlier one.
    void handleNewConnection(const web::HttpRequestPtr& req,
                             const web::WebSocketConnectionPtr& conn) override;
    // A text message is answered with the confirmation and the text; other kinds get no answer.
    void handleNewMessage(const web::WebSocketConnectionPtr& conn, std::string&& message,
                          const web::WebSocketMessageType& type) override;
    void handleConnectionClosed(const web::WebSocketConnectionPtr& conn) override;
};

}  // namespace websocket
