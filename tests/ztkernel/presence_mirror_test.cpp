// What the kernel tells its ztlogin servers so that their presence rows agree with its online
// list: after a crash of the kernel, after a link drop, with two servers on one kernel.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "joined_thread.h"
#include "kernel_fixture.h"
#include "wait.h"

namespace kt {
namespace {

Bytes offline_of(uint32_t uid) {
    return frame(cmd::offline, FrameWriter().u16(200).u32(uid).u8(0));
}

// What a ztlogin server heard, per uid: the offline notices ('O'), the row writes ('W': a log-in
// copy, a friend-list request or a presence change) and the state of the last write; and, as
// ztlogin numbers them, the offline notices of the current term that it has not confirmed yet.
struct Heard {
    std::map<uint32_t, std::string> marks;
    std::map<uint32_t, uint8_t> state;
    std::optional<uint32_t> term;
    uint32_t seq = 0;
    std::vector<std::pair<uint32_t, uint32_t>> unconfirmed;  // (seq, uid)
};

void take(Heard& h, const Bytes& f) {
    switch (commandOf(f)) {
        case cmd::presence_term:
            h.term = rd32(f, B(2));
            h.seq = 0;
            h.unconfirmed.clear();
            break;
        case cmd::offline:
            h.marks[rd32(f, B(2))] += 'O';
            h.unconfirmed.emplace_back(++h.seq, rd32(f, B(2)));
            break;
        case cmd::login:
            h.marks[rd32(f, B(8))] += 'W';
            h.state[rd32(f, B(8))] = f[B(12)];
            break;
        case cmd::friend_load:
            h.marks[rd32(f, B(10))] += 'W';
            h.state[rd32(f, B(10))] = f[B(14)];
            break;
        case cmd::sync_user:
            if (f[B(17)] != 0) break;
            h.marks[rd32(f, B(2))] += 'W';
            h.state[rd32(f, B(2))] = f[B(18)];
            break;
        default:
            break;
    }
}

// Adds what arrives within the span to h (the marks of a fresh span when h is new).
Heard listen(WireClient& server, std::chrono::milliseconds span, Heard h = {}) {
    const auto deadline = std::chrono::steady_clock::now() + span;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return h;
        const auto f = server.read_frame(left);
        if (!f) return h;
        take(h, *f);
    }
}

// A heartbeat and its echo, keeping what comes before it: the kernel has handled all sent before.
bool sync_heard(WireClient& server, Heard& h) {
    const Bytes probe = heartbeat(0);
    server.send(probe);
    for (;;) {
        const auto f = server.read_frame(5s);
        if (!f) return false;
        if (*f == probe) return true;
        take(h, *f);
    }
}

// Confirms the notices heard (those which names), as ztlogin does once their rows are gone, and
// waits until the kernel has taken the confirmation in.
void confirm(WireClient& server, Heard& h, std::function<bool(uint32_t)> which = nullptr) {
    ASSERT_TRUE(h.term) << "no term heard";
    const auto chosen = [&](uint32_t uid) { return !which || which(uid); };
    for (const auto& [seq, uid] : h.unconfirmed)
        if (chosen(uid)) server.send(presenceAck(*h.term, seq, {uid}));
    std::erase_if(h.unconfirmed, [&](const auto& e) { return chosen(e.second); });
    ASSERT_TRUE(sync_heard(server, h));
}

std::string mark(const Heard& h, uint32_t uid) {
    return h.marks.count(uid) ? h.marks.at(uid) : "";
}

// The uids the journal file names, additions less removals.
std::set<uint32_t> journal_of(const std::string& dir) {
    std::ifstream in(dir + "/config/online.dat");
    std::set<uint32_t> uids;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        if (line[0] == '-')
            uids.erase(static_cast<uint32_t>(std::stoul(line.substr(1))));
        else
            uids.insert(static_cast<uint32_t>(std::stoul(line)));
    }
    return uids;
}

class PresenceMirror : public KernelTest, public ::testing::WithParamInterface<int> {
  protected:
    std::vector<std::unique_ptr<WireClient>> keep_;
    // A ztlogin server whose log-in is sent without waiting, so that nothing it is told is skipped.
    std::unique_ptr<WireClient> server(uint32_t pid) {
        auto c = client();
        c->send(serverLogin(pid, kTestKey));
        return c;
    }
};

