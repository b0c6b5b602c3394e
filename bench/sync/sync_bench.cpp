// Server-side broadcast and history sync under load, on a temporary installation with the real
// ztkernel and ztlogin:
//  - messages per second that one sdk/broadcast stores and frames for a department of N users, on a
//    cold post-number cache and again warm, against the raw rate of the same INSERT statement sent one
//    after the other over one database connection in the same run;
//  - sync/user replies per second for a user with 500 messages, against the raw rate of the same
//    SELECT over one connection.
// Needs the private database settings in the environment (scripts/bench-sync). --smoke runs a few
// hundred messages and asserts no speed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "http_client.h"
#include "installation.h"
#include "kernel_user.h"
#include "test_env.h"
#include "web/orm/db_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using zt::test::HttpAnswer;
using zt::test::HttpConnection;
using zt::test::Installation;

// Elapsed steady-clock seconds since `start`; every rate below is a count divided by this value.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Full-run defaults; --smoke lowers them, then SYNC_BENCH_USERS may override `users` in either
// mode. `framedUsers` must be nonzero and at most `users`, because main divides `users` by it to
// space the connected recipients.
struct Settings {
    std::uint32_t users = 10000;
    int syncRequests = 100;
    int syncConnections = 4;
    int syncMessages = 500;
    int framedUsers = 20;  // recipients connected to the kernel, each of which must get its frame
};

// Column order: send_uid, recv_uid, send_post, recv_post, content, send_time as Unix seconds,
// ref_mid; used both for the raw insert rate and to seed the sync history.
const char* kInsert =
    "INSERT INTO zelt_msg_data_user (send_uid, recv_uid, send_post, recv_post, content, send_time, ref_mid) "
    "VALUES (?, ?, ?, ?, ?, FROM_UNIXTIME(?), ?)";

// The store's own statement for one user's window (the sync route's first read).
const char* kSelect =
    "SELECT mid,       send_uid,        recv_uid,        send_post,        recv_post,        content,        "
    "UNIX_TIMESTAMP(send_time) as send_time,        ref_mid FROM zelt_msg_data_user WHERE (    (send_uid = ? "
    "AND send_post > ? AND send_post <= ?)    OR     (recv_uid = ? AND recv_post > ? AND recv_post <= "
    "?))ORDER "
    "BY     CASE         WHEN send_uid = ? THEN send_post        ELSE recv_post    END DESC;";

// One connection of the benchmark's own, for the reference rates.
web::orm::DbClientPtr referenceClient() {
    // Null when the environment has no database settings; main reports that and exits with 1.
    const auto s = zt::test::dbSettings();
    if (!s) return nullptr;
    web::orm::DbConfig config;
    config.host = s->host;
    config.port = s->port;
    config.user = s->user;
    config.passwd = s->password;
    config.dbname = "zeltra_office";
    // A single connection, so the reference statements run strictly one after the other, matching
    // the baseline the broadcast is compared against.
    config.connectionNumber = 1;
    return web::orm::DbClient::newMysqlClient(config);
}

// Each row goes from uid 1 to recipient `firstUid + i` with send_post `i + 1`. Because content is
// "raw insert" and the sender is 1, these rows never match the broadcast's per-sender count. A
// `count` of 0 gives a rate of 0.
double rawInsertRate(const web::orm::DbClientPtr& db, std::uint32_t count, std::uint32_t firstUid) {
    const auto start = Clock::now();
    for (std::uint32_t i = 0; i < count; ++i)
        db->execSqlSync(kInsert, std::uint32_t{1}, firstUid + i, i + 1, std::uint32_t{1},
                        std::string("raw insert"), std::uint32_t{1700000000}, std::uint64_t{0});
    return count / secondsSince(start);
}

// `seconds` covers only the HTTP call. `ok` needs a 200 answer, no "failed" in the body, and
// exactly `users` stored rows. `framed` is whether every connected user read a frame carrying the
// text.
struct BroadcastRun {
    double seconds = 0;
    bool ok = false;
    bool framed = false;
};

