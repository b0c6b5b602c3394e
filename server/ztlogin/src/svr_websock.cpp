/*
 * Keeps the latest connection of each user id in userConnections under connectionsMutex, and tags
 * each connection with its user id as context. On close, that tag leads back to the entry. Text
 * messages are echoed with a confirmation prefix.
 */
#include "ztlogin/src/svr_websock.h"

#include <memory>

namespace websocket {

zt::Mutex connectionsMutex;
std::unordered_map<std::string, web::WebSocketConnectionPtr> userConnections;

void svr_websock::handleNewConnection(const web::HttpRequestPtr& req,
                                      const web::WebSocketConnectionPtr& conn) {
    const std::string& user_id = req->getParameter("user_id");
    // A connection without a user_id is neither entered nor tagged, so closing it touches nothing.
    if (user_id.empty()) return;
    const zt::MutexLock lock(connectionsMutex);
    // An earlier connection of the same user is only dropped from the map here, not closed.
    userConnections[user_id] = conn;
    // The id travels with the connection, so the close handler can find the entry without
    // searching the map.
    conn->setContext(std::make_shared<std::string>(user_id));
}

void svr_websock::handleNewMessage(const web::WebSocketConnectionPtr& conn, std::string&& message,
                                   const web::WebSocketMessageType& type) {
    if (type != web::WebSocketMessageType::Text) return;
    conn->send("服务器已收到: " + message, web::WebSocketMessageType::Text);
}

void svr_websock::handleConnectionClosed(const web::WebSocketConnectionPtr& conn) {
    const auto user_id = conn->getContext<std::string>();
    if (!user_id) return;
    const zt::MutexLock lock(connectionsMutex);
    // A connection that a newer one of the same user replaced leaves the newer entry in place.
    const auto it = userConnections.find(*user_id);
    if (it != userConnections.end() && it->second == conn) userConnections.erase(it);
}

}  // namespace websocket
