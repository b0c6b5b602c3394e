// Fast log-ins over HTTP of users who each have missed direct messages, actions and groups: log-ins
// per second and latency, against the same statements issued straight to MariaDB over as many
// database connections in the same run. Needs the private database settings in the environment
// (scripts/bench-login). --smoke: a second or two of load, no figures asserted.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "db_config.h"
#include "http_client.h"
#include "installation.h"
#include "test_env.h"

namespace {

using Clock = std::chrono::steady_clock;

// Defaults of a full run; main shrinks users and logins for --smoke and lets the environment
// override the first four fields.
struct Shape {
    int users = 256;
    int logins = 20000;
    int connections = 64;
    int dbConnections = 8;
    int messages = 50;  // missed direct messages per user
    int actions = 10;   // action-history rows per user
    int groups = 20;    // groups every user names in gid_list
};

using zt::bench::envInt;
using zt::bench::percentile;

// True for a 200 packed reply on the keep-alive connection.
bool postLogIn(zt::test::HttpConnection& client, const std::string& path, const std::string& body) {
    // rfind at position 0 tests for a prefix, so a content type with parameters after it still
    // passes.
    const auto answer = client.request("POST", path, body, "application/json");
    return answer && answer->status == 200 && answer->contentType.rfind("application/octet-stream", 0) == 0;
}

struct Fixture {
    std::vector<std::uint32_t> users;
    std::vector<std::uint32_t> groups;
};

// Users with their messages, actions and undelivered rows, and the groups they all name.
Fixture populate(zt::test::Installation& in, const Shape& shape) {
    Fixture f;
    const auto db = in.db();
    // Every third user (i = 0, 3, 6, ...) gets a state row of 1; the rest have none, so the
    // reference member query falls back to 7 for them.
    for (int i = 0; i < shape.users; ++i) {
        const std::uint32_t uid = zt::test::Installation::freshUid();
        f.users.push_back(uid);
        db->execSqlSync("INSERT INTO zelt_user (uid, account, name, aver) VALUES (?, ?, ?, ?)", uid,
                        "bench" + std::to_string(uid), "Bench user " + std::to_string(uid),
                        std::uint32_t(i % 7));
        db->execSqlSync("INSERT INTO zelt_version (uid, ver) VALUES (?, 1)", uid);
        if (i % 3 == 0) db->execSqlSync("INSERT INTO zelt_mem_state (uid, state) VALUES (?, 1)", uid);
    }
    for (std::size_t i = 0; i < f.users.size(); ++i) {
        const std::uint32_t uid = f.users[i];
        std::string messages, offline, actions;
        for (int k = 1; k <= shape.messages; ++k) {
            // The sender of message k is the user 1 to 5 places further on, wrapping, e.g. i = 0
            // and k = 7 pick users[3]; both post numbers are k, and the offline row uses k as its
            // mid.
            const std::uint32_t from = f.users[(i + 1 + static_cast<std::size_t>(k) % 5) % f.users.size()];
            if (!messages.empty()) messages += ",";
            messages += "(" + std::to_string(from) + "," + std::to_string(uid) + "," + std::to_string(k) +
                        "," + std::to_string(k) + ",'a message the user missed while away, number " +
                        std::to_string(k) + "',FROM_UNIXTIME(" + std::to_string(1700000000 + k) + "))";
            if (!offline.empty()) offline += ",";
            offline += "(" + std::to_string(k) + "," + std::to_string(from) + "," + std::to_string(uid) + ")";
        }
        for (int k = 1; k <= shape.actions; ++k) {
            if (!actions.empty()) actions += ",";
            // Actions all have flag type 0, the user as flag id, post k and status 64, the rows
            // the reference history query reads back.
            actions += "(0," + std::to_string(uid) + ",0," + std::to_string(k) + ",64,'')";
        }
        // Each user's messages, offline rows and actions go in as one multi-row INSERT per table.
        db->execSqlSync(
            "INSERT INTO zelt_msg_data_user (send_uid, recv_uid, send_post, recv_post, content, "
            "send_time) VALUES " +
            messages);
        db->execSqlSync("INSERT INTO zelt_msg_offline_user (mid, send_uid, recv_uid) VALUES " + offline);
        db->execSqlSync(
            "INSERT INTO zelt_msg_action_history (flag_type, flag_id, recv_uid, post_mid, status, "
            "content) VALUES " +
            actions);
    }
    // Each group gets five rows sent by the first five users, wrapping when there are fewer.
    for (int g = 0; g < shape.groups; ++g) {
        const std::uint32_t gid = in.makeGroup({}, {});
        f.groups.push_back(gid);
        for (int k = 0; k < 5; ++k)
            db->execSqlSync("INSERT INTO zelt_msg_group_" + std::to_string(gid) +
                                " (send_uid, content) VALUES (?, 'group news')",
                            f.users[static_cast<std::size_t>(k) % f.users.size()]);
    }
    return f;
}

// The token matches the one the reference log-in writes to zelt_device, and every group is marked
// read up to mid 2, the bound the reference group counts use.
std::string loginBody(std::uint32_t uid, const Fixture& f) {
    std::string marks;
    for (const std::uint32_t gid : f.groups) {
        if (!marks.empty()) marks += ",";
        marks += "{\"gid\":" + std::to_string(gid) + ",\"last_mid\":\"2\"}";
    }
    return "{\"action\":1,\"uid\":" + std::to_string(uid) +
           ",\"userver\":0,\"local_postmid\":0,\"local_hid\":0,\"check_relation\":true,\"attrver\":0,"
           "\"token\":\"bench-token-" +
           std::to_string(uid) + "\",\"devtype\":1,\"gid_list\":[" + marks + "]}";
}

struct Run {
    double rate = 0;
    std::vector<double> latencies;  // ms
    int failed = 0;
};

// `count` log-ins spread over `workers` threads, each doing one after the other.
template <typename LogIn>
Run drive(int workers, int count, const Fixture& f, LogIn&& factory) {
    // Workers pull the next index from a shared counter until count is reached, so faster threads
    // take more; index k logs in user k % users, repeating users when count exceeds them. The
    // factory runs once inside each thread, giving every worker its own callable, and a failed
    // log-in still records its latency.
    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(workers));
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            auto logIn = factory();
            for (int k = next++; k < count; k = next++) {
                const std::uint32_t uid = f.users[static_cast<std::size_t>(k) % f.users.size()];
                const auto t0 = Clock::now();
                if (!logIn(uid)) ++failed;
                latencies[static_cast<std::size_t>(w)].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
        });
    }
    for (auto& t : threads) t.join();
    Run run;
    // The rate includes thread start-up and join, e.g. 20,000 log-ins in 4 s give 5,000 per
    // second.
    run.rate = count / std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& l : latencies) run.latencies.insert(run.latencies.end(), l.begin(), l.end());
    run.failed = failed.load();
    return run;
}