// kill -9 under logged-in users: the next instance takes them offline through the first ztlogin
// server that logs in to it, and writes the row of a user who logged in before any server did.
TEST_P(PresenceMirror, KernelRestartedAfterACrashTakesTheOldInstancesUsersOffline) {
    const int port = freePort();
    TempDir dir("ztkernel-crash");
    KernelConfig config = default_config(port, GetParam());
    config.env["ZTKERNEL_PRESENCE_BATCH_MS"] = "200";
    auto kernel = std::make_unique<KernelProcess>(config, dir);
    ASSERT_TRUE(kernel->wait_started()) << kernel->err();
    port_ = port;

    auto first = server(4242);
    ASSERT_TRUE(first->sync());
    const uint32_t login_cmd = GetParam() == 0 ? cmd::login : cmd::friend_load;
    std::vector<std::unique_ptr<WireClient>> users;
    for (uint32_t uid = 6001; uid <= 6010; ++uid) users.push_back(user(uid));
    for (size_t i = 0; i < users.size(); ++i) ASSERT_TRUE(first->read_command(login_cmd)) << i;

    kernel->signal(SIGKILL);
    ASSERT_TRUE(kernel->wait_exit());
    users.clear();
    first.reset();

    kernel = std::make_unique<KernelProcess>(config, dir);
    ASSERT_TRUE(kernel->wait_started()) << kernel->err();
    // Online before any ztlogin server is: its log-in reaches nobody. A user on two devices is
    // written with the state of the later log-in.
    auto early = user(6100, nullptr, 4);
    auto again = user(6005, nullptr, 2);
    auto phone = user(6101, nullptr, 2);
    auto desk = user(6101, nullptr, 5);
    auto next = server(4343);
    Heard h = listen(*next, 1500ms);
    for (uint32_t uid = 6001; uid <= 6010; ++uid)
        EXPECT_EQ(mark(h, uid), uid == 6005 ? "W" : "O") << "uid " << uid;
    EXPECT_EQ(mark(h, 6100), "W");
    EXPECT_EQ(h.state.count(6100) ? h.state.at(6100) : 0, 4);
    EXPECT_EQ(h.state.count(6005) ? h.state.at(6005) : 0, 2);
    EXPECT_EQ(mark(h, 6101), "W");
    EXPECT_EQ(h.state.count(6101) ? h.state.at(6101) : 0, 5);

    // Told once: a second server hears nothing of it, and when it takes over from the first, only
    // the users online now, since the first confirmed the rows it removed.
    confirm(*next, h);
    auto second = server(4444);
    EXPECT_TRUE(listen(*second, 500ms).marks.empty());
    next.reset();
    const Heard t = listen(*second, 1500ms);
    EXPECT_EQ(t.marks.size(), 3u);
    EXPECT_EQ(mark(t, 6100), "W");
    EXPECT_EQ(mark(t, 6005), "W");
    EXPECT_EQ(mark(t, 6101), "W");
    EXPECT_EQ(t.state.count(6101) ? t.state.at(6101) : 0, 5);
    EXPECT_EQ(journal_of(dir.path()), (std::set<uint32_t>{6005, 6100, 6101}));
}

// A link drop while the kernel runs: the server that logs in next hears the users who left
// meanwhile go offline, and the state of every user still connected; nobody connected goes offline.
TEST_P(PresenceMirror, LinkDropTakesNobodyConnectedOffline) {
    start(GetParam());
    auto link = server(4242);
    ASSERT_TRUE(link->sync());
    auto stays = user(6201, nullptr, 1);
    auto leaves = user(6202, nullptr, 1);
    ASSERT_TRUE(link->sync());
    link.reset();

    leaves.reset();
    stays->send(sync_user(cmd::sync_user, 6201, 0, 0, 5));
    ASSERT_TRUE(stays->sync());
    auto back = server(4242);
    const Heard h = listen(*back, 1500ms);
    EXPECT_EQ(h.marks.count(6201) ? h.marks.at(6201) : "", "W");
    EXPECT_EQ(h.state.count(6201) ? h.state.at(6201) : 0, 5);
    EXPECT_EQ(h.marks.count(6202) ? h.marks.at(6202) : "", "O");

    stays.reset();
    EXPECT_EQ(back->read_command(cmd::offline), offline_of(6201));
}

