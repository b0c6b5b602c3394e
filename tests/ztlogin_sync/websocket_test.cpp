// The WebSocket echo controller through a binding of the test's own (ztlogin binds it to no path),
// over a real loopback socket.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "app_thread.h"
#include "wait.h"
#include "ws_client.h"
#include "ztlogin/src/svr_websock.h"

using namespace std::chrono_literals;

namespace {

const std::string kConfirm = "服务器已收到: ";

std::uint16_t port() {
    static const zt::test::AppThread server([](web::App& app) {
        app.registerWebSocketController("/ws", std::make_shared<websocket::svr_websock>());
    });
    return server.port();
}

// The connection entered for the user id, or none.
web::WebSocketConnectionPtr entryOf(const std::string& user_id) {
    const std::lock_guard lock(websocket::connectionsMutex);
    const auto it = websocket::userConnections.find(user_id);
    return it == websocket::userConnections.end() ? nullptr : it->second;
}

bool hasEntry(const std::string& user_id) {
    return entryOf(user_id) != nullptr;
}

template <typename Pred>
bool eventually(Pred pred) {
    return zt::test::waitUntil(pred, 5.0);
}

TEST(EchoController, AnswersTextWithTheConfirmationAndIgnoresOtherKinds) {
    zt::test::WsClient c(port());
    ASSERT_FALSE(c.connect("/ws?user_id=echo1"));
    ASSERT_FALSE(c.write("hi"));
    bool text = false;
    EXPECT_EQ(c.read(&text), kConfirm + "hi");
    EXPECT_TRUE(text);

    ASSERT_FALSE(c.write(std::string("\x01\x02", 2), true));
    ASSERT_FALSE(c.write("after binary"));
    // The binary message got no answer: the next one is the confirmation of the text after it.
    EXPECT_EQ(c.read(), kConfirm + "after binary");
    EXPECT_FALSE(c.close());
}

TEST(EchoController, ConnectionsWithoutUserIdEchoButAreNotEntered) {
    std::size_t before = 0;
    {
        const std::lock_guard lock(websocket::connectionsMutex);
        before = websocket::userConnections.size();
    }
    zt::test::WsClient c(port());
    ASSERT_FALSE(c.connect("/ws"));
    ASSERT_FALSE(c.write("anonymous"));
    EXPECT_EQ(c.read(), kConfirm + "anonymous");
    const std::lock_guard lock(websocket::connectionsMutex);
    EXPECT_EQ(websocket::userConnections.size(), before);
    EXPECT_EQ(websocket::userConnections.count(""), 0u);
}

TEST(EchoController, ANewerConnectionOfTheUserReplacesTheEntryAndOutlivesTheOlder) {
    zt::test::WsClient first(port());
    ASSERT_FALSE(first.connect("/ws?user_id=echo2"));
    ASSERT_TRUE(eventually([] { return hasEntry("echo2"); }));
    const auto firstEntry = entryOf("echo2");

    zt::test::WsClient second(port());
    ASSERT_FALSE(second.connect("/ws?user_id=echo2"));
    ASSERT_TRUE(eventually([&] { return entryOf("echo2") != firstEntry; }));
    const auto secondEntry = entryOf("echo2");

    // The older connection's close leaves the newer one entered.
    EXPECT_FALSE(first.close());
    ASSERT_TRUE(eventually([&] { return !firstEntry->connected(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(entryOf("echo2"), secondEntry);

    ASSERT_FALSE(second.write("still here"));
    EXPECT_EQ(second.read(), kConfirm + "still here");
    EXPECT_FALSE(second.close());
    EXPECT_TRUE(eventually([] { return !hasEntry("echo2"); }));
}

}  // namespace