// The statements of one log-in, in the handler's order, awaited one after the other.
bool referenceLogIn(const web::orm::DbClientPtr& db, std::uint32_t uid, const Fixture& f) {
    // Any exception from a synchronous statement makes the log-in count as failed.
    try {
        db->execSqlSync("SELECT ver FROM zelt_version WHERE uid = ?", uid);
        db->execSqlSync("SELECT value_long FROM zelt_config WHERE ini_key = ?", std::string("attrver"));
        // The device write is issued and not awaited, with empty handlers for both outcomes.
        db->execSqlAsync(
            "REPLACE INTO zelt_device (uid, devtoken, devtype) VALUES (?, ?, ?)",
            [](const web::orm::Result&) {}, [](const web::orm::DbException&) {}, uid,
            "bench-token-" + std::to_string(uid), std::uint32_t{1});
        const auto next = db->execSqlSync(
            "SELECT COALESCE(MAX(seq), 0) + 1 AS next_seq FROM (   SELECT send_post AS seq FROM "
            "zelt_msg_data_user WHERE send_uid = ?    UNION ALL    SELECT recv_post AS seq FROM "
            "zelt_msg_data_user WHERE recv_uid = ?) AS combined",
            uid, uid);
        // next_seq is one past the user's highest post on either side, e.g. 51 when the highest is
        // 50, and bounds the history query below.
        const auto nextPost = next[0]["next_seq"].as<std::uint32_t>();
        db->execSqlSync(
            "SELECT MAX(hid) AS max_hid FROM zelt_msg_action_history WHERE flag_type = ? AND flag_id = ?",
            std::int32_t{0}, static_cast<std::int32_t>(uid));
        db->execSqlSync(
            "SELECT mid,       send_uid,        recv_uid,        send_post,        recv_post,        "
            "content,    "
            "    UNIX_TIMESTAMP(send_time) as send_time,        ref_mid FROM zelt_msg_data_user WHERE (    "
            "(send_uid = ? AND send_post > ? AND send_post <= ?)    OR     (recv_uid = ? AND recv_post > ? "
            "AND "
            "recv_post <= ?))ORDER BY     CASE         WHEN send_uid = ? THEN send_post        ELSE "
            "recv_post    "
            "END DESC;",
            uid, std::uint32_t{0}, static_cast<std::uint64_t>(nextPost), uid, std::uint32_t{0},
            static_cast<std::uint64_t>(nextPost), uid);
        db->execSqlSync(
            "SELECT hid, post_mid, status, content FROM zelt_msg_action_history WHERE flag_type = ? AND "
            "flag_id = ? AND hid > ? ORDER BY hid DESC",
            std::int32_t{0}, uid, std::uint64_t{0});
        // No uid filter: every user row is read on every log-in.
        db->execSqlSync(
            "SELECT u.uid, u.aver, COALESCE(ms.state, 7) as state FROM zelt_user u LEFT JOIN zelt_mem_state "
            "ms "
            "ON u.uid = ms.uid");
        db->execSqlSync(
            "SELECT send_uid, COUNT(*) AS count FROM zelt_msg_offline_user WHERE recv_uid = ? GROUP BY "
            "send_uid",
            uid);
        // The group counts go out together, as the store sends them.
        std::vector<std::future<void>> counts;
        for (const std::uint32_t gid : f.groups) {
            // Each promise is fulfilled by the success and the error handler alike, so the waits
            // below return and a failed count does not fail the log-in.
            auto done = std::make_shared<std::promise<void>>();
            counts.push_back(done->get_future());
            db->execSqlAsync(
                "SELECT COUNT(*) AS count FROM `zelt_msg_group_" + std::to_string(gid) + "` WHERE mid > ?",
                [done](const web::orm::Result&) { done->set_value(); },
                [done](const web::orm::DbException&) { done->set_value(); }, std::uint64_t{2});
        }
        for (auto& c : counts) c.get();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void report(const char* name, const Run& run) {
    std::printf("  %-22s %8.0f log-ins/s   p50 %7.2f ms   p99 %7.2f ms   failed %d\n", name, run.rate,
                percentile(run.latencies, 0.50), percentile(run.latencies, 0.99), run.failed);
}

}  // namespace

int main(int argc, char** argv) {
    // Only the first argument is checked for --smoke.
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    Shape shape;
    if (smoke) {
        shape.users = 32;
        shape.logins = 300;
    }
    shape.users = envInt("LOGIN_USERS", shape.users);
    shape.logins = envInt("LOGIN_REQUESTS", shape.logins);
    shape.connections = envInt("LOGIN_HTTP_CONNECTIONS", shape.connections);
    shape.dbConnections = envInt("LOGIN_DB_CONNECTIONS", shape.dbConnections);
    const auto settings = zt::test::dbSettings();
    // Exit 2 when no database settings are found, 1 when the installation does not come up.
    if (!settings) {
        std::fprintf(stderr, "no private database: run scripts/bench-login\n");
        return 2;
    }
    zt::test::Installation::Options options;
    options.db_threads = shape.dbConnections;
    options.private_database = true;
    zt::test::Installation in(options);
    if (!in.ready()) {
        std::fprintf(stderr, "installation did not come up: %s\n%s\n", in.problem().c_str(),
                     in.logs().c_str());
        return 1;
    }
    const Fixture f = populate(in, shape);

    // The reference client opens dbConnections connections to the installation's own database, so
    // both sides read the same fixture.
    const auto reference = web::orm::DbClient::newMysqlClient(zt::test::dbConfig(
        *settings, "reference", in.databaseName(), static_cast<std::size_t>(shape.dbConnections), 30));

    // Warm both sides once (the first log-in also loads the address settings).
    const int warm = std::min(shape.logins, 2 * shape.users);
    drive(shape.connections, warm, f, [&] {
        // Each worker owns one keep-alive HTTP connection, held by the shared_ptr the callable
        // captures.
        return [client = std::make_shared<zt::test::HttpConnection>(in.httpPort()), &f](std::uint32_t uid) {
            return postLogIn(*client, "/api/v12/app/login/fast", loginBody(uid, f));
        };
    });
    // All reference workers share the one database client.
    drive(shape.connections, warm, f,
          [&] { return [&](std::uint32_t uid) { return referenceLogIn(reference, uid, f); }; });

    const Run login = drive(shape.connections, shape.logins, f, [&] {
        return [client = std::make_shared<zt::test::HttpConnection>(in.httpPort()), &f](std::uint32_t uid) {
            return postLogIn(*client, "/api/v12/app/login/fast", loginBody(uid, f));
        };
    });
    const Run direct = drive(shape.connections, shape.logins, f, [&] {
        return [&](std::uint32_t uid) { return referenceLogIn(reference, uid, f); };
    });

    std::printf(
        "fast log-in: %d log-ins of %d users (%d missed messages, %d actions, %d groups each), "
        "%d HTTP connections, %d database connections%s\n",
        shape.logins, shape.users, shape.messages, shape.actions, shape.groups, shape.connections,
        shape.dbConnections, smoke ? " (smoke)" : "");
    report("ztlogin", login);
    report("statements straight", direct);
    // E.g. 3,500 log-ins/s against 5,000 prints 70.0 %.
    std::printf("  ratio                  %8.1f %% (target >= 70 %%)\n", 100.0 * login.rate / direct.rate);
    // The exit status reflects only the measured runs: a failure in either gives 1.
    return login.failed == 0 && direct.failed == 0 ? 0 : 1;
}