BroadcastRun broadcastOnce(Installation& in, std::uint32_t did, std::uint32_t sender, std::uint32_t users,
                           const std::vector<std::unique_ptr<zt::test::KernelUser>>& connected,
                           const std::string& text) {
    BroadcastRun run;
    // The text goes into the query string unencoded.
    const std::string target = "/api/v12/sdk/broadcast?dept=" + std::to_string(did) +
                               "&send=" + std::to_string(sender) + "&msg=" + text;
    const auto start = Clock::now();
    const auto answer = zt::test::httpRequest(in.httpPort(), "GET", target);
    // Taken before the row count and the frame reads, so neither adds to the measured time.
    run.seconds = secondsSince(start);
    // Both rounds share one sender, so filtering on content keeps the cold and warm rows apart.
    const auto stored = in.db()->execSqlSync(
        "SELECT COUNT(*) FROM zelt_msg_data_user WHERE send_uid = ? AND content = ?", sender, text);
    run.ok = answer && answer->status == 200 && answer->body.find("failed") == std::string::npos &&
             stored[0][0].as<std::uint32_t>() == users;
    run.framed = true;
    // One frame is read per connected user, each with up to 30 s to arrive, so this round's frames
    // are consumed before the next round starts.
    for (const auto& user : connected) {
        const auto f = user->readCommand(zt::test::cmd::data, std::chrono::seconds(30));
        if (!f || zt::test::readDelivered(*f).content != text) run.framed = false;
    }
    return run;
}