// Two ztlogin servers on one kernel: presence goes to one of them, in order, and when that one
// drops the other is told the whole online list and takes over; nobody connected goes offline.
TEST_P(PresenceMirror, SecondServerTakesOverThePresenceOfTheFirst) {
    start(GetParam());
    auto a = server(4242);
    ASSERT_TRUE(a->sync());
    auto b = server(4343);
    ASSERT_TRUE(b->sync());
    std::vector<std::unique_ptr<WireClient>> users;
    for (uint32_t uid = 6301; uid <= 6320; ++uid) users.push_back(user(uid, nullptr, 3));
    users.front()->send(sync_user(cmd::sync_user, 6301, 0, 0, 6));
    ASSERT_TRUE(users.front()->sync());
    // Users on two devices: the state written last is the one the takeover carries, whether it
    // came with the later connection or with a new log-in on the earlier one.
    auto later_phone = user(6330, nullptr, 2);
    auto later_desk = user(6330, nullptr, 5);
    auto earlier_phone = user(6331, nullptr, 2);
    auto earlier_desk = user(6331, nullptr, 5);
    ASSERT_NE(earlier_phone->login_user(6331, 6), 0u);
    const Heard on_a = listen(*a, 500ms);
    EXPECT_EQ(on_a.marks.size(), 22u);
    EXPECT_EQ(on_a.state.count(6301) ? on_a.state.at(6301) : 0, 6);
    EXPECT_EQ(on_a.state.count(6331) ? on_a.state.at(6331) : 0, 6);
    EXPECT_TRUE(listen(*b, 300ms).marks.empty()) << "presence split over both servers";

    a.reset();
    const Heard on_b = listen(*b, 1500ms);
    for (uint32_t uid = 6301; uid <= 6320; ++uid) EXPECT_EQ(mark(on_b, uid), "W") << "uid " << uid;
    EXPECT_EQ(on_b.state.count(6301) ? on_b.state.at(6301) : 0, 6);
    EXPECT_EQ(on_b.state.count(6302) ? on_b.state.at(6302) : 0, 3);
    EXPECT_EQ(mark(on_b, 6330), "W");
    EXPECT_EQ(on_b.state.count(6330) ? on_b.state.at(6330) : 0, 5);
    EXPECT_EQ(mark(on_b, 6331), "W");
    EXPECT_EQ(on_b.state.count(6331) ? on_b.state.at(6331) : 0, 6);
    users.front().reset();
    EXPECT_EQ(b->read_command(cmd::offline), offline_of(6301));
}

// Offline notices that no ztlogin server confirmed (it was killed, its database refused them) go
// out again at every takeover, in a new term, until one is confirmed; a confirmation counts only
// from the presence worker, in its own term.
TEST_P(PresenceMirror, UnconfirmedNoticesGoOutAgainAtEveryTakeover) {
    start(GetParam());
    auto a = server(4242);
    Heard on_a;
    ASSERT_TRUE(sync_heard(*a, on_a));
    auto b = server(4343);
    ASSERT_TRUE(b->sync());
    std::vector<std::unique_ptr<WireClient>> users;
    for (uint32_t uid = 6401; uid <= 6406; ++uid) users.push_back(user(uid));
    users.clear();
    on_a = listen(*a, 1000ms, on_a);
    for (uint32_t uid = 6401; uid <= 6406; ++uid) ASSERT_EQ(mark(on_a, uid), "WO") << "uid " << uid;
    ASSERT_TRUE(on_a.term);
    const uint32_t term = *on_a.term;
    std::map<uint32_t, uint32_t> seq_of;
    for (const auto& [seq, uid] : on_a.unconfirmed) seq_of[uid] = seq;

    confirm(*a, on_a, [](uint32_t uid) { return uid <= 6402; });
    // Confirmations that must not count: another term, another number, another server.
    a->send(presenceAck(term + 1, seq_of[6403], {6403}));
    a->send(presenceAck(term, seq_of[6404] + 1, {6404}));
    b->send(presenceAck(term, seq_of[6405], {6405}));
    ASSERT_TRUE(a->sync() && b->sync());
    EXPECT_EQ(journal_of(kernel_->dir()), (std::set<uint32_t>{6403, 6404, 6405, 6406}));

    a.reset();
    Heard on_b = listen(*b, 1000ms);
    ASSERT_TRUE(on_b.term);
    EXPECT_NE(*on_b.term, term);
    for (uint32_t uid = 6401; uid <= 6406; ++uid)
        EXPECT_EQ(mark(on_b, uid), uid <= 6402 ? "" : "O") << "uid " << uid;
    confirm(*b, on_b);
    EXPECT_TRUE(journal_of(kernel_->dir()).empty());

    b.reset();
    auto c = server(4444);
    EXPECT_TRUE(listen(*c, 700ms).marks.empty());
}

