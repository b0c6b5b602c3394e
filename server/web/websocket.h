// WebSocket controllers: a controller bound to a path receives new connections, messages and closes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/mutex.h"
#include "web/http.h"

namespace web {

enum class WebSocketMessageType { Text, Binary, Ping, Pong, Close, Unknown };

// One accepted WebSocket connection; every member may be called from any thread.
class WebSocketConnection {
  public:
    virtual ~WebSocketConnection() = default;
    virtual void send(std::string_view message, WebSocketMessageType type = WebSocketMessageType::Text) = 0;
    virtual void shutdown() = 0;    // closes with a close frame
    virtual void forceClose() = 0;  // drops the connection
    virtual bool connected() const = 0;
    virtual const InetAddress& peerAddr() const = 0;

    void setContext(std::shared_ptr<void> context) {
        zt::MutexLock lock(contextMutex_);
        context_ = std::move(context);
    }
    template <typename T>
    std::shared_ptr<T> getContext() const {
        zt::MutexLock lock(contextMutex_);
        return std::static_pointer_cast<T>(context_);
    }
    bool hasContext() const {
        zt::MutexLock lock(contextMutex_);
        return context_ != nullptr;
    }
    void clearContext() { setContext(nullptr); }

  private:
    mutable zt::Mutex contextMutex_;
    std::shared_ptr<void> context_ GUARDED_BY(contextMutex_);
};
using WebSocketConnectionPtr = std::shared_ptr<WebSocketConnection>;

class WebSocketControllerBase {
  public:
    virtual ~WebSocketControllerBase() = default;
    virtual void handleNewConnection(const HttpRequestPtr& req, const WebSocketConnectionPtr& conn) = 0;
    virtual void handleNewMessage(const WebSocketConnectionPtr& conn, std::string&& message,
                                  const WebSocketMessageType& type) = 0;
    virtual void handleConnectionClosed(const WebSocketConnectionPtr& conn) = 0;
};

// The base a controller derives from; `AutoCreation` is kept for the controllers' declarations: the layer
// never creates or binds a controller by itself, binding is app().registerWebSocketController.
template <typename T, bool AutoCreation = true>
class WebSocketController : public WebSocketControllerBase {
  public:
    static constexpr bool isAutoCreation = AutoCreation;
};

}  // namespace web