// Replies per second of `requests` sync/user requests over `connections` keep-alive connections.
double syncRate(Installation& in, std::uint32_t uid, int messages, int requests, int connections,
                std::atomic<int>& failures) {
    // Asks for the window from post 0 to `messages`, the same range that rawSelectRate binds.
    const std::string body = "{\"action\":1,\"flag_id\":" + std::to_string(uid) +
                             ",\"local_postmid\":0,\"server_postmid\":" + std::to_string(messages) +
                             ",\"local_hid\":0}";
    std::atomic<int> next{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c) {
        // Each thread opens its own keep-alive connection. fetch_add hands out numbers
        // 0..requests-1 across all threads, so exactly `requests` requests are sent in total.
        threads.emplace_back([&] {
            HttpConnection connection(in.httpPort());
            while (next.fetch_add(1) < requests) {
                const auto answer =
                    connection.request("POST", "/api/v12/sync/user", body, "application/json");
                // A missing x-o-size header also counts as a failure; the counter is shared by
                // both syncRate calls.
                if (!answer || answer->status != 200 || answer->header("x-o-size").empty()) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    // The timing includes thread start and connection setup.
    return requests / secondsSince(start);
}

double rawSelectRate(const web::orm::DbClientPtr& db, std::uint32_t uid, int messages, int requests) {
    const auto start = Clock::now();
    for (int i = 0; i < requests; ++i)
        db->execSqlSync(kSelect, uid, 0u, static_cast<std::uint64_t>(messages), uid, 0u,
                        static_cast<std::uint64_t>(messages), uid);
    return requests / secondsSince(start);
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    // Only the first argument is looked at.
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    if (smoke) {
        s.users = 300;
        s.syncRequests = 6;
        s.syncConnections = 2;
        s.framedUsers = 5;
    }
    s.users = static_cast<std::uint32_t>(zt::bench::envInt("SYNC_BENCH_USERS", static_cast<int>(s.users)));

    Installation in(0, 8);
    if (!in.ready()) {
        std::fprintf(stderr, "installation not ready: %s\n%s\n", in.problem().c_str(), in.logs().c_str());
        return 1;
    }
    // The broadcast needs ztlogin's link to the kernel for its frames, so it waits for that link
    // first.
    if (!in.waitLinkUp(30)) {
        std::fprintf(stderr, "ztlogin's kernel link did not come up\n%s\n", in.logs().c_str());
        return 1;
    }
    const auto reference = referenceClient();
    if (!reference) {
        std::fprintf(stderr, "no private database settings\n");
        return 1;
    }

    // A department of N users, some of them connected to the kernel.
    const std::uint32_t did = Installation::freshUid();
    const std::uint32_t sender = Installation::freshUid();
    // Picks a block of 100,000 uids from the department id's last three digits: a did of 1234567
    // gives 567, so firstUid is 1,556,700,000. The department and the raw-insert recipients take 2
    // × users uids, which stay inside the block for up to 50,000 users.
    const std::uint32_t firstUid = 1'500'000'000u + static_cast<std::uint32_t>(did % 1000) * 100'000u;
    std::string rows;
    for (std::uint32_t i = 0; i < s.users; ++i) {
        rows += (rows.empty() ? "(" : ",(") + std::to_string(firstUid + i) + "," + std::to_string(did) + ")";
        // Rows are sent as a multi-row INSERT, flushed whenever the text passes 60,000 characters
        // and at the last user.
        if (rows.size() > 60000 || i + 1 == s.users) {
            in.db()->execSqlSync("INSERT INTO zelt_deptuser (uid, did) VALUES " + rows);
            rows.clear();
        }
    }
    std::vector<std::unique_ptr<zt::test::KernelUser>> connected;
    for (int i = 0; i < s.framedUsers; ++i) {
        // Spreads the connected users evenly over the department: 10000 / 20 gives a stride of
        // 500, and the smoke run's 300 / 5 gives 60.
        const std::uint32_t uid = firstUid + static_cast<std::uint32_t>(i) * (s.users / s.framedUsers);
        connected.push_back(std::make_unique<zt::test::KernelUser>(in.kernelPort(), uid));
    }

    // Recipients start just past the department's uids, so the raw rows never land on department
    // members.
    const double raw = rawInsertRate(reference, s.users, firstUid + s.users);
    // Cold must run first: it fills the post-number cache that the warm round, with the same
    // department and sender, then reuses.
    const BroadcastRun cold = broadcastOnce(in, did, sender, s.users, connected, "cold");
    const BroadcastRun warm = broadcastOnce(in, did, sender, s.users, connected, "warm");
    // The four flags print as 1 or 0.
    if (!cold.ok || !warm.ok || !cold.framed || !warm.framed) {
        std::fprintf(stderr, "broadcast failed: stored %d/%d framed %d/%d\n%s\n", cold.ok, warm.ok,
                     cold.framed, warm.framed, in.logs().c_str());
        return 1;
    }
    std::printf("sdk/broadcast to %u users, stored and framed one after the other:\n", s.users);
    std::printf("  raw INSERT, one connection, one after the other: %9.0f msg/s\n", raw);
    // Rate is users divided by seconds, and the ratio is taken against raw. For example, 10,000
    // users in 2 s gives 5,000 msg/s, which is 2.00x a raw rate of 2,500.
    std::printf("  broadcast, cold post-number cache:               %9.0f msg/s  (%.2fx raw, %.2f s)\n",
                s.users / cold.seconds, s.users / cold.seconds / raw, cold.seconds);
    std::printf("  broadcast, warm post-number cache:               %9.0f msg/s  (%.2fx raw, %.2f s)\n",
                s.users / warm.seconds, s.users / warm.seconds / raw, warm.seconds);

    // A user with 500 messages, half sent and half received.
    const std::uint32_t reader = Installation::freshUid();
    // Odd posts are sent by the reader and even ones received from the sender, each with post
    // number p. That gives 250 of each, all inside the (0, 500] window.
    for (int p = 1; p <= s.syncMessages; ++p) {
        const bool sent = p % 2 == 1;
        in.db()->execSqlSync(kInsert, sent ? reader : sender, sent ? sender : reader, std::uint32_t(p),
                             std::uint32_t(p), "history message number " + std::to_string(p),
                             std::uint32_t{1700000000}, std::uint64_t{0});
    }
    std::atomic<int> failures{0};
    // All three measurements read the same seeded history; the two syncRate runs add to one shared
    // failure count.
    const double rawSelect = rawSelectRate(reference, reader, s.syncMessages, s.syncRequests);
    const double one = syncRate(in, reader, s.syncMessages, s.syncRequests, 1, failures);
    const double many = syncRate(in, reader, s.syncMessages, s.syncRequests, s.syncConnections, failures);
    // Any failed sync request aborts before the rates are printed, since they would count failed
    // replies as served.
    if (failures != 0) {
        std::fprintf(stderr, "%d sync requests failed\n%s\n", failures.load(), in.logs().c_str());
        return 1;
    }
    std::printf("sync/user of %d messages:\n", s.syncMessages);
    std::printf("  raw SELECT, one connection:                      %9.0f /s\n", rawSelect);
    std::printf("  replies, 1 connection:                           %9.0f /s  (%.2fx raw)\n", one,
                one / rawSelect);
    std::printf("  replies, %d connections:                          %9.0f /s  (%.2fx raw)\n",
                s.syncConnections, many, many / rawSelect);
    return 0;
}