// Users who came and went, their notices confirmed, leave the journal: a new instance after a
// crash sends offline notices only for the users who were online when it came.
TEST_P(PresenceMirror, JournalHoldsOnlyTheUsersWhoseRowsMayStand) {
    const int port = freePort();
    TempDir dir("ztkernel-journal");
    KernelConfig config = default_config(port, GetParam());
    config.env["ZTKERNEL_PRESENCE_BATCH_MS"] = "200";
    auto kernel = std::make_unique<KernelProcess>(config, dir);
    ASSERT_TRUE(kernel->wait_started()) << kernel->err();
    port_ = port;
    auto link = server(4242);
    Heard heard;
    ASSERT_TRUE(sync_heard(*link, heard));

    // More than enough lines for the file to be written afresh on the way.
    constexpr uint32_t kFirst = 7000, kUsers = 2500, kBatch = 250;
    for (uint32_t first = kFirst; first < kFirst + kUsers; first += kBatch) {
        std::vector<std::unique_ptr<WireClient>> batch;
        for (uint32_t uid = first; uid < first + kBatch; ++uid) batch.push_back(user(uid));
        batch.clear();
        const auto all_heard = [&] { return heard.unconfirmed.size() == kBatch; };
        for (int i = 0; i < 50 && !all_heard(); ++i) heard = listen(*link, 100ms, heard);
        ASSERT_TRUE(all_heard()) << heard.unconfirmed.size() << " of " << kBatch << " notices";
        confirm(*link, heard);
    }
    auto stays = user(9001);
    ASSERT_TRUE(sync_heard(*link, heard));
    EXPECT_EQ(journal_of(dir.path()), (std::set<uint32_t>{9001}));
    std::ifstream file(dir.path() + "/config/online.dat");
    size_t lines = 0;
    for (std::string line; std::getline(file, line);) ++lines;
    EXPECT_LT(lines, 2 * kUsers) << "the file only grows";

    kernel->signal(SIGKILL);
    ASSERT_TRUE(kernel->wait_exit());
    stays.reset();
    link.reset();
    kernel = std::make_unique<KernelProcess>(config, dir);
    ASSERT_TRUE(kernel->wait_started()) << kernel->err();
    auto next = server(4343);
    const Heard after = listen(*next, 1000ms);
    EXPECT_EQ(after.marks, (std::map<uint32_t, std::string>{{9001, "O"}}));
}

// ztlogin as a model: it applies the presence frames it reads to its rows, in order, and confirms
// only some of the notices it applied, as one killed between the two would.
struct ModelLogin {
    std::map<uint32_t, uint8_t> rows;
    std::optional<uint32_t> term;
    uint32_t seq = 0;

    // Reads until nothing comes for a moment, the span is over or max_frames were read.
    void pump(WireClient& server, std::mt19937& rng, bool confirm_all, std::chrono::milliseconds span,
              size_t max_frames = SIZE_MAX) {
        const auto deadline = std::chrono::steady_clock::now() + span;
        for (size_t n = 0; n < max_frames && std::chrono::steady_clock::now() < deadline; ++n) {
            const auto f = server.read_frame(30ms);
            if (!f) return;
            const bool notice = commandOf(*f) == cmd::offline && term;
            apply(server, *f, notice && (confirm_all || rng() % 2 == 0));
        }
    }

