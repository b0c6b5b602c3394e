/*
 * Ttcp_client is this server's link to the kernel. It owns one Ttcp_socket and routes the socket's
 * events to its own members, and on every connect it queues a server log-in ahead of all other
 * frames. The routes call the frame builders; each fills one protocol record, packs it and queues
 * its bytes on the socket. Incoming frames and drain events go to handlers that can be replaced at
 * any time; mutex_ guards these handlers and the stored key. Two free readers take the kernel's
 * address and the link's limits from the ini file.
 */
#include "ztlogin/src/tcp_client.h"

#include <unistd.h>

#include <iostream>
#include <span>
#include <thread>

#include "config/shared_settings.h"
#include "console/ports.h"
#include "protocol/ptl_command.h"
#include "protocol/ptl_frame.h"
#include "protocol/ptl_imp_data_bridge.h"
#include "protocol/ptl_imp_data_server.h"
#include "protocol/ptl_imp_friend_init.h"
#include "protocol/ptl_imp_friend_update.h"
#include "protocol/ptl_imp_login_fast.h"
#include "protocol/ptl_imp_market_request.h"
#include "protocol/ptl_imp_market_response.h"
#include "protocol/ptl_imp_sync_user.h"
#include "protocol/ptl_utf8.h"
#include "web/log.h"
#include "ztlogin/server_key.h"
#include "ztlogin/src/ini_file.h"
#include "ztlogin/src/mysql_login.h"

Ttcp_client* g_tcp_client = nullptr;

// Converts UTF-8 text to the wide text that the user and department notices carry.
std::wstring utf8_to_wstring(const std::string& text) {
    return utf8_to_unicode(text);
}

// The process id serves as the uid of this server's kernel log-in.
uint32_t getCurrentProcessId() {
    return static_cast<uint32_t>(::getpid());
}

namespace {

// Finishes a record writer and queues its frame.
void sendPacked(Ttcp_socket& socket, Tptl_put& frame) {
    frame.Done();
    // The length is read after Done and held in 16 bits, so a frame is sent as at most 65535
    // bytes.
    const uint16_t length = frame.GetPosition();
    socket.sendData(frame.GetBuffer(), length);
}

}  // namespace

Ttcp_client::Ttcp_client(Ttcp_socket_options options) : socket_(std::make_unique<Ttcp_socket>(options)) {
    // Every callback is set before start, so events from the first connection attempt already
    // reach this object. The callbacks capture this.
    socket_->setConnectedCallback([this] { onSocketConnected(); });
    socket_->setDisconnectedCallback([this] { onSocketDisconnected(); });
    socket_->setErrorCallback([this](const std::string& text) { onSocketError(text); });
    socket_->setDataReceivedCallback([this](const std::vector<uint8_t>& frame) { onSocketData(frame); });
    socket_->setFramesDrainedCallback([this] { onSocketDrained(); });
    socket_->setNetworkBrokenCallback([this] { onNetworkBroken(); });
    socket_->start();
    socket_->setHasHeartbeatBack(true);
}

Ttcp_client::~Ttcp_client() {
    disconnect();
    // The socket, whose callbacks hold this, is destroyed here while the client is still whole,
    // not left to member destruction order.
    socket_.reset();
}