    // Reads, confirming every notice, until the echo of a heartbeat: the kernel has handled all that
    // came before it, and the server has read what that sent.
    bool catch_up(WireClient& server) {
        const Bytes probe = heartbeat(0);
        server.send(probe);
        for (;;) {
            const auto f = server.read_frame(30s);
            if (!f) return false;
            if (*f == probe) return true;
            apply(server, *f, true);
        }
    }

    void apply(WireClient& server, const Bytes& f, bool confirm) {
        switch (commandOf(f)) {
            case cmd::presence_term:
                term = rd32(f, B(2));
                seq = 0;
                break;
            case cmd::offline: {
                const uint32_t uid = rd32(f, B(2));
                rows.erase(uid);
                ++seq;
                if (term && confirm) server.send(presenceAck(*term, seq, {uid}));
                break;
            }
            case cmd::login:
                rows[rd32(f, B(8))] = f[B(12)];
                break;
            case cmd::friend_load:
                rows[rd32(f, B(10))] = f[B(14)];
                break;
            case cmd::sync_user:
                if (f[B(17)] == 0) rows[rd32(f, B(2))] = f[B(18)];
                break;
            default:
                break;
        }
    }
};

// Two ztlogin servers gone at once under random log-ins, state changes and closes, the presence
// worker having read and confirmed only part of what it was sent, and the next one gone too in the
// middle of its takeover: the server after them ends with exactly the rows of the users connected,
// each with the state of its device written last.
TEST_P(PresenceMirror, BothServersGoneAtOnceUnderRandomTrafficLeaveNoExtraRow) {
    start(GetParam());
    std::mt19937 rng(20261217u + static_cast<unsigned>(GetParam()));
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto a = server(4242);
        auto b = server(4343);
        ModelLogin model;
        model.pump(*a, rng, false, 300ms);
        struct Device {
            std::unique_ptr<WireClient> conn;
            uint8_t state = 0;
            uint64_t stamp = 0;
        };
        std::map<uint32_t, std::vector<Device>> online;
        uint64_t stamp = 0;
        const uint32_t first = 8000 + static_cast<uint32_t>(round) * 100;
        for (int op = 0; op < 150; ++op) {
            const uint32_t uid = first + rng() % 30;
            auto& devices = online[uid];
            const unsigned what = rng() % 5;
            if (what <= 1 && devices.size() < 2) {
                const auto state = static_cast<uint8_t>(1 + rng() % 6);
                devices.push_back({user(uid, nullptr, state), state, ++stamp});
            } else if (what <= 3 && !devices.empty()) {
                devices.erase(devices.begin() + static_cast<long>(rng() % devices.size()));
            } else if (!devices.empty()) {
                const auto state = static_cast<uint8_t>(1 + rng() % 6);
                devices.front().conn->send(sync_user(cmd::sync_user, uid, 0, 0, state));
                ASSERT_TRUE(devices.front().conn->sync());
                ++stamp;
                for (auto& d : devices) {
                    d.state = state;
                    d.stamp = stamp;
                }
            }
            // The worker falls behind for the last ops: what they bring it never reads.
            if (op % 10 == 9 && op < 100) model.pump(*a, rng, false, 20ms);
        }
        // Gone at once, with whatever the worker had not read yet.
        a.reset();
        b.reset();
        std::map<uint32_t, uint8_t> expected;
        for (const auto& [uid, devices] : online) {
            const Device* last = nullptr;
            for (const auto& d : devices)
                if (last == nullptr || d.stamp > last->stamp) last = &d;
            if (last != nullptr) expected[uid] = last->state;
        }
        {
            auto cut_short = server(4444);
            model.pump(*cut_short, rng, false, 2s, 1 + rng() % 12);
        }
        auto c = server(4545);
        const auto until = std::chrono::steady_clock::now() + 10s;
        std::map<uint32_t, uint8_t> mine;
        do {
            model.pump(*c, rng, true, 200ms);
            mine.clear();
            for (const auto& [uid, state] : model.rows)
                if (uid >= first && uid < first + 100) mine[uid] = state;
        } while (mine != expected && std::chrono::steady_clock::now() < until);
        EXPECT_EQ(mine, expected);
        online.clear();
        c->sync();
        model.pump(*c, rng, true, 500ms);
        c.reset();
    }
}

// Users each on two devices, one changing the user's state while the other logs in again with
// another, all at once: once the presence worker has read everything, each of its rows holds the
// state of the kernel's own list (as a new worker is told it), whichever of the two came last.
TEST_P(PresenceMirror, ALogInRacingAChangeOfTheOtherDeviceLeavesTheRowAtTheListsState) {
    start(GetParam());
    constexpr uint32_t kUsers = 300;
    constexpr int kRounds = 100;
    constexpr uint32_t first = 40000;
    auto link = server(4242);
    ModelLogin model;
    std::mt19937 rng(20261219u);
    model.pump(*link, rng, true, 300ms);
    std::vector<std::unique_ptr<WireClient>> changing, logging_in;
    for (uint32_t i = 0; i < kUsers; ++i) {
        changing.push_back(user(first + i, nullptr, 1));
        logging_in.push_back(user(first + i, nullptr, 2));
    }
    {
        // The worker reads all along, as ztlogin does, so that its link is never held up.
        std::atomic<bool> done{false};
        zt::test::JoinedThread reading(
            [&] {
                std::mt19937 unused;
                while (!done.load()) model.pump(*link, unused, true, 100ms);
            },
            [&] { done.store(true); });
        const auto burst = [&](std::vector<std::unique_ptr<WireClient>>& devices, bool change) {
            for (int round = 0; round < kRounds; ++round)
                for (uint32_t i = 0; i < kUsers; ++i)
                    devices[i]->send(change ? sync_user(cmd::sync_user, first + i, 0, 0, 3)
                                            : userLogin(first + i, 4, 0));
        };
        std::thread changes([&] { burst(changing, true); });
        burst(logging_in, false);
        changes.join();
        for (uint32_t i = 0; i < kUsers; ++i) {
            ASSERT_TRUE(changing[i]->sync(0, 30s)) << first + i;
            ASSERT_TRUE(logging_in[i]->sync(0, 30s)) << first + i;
        }
    }
    ASSERT_TRUE(model.catch_up(*link));
    // The kernel's own list, as the next worker hears it once the kernel has seen the first one go.
    link.reset();
    auto next = server(4343);
    Heard listed;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!listed.term && std::chrono::steady_clock::now() < until) ASSERT_TRUE(sync_heard(*next, listed));
    ASSERT_TRUE(listed.term) << "no takeover";
    // The list went out as one write with the term.
    ASSERT_TRUE(sync_heard(*next, listed));
    std::map<uint32_t, uint8_t> rows, list;
    for (uint32_t i = 0; i < kUsers; ++i) {
        if (const auto it = model.rows.find(first + i); it != model.rows.end()) rows[first + i] = it->second;
        if (const auto it = listed.state.find(first + i); it != listed.state.end())
            list[first + i] = it->second;
    }
    ASSERT_EQ(list.size(), kUsers);
    std::string wrong;
    for (const auto& [uid, state] : list) {
        EXPECT_TRUE(state == 3 || state == 4) << uid << ": " << int(state);
        const auto row = rows.find(uid);
        if (row == rows.end() || row->second != state)
            wrong += " " + std::to_string(uid) + " (row " +
                     (row == rows.end() ? std::string("none") : std::to_string(row->second)) + ", list " +
                     std::to_string(state) + ")";
    }
    EXPECT_EQ(wrong, "") << "rows that differ from the list";
    EXPECT_EQ(rows.size(), list.size());
}