bool Ttcp_client::connect(const std::string& host, uint16_t port) {
    // connectToServer only starts the attempt. The loop polls ten times at 100 ms, so a caller
    // waits about one second, and then the last check decides.
    socket_->connectToServer(host, port);
    for (int i = 0; i < 10; ++i) {
        if (socket_->isConnected()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return socket_->isConnected();
}

void Ttcp_client::disconnect() {
    socket_->disconnect();
    logged_in = false;
}

bool Ttcp_client::isConnected() const {
    // logged_in turns true when the log-in frame is queued on connect, not on any answer from the
    // kernel.
    return logged_in && socket_->isConnected();
}

void Ttcp_client::setServerKey(std::string key) {
    const zt::MutexLock lock(mutex_);
    server_key_ = std::move(key);
}

std::string Ttcp_client::currentKey() const {
    {
        const zt::MutexLock lock(mutex_);
        // A key given by setServerKey wins. While none is set, serverKey() supplies it, and it is
        // called after the lock is released.
        if (!server_key_.empty()) return server_key_;
    }
    return serverKey();
}

void Ttcp_client::setFrameHandler(FrameHandler handler) {
    // An empty handler is stored as null. The shared pointer lets a call in progress keep its copy
    // alive while another thread replaces the handler.
    auto shared = handler ? std::make_shared<const FrameHandler>(std::move(handler)) : nullptr;
    const zt::MutexLock lock(mutex_);
    frame_handler_ = std::move(shared);
}

void Ttcp_client::onSocketData(const std::vector<uint8_t>& frame) {
    if (frame.size() <= 9) return;
    std::shared_ptr<const FrameHandler> handler;
    {
        const zt::MutexLock lock(mutex_);
        // The handler is copied under the lock and called outside it, so it may send frames or
        // replace itself without deadlocking on mutex_.
        handler = frame_handler_;
    }
    if (handler) (*handler)(*this, frame);
}

void Ttcp_client::setDrainedHandler(DrainedHandler handler) {
    auto shared = handler ? std::make_shared<const DrainedHandler>(std::move(handler)) : nullptr;
    const zt::MutexLock lock(mutex_);
    drained_handler_ = std::move(shared);
}

void Ttcp_client::onSocketDrained() {
    std::shared_ptr<const DrainedHandler> handler;
    {
        const zt::MutexLock lock(mutex_);
        // The same copy-then-call pattern as onSocketData.
        handler = drained_handler_;
    }
    if (handler) (*handler)(*this);
}

void Ttcp_client::sendFrame(const void* bytes, int length) {
    // The bytes are queued as given; no frame header or packing is added.
    socket_->sendData(bytes, length);
}

void Ttcp_client::onSocketConnected() {
    // Set before the log-in is queued, so isConnected turns true from this point.
    logged_in = true;
    loginToKernel();
}

void Ttcp_client::onSocketDisconnected() {
    logged_in = false;
    // A plain disconnect and a broken network take the same path: logged out, presence retries
    // dropped.
    forgetPresenceRows();
}

void Ttcp_client::onNetworkBroken() {
    logged_in = false;
    forgetPresenceRows();
}

void Ttcp_client::forgetPresenceRows() {
    // Kept rows would land after those another presence worker writes once the kernel moves on.
    if (g_mysql_login != nullptr) g_mysql_login->forgetPresenceRetries();
}

// Errors change no state here; the disconnect and broken-network callbacks handle that.
void Ttcp_client::onSocketError(const std::string&) {}

void Ttcp_client::loginToKernel() {
    Tptl_imp_login_fast_pack login(ptl_cmd::login_fast, 1024);
    login.kind = Tptl_imp_login_fast::kind_server;
    login.uid = getCurrentProcessId();
    // The log-in names this process as a server by its process id and carries the key from
    // currentKey.
    ptl_set_text(login.key, currentKey());
    login.pack();
    login.Done();
    const uint16_t length = login.GetPosition();
    // Ahead of anything queued earlier: the kernel ignores server frames before the log-in.
    socket_->sendDataFirst(login.GetBuffer(), length);
}

void Ttcp_client::transferData(uint32_t client_mid, uint32_t socket_id, uint32_t group_gid,
                               uint32_t send_time, uint32_t send_uid, uint32_t recv_uid, uint64_t ref_mid,
                               uint64_t server_mid, uint32_t send_post, uint32_t recv_post,
                               uint8_t data_action, const std::string& pushtext, const std::string& content) {
    Tptl_imp_data_server_pack data(ptl_cmd::data_server, 16384);
    data.client_mid = client_mid;
    data.socket_id = socket_id;
    data.group_gid = group_gid;
    data.send_time = send_time;
    data.send_uid = send_uid;
    data.recv_uid = recv_uid;
    data.ref_mid = ref_mid;
    data.server_mid = server_mid;
    data.send_post = send_post;
    data.recv_post = recv_post;
    data.data_action = data_action;
    ptl_set_text(data.pushtext, pushtext);
    ptl_set_text(data.content, content);
    data.pack();
    sendPacked(*socket_, data);
}

std::shared_ptr<Tptl_imp_message_action_pack> Ttcp_client::messageAction(
    uint32_t user_uid, uint32_t group_gid, uint64_t server_mid, uint32_t send_uid, uint32_t recv_uid,
    uint32_t send_post, uint32_t recv_post, uint32_t sync_status, bool other_side,
    const std::string& content) {
    // Builds and finishes a message action frame without sending it; the caller receives the
    // shared packed record and sends its bytes.
    auto action = std::make_shared<Tptl_imp_message_action_pack>(ptl_cmd::message_action, 8192);
    action->user_uid = user_uid;
    action->group_gid = group_gid;
    action->server_mid = server_mid;
    action->send_uid = send_uid;
    action->recv_uid = recv_uid;
    action->send_post = send_post;
    action->recv_post = recv_post;
    action->sync_status = sync_status;
    action->other_side = other_side;
    ptl_set_text(action->content, content);
    action->pack();
    action->Done();
    action->GetBuffer();
    return action;
}

void Ttcp_client::dataBridge(uint32_t socket_id, uint32_t group_gid, uint32_t send_uid, uint32_t recv_uid,
                             const void* bytes, int length) {
    // Room for the largest enclosed frame the kernel takes plus the bridge's own fields: in an
    // 8192-byte buffer a full-size message action would be left out and never reach anyone.
    Tptl_imp_data_bridge_pack bridge(ptl_cmd::data_bridge, ptl_max_enclosed + 64);
    bridge.socket_id = socket_id;
    bridge.group_gid = group_gid;
    bridge.send_uid = send_uid;
    bridge.recv_uid = recv_uid;
    // A null pointer or a length of 0 or less encloses an empty frame.
    const std::size_t n = (bytes != nullptr && length > 0) ? static_cast<std::size_t>(length) : 0;
    // When the enclosed frame does not fit, the error is logged with its size and nothing is sent.
    if (!bridge.pack_frame(std::span<const uint8_t>(static_cast<const uint8_t*>(bytes), n))) {
        web::logError("kernel link: a frame of " + std::to_string(n) + " bytes does not fit a data bridge");
        return;
    }
    const uint16_t frame_length = bridge.GetPosition();
    socket_->sendData(bridge.GetBuffer(), frame_length);
}

void Ttcp_client::newUserNotify(uint8_t operate, uint32_t uid, uint32_t did, const std::string& name,
                                const std::string& show, uint16_t order) {
    Tptl_imp_sync_user_pack notice(ptl_cmd::sync_user, 1024);
    notice.uid = uid;
    notice.mode = operate;
    // The name and display text are converted from UTF-8 to wide text for the record.
    notice.pack_user_notice(order, did, utf8_to_wstring(name), utf8_to_wstring(show));
    const uint16_t length = notice.GetPosition();
    socket_->sendData(notice.GetBuffer(), length);
}

void Ttcp_client::newDeptNotify(uint8_t operate, uint32_t did, uint32_t pid, const std::string& name,
                                uint16_t order) {
    Tptl_imp_sync_user_pack notice(ptl_cmd::dept_notify, 1024);
    // A department notice uses the sync-user record under its own command, with uid 0 since no
    // user is involved.
    notice.uid = 0;
    notice.mode = operate;
    notice.pack_dept_notice(did, pid, utf8_to_wstring(name), order);
    const uint16_t length = notice.GetPosition();
    socket_->sendData(notice.GetBuffer(), length);
}

void Ttcp_client::updateFriendList(uint32_t uid, bool add, bool notice, const std::string& text,
                                   const std::vector<uint32_t>& uids) {
    Tptl_imp_friend_update_pack update(ptl_cmd::friend_update, 8192);
    update.uid = uid;
    update.add = add;
    update.notice = notice;
    ptl_set_text(update.text, text);
    // A list longer than the frame holds is cut to what fits, so the frame stays whole.
    update.pack_uids(uids);
    const uint16_t length = update.GetPosition();
    socket_->sendData(update.GetBuffer(), length);
}

void Ttcp_client::initFriendList(uint32_t uid, uint32_t login_value, const std::vector<uint32_t>& uids,
                                 bool publish, uint8_t state) {
    Tptl_imp_friend_init_pack init(ptl_cmd::friend_init, 8192);
    init.uid = uid;
    init.login_value = login_value;
    init.publish = publish;
    init.state = state;
    // The whole uid list goes in together with the login value, publish flag and state.
    init.pack_uids(uids);
    const uint16_t length = init.GetPosition();
    socket_->sendData(init.GetBuffer(), length);
}

void Ttcp_client::transferMarketRequest(uint32_t event_id, uint32_t answer_uid, uint32_t uid,
                                        const std::string& request_name, const std::string& request_message) {
    Tptl_imp_market_request_pack request(ptl_cmd::market_request, 1024);
    request.event_id = event_id;
    request.answer_uid = answer_uid;
    request.uid = uid;
    ptl_set_text(request.request_name, request_name);
    ptl_set_text(request.request_message, request_message);
    request.pack();
    // The record is finished and queued through sendPacked, like the market response.
    sendPacked(*socket_, request);
}

void Ttcp_client::transferMarketResponse(uint32_t ruid, uint32_t auid, uint8_t astate,
                                         const std::string& aname, bool allow) {
    Tptl_imp_market_response_pack response(ptl_cmd::market_response, 1024);
    response.ruid = ruid;
    response.auid = auid;
    response.astate = astate;
    response.allow = allow;
    ptl_set_text(response.aname, aname);
    response.pack();
    sendPacked(*socket_, response);
}

Tkernel_address readKernelAddress(const std::string& ini_path) {
    // The kernel reads the same file through the same reader, so both take the same port.
    const zt::IniReading reading = zt::readSharedIni(ini_path);
    zt::ConfigNotes notes;
    // Problems found while reading are gathered in notes and printed as warnings. The address is
    // still returned from the setting that kernelAddressOf yields.
    const zt::KernelAddressSetting setting = zt::kernelAddressOf(reading.document, ini_path, notes);
    for (const std::string& note : notes) std::cerr << "Warning: " << note << std::endl;
    Tkernel_address address;
    address.host = setting.addr;
    address.port = setting.port;
    return address;
}

Ttcp_socket_options readKernelLinkOptions(const std::string& ini_path) {
    Ttcp_socket_options options;
    const auto ini = readQualifiedIni(ini_path, "ztlogin");
    // A missing or unreadable file leaves the socket's default limits.
    if (!ini) return options;
    // The age is in seconds and may be fractional: 2.5 becomes 2500 ms. The cast truncates, so
    // 0.0004 becomes 0 ms. A value of 0 or less keeps the default.
    const double age = ini->GetReal("ztlogin", "kernel_outage_max_age", 0);
    if (age > 0) {
        options.outage_max_age =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(age));
    }
    const long bytes = ini->GetInteger("ztlogin", "kernel_outage_max_bytes", 0);
    // A missing key or a value of 0 or less keeps the default byte limit.
    if (bytes > 0) options.outage_max_bytes = static_cast<std::size_t>(bytes);
    return options;
}