// A user's new device logs in while its old one closes, as a phone that changed networks does:
// whatever order the kernel handles the two in, the user ends online with a row, and the kernel
// never sends the old device's offline notice after the new device's row.
TEST_P(PresenceMirror, DeviceSwapAtTheMomentOfACloseLeavesTheRow) {
    start(GetParam());
    auto link = server(4242);
    std::mt19937 rng(20261218u + static_cast<unsigned>(GetParam()));
    ModelLogin model;
    model.pump(*link, rng, true, 300ms);
    constexpr uint32_t kUsers = 60;
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const uint32_t first = 20000 + static_cast<uint32_t>(round) * kUsers;
        std::vector<std::unique_ptr<WireClient>> old_devices, new_devices;
        for (uint32_t i = 0; i < kUsers; ++i) old_devices.push_back(user(first + i, nullptr, 1));
        for (uint32_t i = 0; i < kUsers; ++i) new_devices.push_back(client());
        model.pump(*link, rng, true, 50ms);
        // The close and the log-in as close together as the test can make them, in either order.
        for (uint32_t i = 0; i < kUsers; ++i) {
            const Bytes login = userLogin(first + i, 2, 0);
            if (rng() % 2 == 0) {
                old_devices[i].reset();
                new_devices[i]->send(login);
            } else {
                new_devices[i]->send(login);
                old_devices[i].reset();
            }
        }
        for (uint32_t i = 0; i < kUsers; ++i) {
            ASSERT_TRUE(new_devices[i]->read_command(20230603)) << "log-in of " << first + i;
        }
        std::map<uint32_t, uint8_t> want;
        for (uint32_t i = 0; i < kUsers; ++i) want[first + i] = 2;
        std::map<uint32_t, uint8_t> mine;
        const auto read_rows = [&] {
            model.pump(*link, rng, true, 300ms);
            mine.clear();
            for (const auto& [uid, state] : model.rows)
                if (uid >= first && uid < first + kUsers) mine[uid] = state;
            return mine == want;
        };
        // The rows once the kernel has caught up, however slow the machine; then a while longer, for
        // an offline notice of an old device that would come after its user's row.
        zt::test::waitUntil(read_rows, 30, 0ms);
        std::this_thread::sleep_for(100ms);
        read_rows();
        EXPECT_EQ(mine, want);
        if (mine != want) break;
        // Kept online until the end, so that nothing of a later round touches these users.
        for (auto& d : new_devices) keep_.push_back(std::move(d));
    }
}

// A journal file that is no small regular file of short lines: the kernel starts and listens, says
// what it skipped, takes the users it can read offline and keeps a fresh file from then on.
TEST_P(PresenceMirror, JournalFileThatIsNoSmallRegularFileDoesNotStopTheKernel) {
    const std::string huge_line(32 << 20, '7');
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> make;
        const char* said;
        std::map<uint32_t, std::string> heard;
    };
    const auto write = [](const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    };
    const Case cases[] = {
        {"a link to /dev/zero",
         [](const std::string& path) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); },
         "not a regular file",
         {}},
        {"a pipe",
         [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         "not a regular file",
         {}},
        {"32 MiB without a line break",
         [&](const std::string& path) { write(path, huge_line); },
         "skipped 1 lines",
         {}},
        {"a long line between two users",
         [&](const std::string& path) { write(path, "6501\n" + huge_line + "\nx\n6502\n"); },
         "skipped 2 lines",
         {{6501, "O"}, {6502, "O"}}},
    };
    KernelConfig config = default_config(0, GetParam());
    long reference_kib = 0;
    {
        config.kernel_ini = "[ztkernel]\nport=" + std::to_string(freePort()) + "\n";
        KernelProcess plain(config);
        ASSERT_TRUE(plain.wait_started()) << plain.err();
        reference_kib = plain.status_kib("VmHWM");
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("ztkernel-journal");
        std::filesystem::create_directories(dir / "config");
        const std::string path = dir / "config/online.dat";
        c.make(path);
        port_ = freePort();
        config.kernel_ini = "[ztkernel]\nport=" + std::to_string(port_) + "\n";
        KernelProcess kernel(config, dir);
        ASSERT_TRUE(kernel.wait_started()) << kernel.err();
        auto link = server(4242);
        const Heard h = listen(*link, 700ms);
        EXPECT_TRUE(h.term) << "no takeover";
        EXPECT_EQ(h.marks, c.heard);
        EXPECT_NE(kernel.err().find(c.said), std::string::npos) << kernel.err();
        // Lines are read in bounded pieces, never whole.
        EXPECT_LT(kernel.status_kib("VmHWM"), reference_kib + 16 * 1024);
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
        auto someone = user(6503);
        ASSERT_TRUE(link->sync());
        std::set<uint32_t> journal{6503};
        for (const auto& [uid, marks] : c.heard) journal.insert(uid);
        EXPECT_EQ(journal_of(dir.path()), journal);
    }
}

INSTANTIATE_TEST_SUITE_P(RunModes, PresenceMirror, ::testing::Values(0, 1));

}  // namespace
}  // namespace kt
