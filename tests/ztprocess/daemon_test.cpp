// The real ztprocess binary in a temporary installation: start-up files, single instance, the monitors,
// reloads and the stop signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "installation.h"
#include "test_env.h"

namespace fs = std::filesystem;
using namespace zt::test::process;

namespace {

// The shortest pause a restart may have, so that a program that keeps ending is given up quickly.
constexpr const char* no_delay = "restart_delay_ms=1\nrestart_delay_max_ms=1\n";

std::string readLink(const std::string& path) {
    std::error_code ec;
    return fs::read_symlink(path, ec).string();
}

std::string statusField(pid_t pid, const std::string& field) {
    for (const std::string& line : splitLines(readFile("/proc/" + std::to_string(pid) + "/status"))) {
        if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 2);
    }
    return "";
}

pid_t parentPid(pid_t pid) {
    return static_cast<pid_t>(std::atoi(statusField(pid, "PPid").c_str()));
}

// pids that the log recorded as launched, in order.
std::vector<pid_t> launchedPids(const std::string& log) {
    std::vector<pid_t> pids;
    const std::string mark = "launched sub process PID: ";
    for (auto at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        pids.push_back(std::atoi(log.c_str() + at + mark.size()));
    }
    return pids;
}

// A stand-in started by the test itself, not by the monitor.
std::unique_ptr<zt::test::ChildProcess> spawnDecoy(const std::string& exepath) {
    zt::test::ChildSpec spec;
    spec.argv = {exepath};
    return std::make_unique<zt::test::ChildProcess>(std::move(spec));
}

class Monitor : public ::testing::Test {
  protected:
    // Starts the daemon and waits until it runs.
    void startDaemon(const std::string& stdout_file = "stdout.txt") {
        ASSERT_EQ(inst.runMonitor({}, stdout_file), 0);
        ASSERT_TRUE(waitUntil([&] { return inst.daemonRunning(); })) << inst.output(stdout_file);
    }
    bool waitForStarts(const std::string& exepath, std::size_t n) {
        return waitUntil([&] { return inst.starts(exepath).size() >= n; });
    }
    void TearDown() override {
        if (HasFailure()) {
            std::cerr << "--- ztprocess.log\n" << inst.log() << "--- stdout\n" << inst.output() << "\n";
        }
    }

    Installation inst;
};

TEST_F(Monitor, VersionSwitchPrintsVersionAndStartsNothing) {
    for (const char* sw : {"v", "-v", "--v", "ver", "-ver", "--ver", "version", "-version", "--version"}) {
        ASSERT_EQ(inst.runMonitor({sw}, "version.txt"), 0) << sw;
        const std::string out = inst.output("version.txt");
        EXPECT_NE(
            out.find(
                "111----------------------------------\r\n\nZeltra Process Monitor\nVersion: 12.0.1\n\n"),
            std::string::npos)
            << sw << ": " << out;
        fs::remove(inst.path("version.txt"));
    }
    EXPECT_FALSE(fs::exists(inst.path("ztprocess.log")));
    EXPECT_FALSE(fs::exists(inst.path("run.pid")));
}

TEST_F(Monitor, UpperCaseVIsNoVersionSwitch) {
    inst.writeConfig(Installation::programList({}));
    ASSERT_EQ(inst.runMonitor({"V"}), 0);
    EXPECT_TRUE(waitUntil([&] { return inst.daemonRunning(); })) << inst.output();
    EXPECT_EQ(inst.output().find("Version:"), std::string::npos);
}

TEST_F(Monitor, DaemonWritesItsFilesAndStartsTheListedPrograms) {
    const std::string a = inst.uniqueName("a");
    const std::string b = inst.uniqueName("b");
    const std::string missing = inst.uniqueName("m");
    const std::string plain = inst.uniqueName("n");
    const std::string a_path = inst.addChild(a);
    const std::string b_path = inst.addChild(b, "");   // found through the default exepath
    std::ofstream(inst.path(plain)) << "#!/bin/sh\n";  // exists but is not executable
    chmod(inst.path(plain).c_str(), 0644);
    inst.writeConfig(Installation::programList(
        {{a, a_path}, {b, ""}, {missing, inst.path("nothing/here")}, {plain, inst.path(plain)}}, no_delay));

    startDaemon();
    const pid_t daemon = inst.daemonPid();
    ASSERT_TRUE(waitForStarts(a_path, 1));
    ASSERT_TRUE(waitForStarts(b_path, 1));

    // run.pid: the daemon's own pid from the start, locked, not writable by others.
    EXPECT_EQ(readFile(inst.path("run.pid")), std::to_string(daemon));
    struct stat st {};
    ASSERT_EQ(stat(inst.path("run.pid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 022, 0u);
    const int fd = open(inst.path("run.pid").c_str(), O_RDONLY);
    struct flock query {};
    query.l_type = F_WRLCK;
    ASSERT_EQ(fcntl(fd, F_GETLK, &query), 0);
    close(fd);
    EXPECT_EQ(query.l_type, F_WRLCK);
    EXPECT_EQ(query.l_pid, daemon);

    // A daemon in its own session, in the installation directory, with mask 022.
    EXPECT_EQ(readLink("/proc/" + std::to_string(daemon) + "/cwd"), inst.dir());
    EXPECT_EQ(statusField(daemon, "Umask"), "0022");
    EXPECT_NE(getsid(daemon), getsid(0));

    // Each program runs in the directory of its executable, with mask 022, and does not inherit the
    // signals that the monitor ignores.
    const auto a_start = inst.starts(a_path);
    ASSERT_EQ(a_start.size(), 1u);
    const std::string a_where = " " + inst.path("bin") + " 0022 ";
    const auto at = a_start[0].find(a_where);
    ASSERT_NE(at, std::string::npos) << a_start[0];
    const unsigned long long ignored = std::stoull(a_start[0].substr(at + a_where.size()), nullptr, 16);
    EXPECT_EQ(ignored & ((1ull << (SIGPIPE - 1)) | (1ull << (SIGCHLD - 1))), 0u) << a_start[0];
    EXPECT_NE(inst.starts(b_path)[0].find(" " + inst.dir() + " 0022 "), std::string::npos);
    EXPECT_EQ(inst.livePids(a).size(), 1u);
    EXPECT_EQ(inst.livePids(b).size(), 1u);

    EXPECT_EQ(readFile(inst.path("notify/" + a + ".dat")), "1");
    EXPECT_EQ(readFile(inst.path("notify/" + b + ".dat")), "1");
    EXPECT_FALSE(fs::exists(inst.path("notify/" + missing + ".dat")));
    EXPECT_FALSE(fs::exists(inst.path("notify/" + plain + ".dat")));

    ASSERT_TRUE(waitUntil([&] { return launchedPids(inst.log()).size() == 2; })) << inst.log();
    const std::string log = inst.log();
    const std::string head =
        "\r\n-------------333-------------------------------- Running\r\nztprocess Start PID: " +
        std::to_string(daemon) + " \r\n";
    ASSERT_GE(log.size(), head.size() + 21);
    EXPECT_EQ(log.substr(0, head.size()), head) << log;
    EXPECT_EQ(log.substr(head.size() + 4, 1) + log.substr(head.size() + 19, 2), "-\r\n") << log;
    EXPECT_NE(log.find("access(X_OK) .errno:13 error:Permission denied (" + inst.path(plain) + ")\n"),
              std::string::npos)
        << log;
    const std::string out = inst.output();
    EXPECT_NE(out.find("ztprocess --------------------------111----------------------------------\r\n"
                       "ztprocess ----------------------222--------------------------------------\r\n" +
                       inst.path("ztprocess.log") + "loadServerConfig : ./config/server.ini\r\n"),
              std::string::npos)
        << out;
}

// The shell that starts a program takes its path as one word, whatever the installation's folder holds:
// the program named by the default exepath and one in a folder of its own both run, and stop, and no
// part of a path is run as a command.
TEST(MonitorPaths, ProgramsRunFromFoldersWithBlanksQuotesDollarsAndBackticks) {
    struct Case {
        const char* what;
        const char* folder;
        const char* subdir;
    };
    const Case cases[] = {
        {"blanks", "ztp two  words", "bin dir"},
        {"a dollar and backticks", "ztp $HOME `touch made`", "b $(touch made) `touch made`"},
        {"quotes", "ztp it's \"q\"", "it's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation inst(c.folder);
        const std::string by_default = inst.uniqueName("d");
        const std::string in_subdir = inst.uniqueName("s");
        const std::string default_path = inst.addChild(by_default, "");
        const std::string subdir_path = inst.addChild(in_subdir, c.subdir);
        inst.writeConfig(Installation::programList({{by_default, ""}, {in_subdir, subdir_path}},
                                                   "restart_delay_ms=60000\n"));
        ASSERT_EQ(inst.runMonitor(), 0) << inst.output();
        ASSERT_TRUE(waitUntil([&] { return inst.daemonRunning(); })) << inst.output();
        const pid_t daemon = inst.daemonPid();
        EXPECT_TRUE(waitUntil([&] { return inst.starts(default_path).size() == 1; }))
            << inst.log() << inst.output();
        EXPECT_TRUE(waitUntil([&] { return inst.starts(subdir_path).size() == 1; }))
            << inst.log() << inst.output();
        EXPECT_EQ(countOf(inst.log(), "exited process"), 0u) << inst.log();
        EXPECT_FALSE(fs::exists(inst.path("made")));
        EXPECT_FALSE(fs::exists(inst.path(std::string(c.subdir) + "/made")));

        ASSERT_EQ(kill(daemon, SIGUSR2), 0);
        EXPECT_TRUE(waitUntil([&] { return !processAlive(daemon); }, 10s));
        EXPECT_TRUE(inst.livePids(by_default).empty());
        EXPECT_TRUE(inst.livePids(in_subdir).empty());
    }
}

TEST_F(Monitor, ProtectedProgramIsRestartedUnprotectedIsNot) {
    const std::string p = inst.uniqueName("p");
    const std::string u = inst.uniqueName("u");
    const std::string p_path = inst.addChild(p);
    const std::string u_path = inst.addChild(u);
    inst.writeConfig(Installation::programList({{p, p_path, "run", "1"}, {u, u_path, "run", "0"}}, no_delay));
    startDaemon();
    ASSERT_TRUE(waitForStarts(p_path, 1));
    ASSERT_TRUE(waitForStarts(u_path, 1));
    ASSERT_TRUE(waitUntil([&] { return inst.livePids(p).size() == 1 && inst.livePids(u).size() == 1; }));

    const pid_t first = inst.livePids(p)[0];
    const pid_t unprotected = inst.livePids(u)[0];
    // The pid the monitor started and waits for is the program's own.
    EXPECT_EQ(parentPid(first), inst.daemonPid());
    kill(first, SIGKILL);
    kill(unprotected, SIGKILL);
    ASSERT_TRUE(waitForStarts(p_path, 2)) << inst.log();
    ASSERT_TRUE(waitUntil([&] { return inst.livePids(p).size() == 1; }));
    EXPECT_NE(inst.livePids(p)[0], first);
    ASSERT_TRUE(waitUntil([&] { return inst.log().find("exited process PID: ") != std::string::npos; }));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(inst.starts(u_path).size(), 1u);
    EXPECT_TRUE(inst.livePids(u).empty());
    EXPECT_EQ(inst.starts(p_path).size(), 2u);
    EXPECT_EQ(countOf(inst.output(), "Waiting has returned.\r\n"), 1u);
    // The log line names the program that ended and how it ended.
    EXPECT_NE(inst.log().find("exited process PID: " + std::to_string(first) +
                              "  killed by signal 9 (SIGKILL)\r\n"),
              std::string::npos)
        << inst.log();
    EXPECT_EQ(readFile(inst.path("notify/" + p + ".dat")), "1");
    // Nobody waits for an unprotected program, yet it leaves no zombie behind.
    EXPECT_TRUE(waitUntil([&] { return !fs::exists("/proc/" + std::to_string(unprotected)); }))
        << readFile("/proc/" + std::to_string(unprotected) + "/status");
}

TEST_F(Monitor, StoppedChildIsNotCountedAsEnded) {
    const std::string p = inst.uniqueName("s");
    const std::string p_path = inst.addChild(p);
    inst.writeConfig(Installation::programList({{p, p_path}}, no_delay));
    startDaemon();
    ASSERT_TRUE(waitForStarts(p_path, 1));
    ASSERT_TRUE(waitUntil([&] { return launchedPids(inst.log()).size() == 1; }));
    // The process the monitor waits for is the one it forked.
    const pid_t child = launchedPids(inst.log())[0];
    ASSERT_EQ(kill(child, SIGSTOP), 0);
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(inst.log().find("exited process"), std::string::npos) << inst.log();
    EXPECT_EQ(inst.starts(p_path).size(), 1u);
    kill(child, SIGCONT);
    kill(inst.livePids(p).at(0), SIGKILL);
    EXPECT_TRUE(waitForStarts(p_path, 2));
}

// A program that keeps failing (a wrong database password) is given up, and the log says so; once it
// is mended, writing the program list starts it again, with its count of restarts begun anew.
TEST_F(Monitor, ProtectedProgramGivenUpAfter200RestartsStartsAgainWhenTheListIsWritten) {
    const std::string q = inst.uniqueName("q");
    const std::string q_path = inst.addQuickScript(q);
    const std::string list = Installation::programList({{q, q_path}}, no_delay);
    const std::string gave_up = "Restarted more than 200 times.\r\n";
    inst.writeConfig(list);
    startDaemon();
    ASSERT_TRUE(waitUntil([&] { return inst.output().find(gave_up) != std::string::npos; }, 60s))
        << inst.starts(q_path).size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(inst.starts(q_path).size(), 201u);
    EXPECT_EQ(countOf(inst.output(), "Waiting has returned.\r\n"), 200u);
    EXPECT_FALSE(fs::exists(inst.path("notify/" + q + ".dat")));
    EXPECT_TRUE(inst.daemonRunning());
    EXPECT_EQ(countOf(inst.log(), q + " restarted more than 200 times: not started again until "
                                      "config/server.ini is written with it to run\r\n"),
              1u)
        << inst.log();

    // Written again while it still fails: another 201 starts, not one.
    inst.writeConfig(list);
    ASSERT_TRUE(waitUntil([&] { return countOf(inst.output(), gave_up) == 2; }, 60s))
        << inst.starts(q_path).size() << "\n"
        << inst.output();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(inst.starts(q_path).size(), 402u);
    EXPECT_EQ(countOf(inst.log(), q + " restarted more than 200 times"), 2u);

    // Mended, then written: it runs and stays.
    std::ofstream(q_path, std::ios::trunc)
        << "#!/bin/sh\necho \"$$\" >> \"$0.starts\"\nwhile :; do sleep 1; done\n";
    inst.writeConfig(list);
    ASSERT_TRUE(waitForStarts(q_path, 403)) << inst.output();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(inst.starts(q_path).size(), 403u);
    EXPECT_TRUE(processAlive(std::atoi(inst.starts(q_path).back().c_str())));
    EXPECT_EQ(readFile(inst.path("notify/" + q + ".dat")), "1");
    EXPECT_NE(inst.output().find("monitor " + q + " Start 22.\r\n"), std::string::npos) << inst.output();
}

TEST_F(Monitor, RestartDelayGrowsUpToItsLimit) {
    const std::string q = inst.uniqueName("g");
    const std::string q_path = inst.addQuickScript(q, true);
    inst.writeConfig(
        Installation::programList({{q, q_path}}, "restart_delay_ms=200\nrestart_delay_max_ms=800\n"));
    startDaemon();
    ASSERT_TRUE(waitUntil([&] { return inst.starts(q_path).size() >= 5; }, 10s));
    std::vector<long long> at_ms;
    for (const std::string& line : inst.starts(q_path)) {
        at_ms.push_back(std::stoll(line.substr(line.find(' ') + 1)) / 1000000);
    }
    const long long expected[] = {200, 400, 800, 800};
    for (int i = 0; i < 4; ++i) {
        const long long gap = at_ms[i + 1] - at_ms[i];
        EXPECT_GE(gap, expected[i] - 20) << "gap " << i;
        EXPECT_LT(gap, expected[i] + 700) << "gap " << i;
    }
}

struct ReloadCase {
    const char* what;
    Write_mode mode;
};

class Reload : public Monitor, public ::testing::WithParamInterface<ReloadCase> {};

TEST_P(Reload, AppliesAddedStoppedAndRemovedPrograms) {
    const std::string a = inst.uniqueName("a");
    const std::string b = inst.uniqueName("b");
    const std::string c = inst.uniqueName("c");
    const std::string a_path = inst.addChild(a);
    const std::string b_path = inst.addChild(b);
    const std::string c_path = inst.addChild(c);
    inst.writeConfig(Installation::programList({{a, a_path}, {c, c_path}}, no_delay));
    startDaemon();
    ASSERT_TRUE(waitForStarts(a_path, 1));
    ASSERT_TRUE(waitForStarts(c_path, 1));

    // b added, a set to stop, c no longer listed.
    inst.writeConfig(Installation::programList({{a, a_path, "stop"}, {b, b_path}}, no_delay),
                     GetParam().mode);
    ASSERT_TRUE(waitForStarts(b_path, 1)) << inst.output();
    ASSERT_TRUE(waitUntil([&] { return inst.livePids(a).empty(); })) << inst.output();
    EXPECT_FALSE(fs::exists(inst.path("notify/" + a + ".dat")));
    EXPECT_EQ(readFile(inst.path("notify/" + b + ".dat")), "1");
    EXPECT_NE(inst.output().find("monitor " + a + " stopped.\r\n"), std::string::npos);

    // A change right after the last one is not missed.
    inst.writeConfig(Installation::programList({{a, a_path}, {b, b_path}}, no_delay), GetParam().mode);
    ASSERT_TRUE(waitForStarts(a_path, 2)) << inst.output();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(inst.starts(b_path).size(), 1u);
    EXPECT_EQ(inst.livePids(c).size(), 1u);
    EXPECT_EQ(inst.starts(c_path).size(), 1u);
    EXPECT_EQ(readFile(inst.path("notify/" + a + ".dat")), "1");
}

INSTANTIATE_TEST_SUITE_P(Writes, Reload,
                         ::testing::Values(ReloadCase{"InPlace", Write_mode::in_place},
                                           ReloadCase{"Rename", Write_mode::rename},
                                           ReloadCase{"InPlaceSlowly", Write_mode::in_place_slowly}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(Monitor, StopReachesNoProcessOfASimilarName) {
    // Neither a name that differs where the program's has a dot nor a longer one is taken for it.
    const std::string a = inst.uniqueName(".a");
    const std::string a_path = inst.addChild(a);
    const std::string like = inst.uniqueName("xa");
    const std::string longer = inst.uniqueName(".ab");
    const auto like_decoy = spawnDecoy(inst.addChild(like, "decoys"));
    const auto longer_decoy = spawnDecoy(inst.addChild(longer, "decoys"));
    const pid_t like_pid = like_decoy->pid();
    const pid_t longer_pid = longer_decoy->pid();
    inst.writeConfig(Installation::programList({{a, a_path}}, no_delay));
    startDaemon();
    ASSERT_TRUE(waitForStarts(a_path, 1));
    ASSERT_TRUE(
        waitUntil([&] { return processName(like_pid) == like && processName(longer_pid) == longer; }));

    inst.writeConfig(Installation::programList({{a, a_path, "stop"}}, no_delay));
    ASSERT_TRUE(waitUntil([&] { return inst.livePids(a).empty(); })) << inst.output();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(processAlive(like_pid));
    EXPECT_TRUE(processAlive(longer_pid));
}

TEST_F(Monitor, UnprotectedProgramSetBackToRunIsOnlyRecordedAgain) {
    const std::string u = inst.uniqueName("u");
    const std::string u_path = inst.addChild(u);
    inst.writeConfig(Installation::programList({{u, u_path, "run", "0"}}, no_delay));
    startDaemon();
    ASSERT_TRUE(waitForStarts(u_path, 1));
    ASSERT_TRUE(waitUntil([&] { return launchedPids(inst.log()).size() == 1; }));
    const pid_t launched = launchedPids(inst.log())[0];

    inst.writeConfig(Installation::programList({{u, u_path, "stop", "0"}}, no_delay));
    ASSERT_TRUE(waitUntil([&] { return inst.livePids(u).empty(); })) << inst.output();
    EXPECT_FALSE(fs::exists(inst.path("notify/" + u + ".dat")));

    inst.writeConfig(Installation::programList({{u, u_path, "run", "0"}}, no_delay));
    ASSERT_TRUE(waitUntil([&] { return launchedPids(inst.log()).size() == 2; })) << inst.log();
    EXPECT_EQ(launchedPids(inst.log())[1], launched);
    EXPECT_TRUE(fs::exists(inst.path("notify/" + u + ".dat")));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(inst.starts(u_path).size(), 1u);
    EXPECT_TRUE(inst.livePids(u).empty());
}

struct StopCase {
    const char* what;
    int sig;
    bool pid_file_kept;
};

class Stop : public Monitor, public ::testing::WithParamInterface<StopCase> {};

TEST_P(Stop, StopsEveryProgramAndEnds) {
    const std::string p = inst.uniqueName("p");
    const std::string u = inst.uniqueName("u");
    const std::string p_path = inst.addChild(p);
    const std::string u_path = inst.addChild(u);
    inst.writeConfig(Installation::programList({{p, p_path, "run", "1"}, {u, u_path, "run", "0"}}, no_delay));
    startDaemon();
    const pid_t daemon = inst.daemonPid();
    ASSERT_TRUE(waitForStarts(p_path, 1));
    ASSERT_TRUE(waitForStarts(u_path, 1));
    ASSERT_TRUE(waitUntil([&] { return inst.livePids(p).size() == 1 && inst.livePids(u).size() == 1; }));

    ASSERT_EQ(kill(daemon, GetParam().sig), 0);
    ASSERT_TRUE(waitUntil([&] { return !processAlive(daemon); })) << inst.output();
    ASSERT_TRUE(waitUntil([&] { return inst.livePids(p).empty() && inst.livePids(u).empty(); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(inst.starts(p_path).size(), 1u);  // not restarted while stopping
    EXPECT_EQ(fs::exists(inst.path("run.pid")), GetParam().pid_file_kept);
    const std::string log = inst.log();
    const std::string closing = "XXXXXXXXXXX No finish for close log file. \n";
    ASSERT_GE(log.size(), closing.size());
    EXPECT_EQ(log.substr(log.size() - closing.size()), closing);
    EXPECT_NE(inst.output().find("kill -USR2 result: " + p + ", 0 \r\n"), std::string::npos) << inst.output();

    // A later start goes ahead, whether or not run.pid was left behind.
    startDaemon("stdout2.txt");
    EXPECT_NE(inst.daemonPid(), daemon);
    EXPECT_TRUE(waitForStarts(p_path, 2));
}

INSTANTIATE_TEST_SUITE_P(Signals, Stop,
                         ::testing::Values(StopCase{"Usr2", SIGUSR2, false}, StopCase{"Int", SIGINT, true}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(Monitor, SecondInstanceIsRefusedAndAsksTheFirstToReload) {
    const std::string a = inst.uniqueName("a");
    const std::string a_path = inst.addChild(a);
    inst.writeConfig(Installation::programList({{a, a_path}}, no_delay));
    startDaemon();
    const pid_t daemon = inst.daemonPid();
    ASSERT_TRUE(waitForStarts(a_path, 1));

    ASSERT_EQ(inst.runMonitor({}, "second.txt"), 0);
    EXPECT_NE(inst.output("second.txt").find("Existing a copy of this daemon! "), std::string::npos);
    EXPECT_TRUE(waitUntil([&] { return countOf(inst.output(), "loadServerConfig : ") == 2; }))
        << inst.output();
    EXPECT_EQ(inst.daemonPid(), daemon);
    EXPECT_TRUE(inst.daemonRunning());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(inst.starts(a_path).size(), 1u);
    EXPECT_EQ(inst.livePids(a).size(), 1u);
    // The refused start leaves its own start line with its own pid and the closing line.
    EXPECT_EQ(countOf(inst.log(), "ztprocess Start PID: "), 2u);
    EXPECT_EQ(countOf(inst.log(), "XXXXXXXXXXX No finish for close log file. \n"), 1u);
}

struct StaleCase {
    const char* what;
    const char* text;  // "%d": the pid of an unrelated live process
    mode_t mode;
};

class StalePidFile : public Monitor, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(StalePidFile, NeverBlocksAStartNorHitsAnotherProcess) {
    const std::string a = inst.uniqueName("a");
    const std::string a_path = inst.addChild(a);
    inst.writeConfig(Installation::programList({{a, a_path}}, no_delay));
    const auto bystander_decoy = spawnDecoy(inst.addChild(inst.uniqueName("z"), "decoys"));
    const pid_t bystander = bystander_decoy->pid();
    std::string text = GetParam().text;
    if (const auto at = text.find("%d"); at != std::string::npos)
        text.replace(at, 2, std::to_string(bystander));
    { std::ofstream(inst.path("run.pid")) << text; }
    chmod(inst.path("run.pid").c_str(), GetParam().mode);

    startDaemon();
    EXPECT_TRUE(waitForStarts(a_path, 1));
    EXPECT_NE(inst.daemonPid(), bystander);
    struct stat st {};
    ASSERT_EQ(stat(inst.path("run.pid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 022, 0u);
    std::this_thread::sleep_for(100ms);
    // SIGUSR1 would have ended it.
    EXPECT_TRUE(processAlive(bystander));
}

INSTANTIATE_TEST_SUITE_P(Files, StalePidFile,
                         ::testing::Values(StaleCase{"UnrelatedLiveProcess", "%d", 0644},
                                           StaleCase{"WorldWritable", "%d", 0666},
                                           StaleCase{"Empty", "", 0644}, StaleCase{"Zero", "0", 0644},
                                           StaleCase{"One", "1", 0644}, StaleCase{"Negative", "-1", 0644},
                                           StaleCase{"Garbage", "abc\n", 0644}),
                         [](const auto& info) { return std::string(info.param.what); });

// The first pid each start of the stand-in recorded.
std::vector<pid_t> startedPids(const Installation& inst, const std::string& exepath) {
    std::vector<pid_t> pids;
    for (const std::string& line : inst.starts(exepath)) pids.push_back(std::atoi(line.c_str()));
    return pids;
}

// The programs stop in the reverse of their start order, each only once the one listed after it has
// ended, and the monitor ends after the last: ztlogin still reaches a running kernel while it drains.
TEST_F(Monitor, StopsProgramsInReverseOrderEachAfterTheOneAfterItEnded) {
    std::vector<std::string> paths;
    std::vector<Program> programs;
    for (const char* suffix : {"1", "2", "3"}) {
        const std::string name = inst.uniqueName(suffix);
        paths.push_back(inst.addChild(name));
        inst.makeChildLinger(paths.back(), 300);
        programs.push_back({name, paths.back()});
    }
    inst.writeConfig(Installation::programList(programs, no_delay));
    startDaemon();
    const pid_t daemon = inst.daemonPid();
    for (const std::string& p : paths) ASSERT_TRUE(waitUntil([&] { return inst.events(p).start != 0; }));

    ASSERT_EQ(kill(daemon, SIGUSR2), 0);
    ASSERT_TRUE(waitUntil([&] { return !processAlive(daemon); }, 10s)) << inst.output();
    for (const Program& p : programs)
        EXPECT_TRUE(inst.livePids(p.name).empty()) << p.name << " outlived ztprocess";
    const Child_events first = inst.events(paths[0]), second = inst.events(paths[1]),
                       third = inst.events(paths[2]);
    for (const Child_events& e : {first, second, third}) {
        EXPECT_NE(e.usr2, 0);
        EXPECT_NE(e.end, 0);
    }
    EXPECT_LE(third.end, second.usr2) << "the second was signalled before the third had ended";
    EXPECT_LE(second.end, first.usr2) << "the first was signalled before the second had ended";
    EXPECT_EQ(inst.starts(paths[0]).size(), 1u);
}

// After a kill -9 of the monitor its programs keep running; the next monitor of the installation stops
// them (last listed first) before it starts its own, so there is never a second copy.
TEST_F(Monitor, NewMonitorStopsWhatAKilledOneLeftRunningBeforeItStartsAny) {
    const std::string p = inst.uniqueName("p");
    const std::string u = inst.uniqueName("u");
    const std::string p_path = inst.addChild(p);
    const std::string u_path = inst.addChild(u);
    inst.makeChildLinger(p_path, 200);
    inst.makeChildLinger(u_path, 200);
    inst.writeConfig(Installation::programList({{p, p_path, "run", "1"}, {u, u_path, "run", "0"}}, no_delay));
    startDaemon();
    const pid_t killed = inst.daemonPid();
    ASSERT_TRUE(waitForStarts(p_path, 1));
    ASSERT_TRUE(waitForStarts(u_path, 1));
    ASSERT_TRUE(waitUntil([&] { return inst.events(p_path).start != 0 && inst.events(u_path).start != 0; }));
    const pid_t old_p = startedPids(inst, p_path)[0];
    const pid_t old_u = startedPids(inst, u_path)[0];
    ASSERT_TRUE(waitUntil([&] { return inst.groupRecorded(p) && inst.groupRecorded(u); }));
    ASSERT_EQ(kill(killed, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return !processAlive(killed); }));
    ASSERT_TRUE(processAlive(old_p));
    ASSERT_TRUE(processAlive(old_u));

    startDaemon("stdout2.txt");
    ASSERT_TRUE(waitForStarts(p_path, 2)) << inst.log();
    ASSERT_TRUE(waitForStarts(u_path, 2)) << inst.log();
    ASSERT_TRUE(waitUntil([&] { return inst.runs(p_path).size() == 2 && inst.runs(u_path).size() == 2; }));
    EXPECT_FALSE(processAlive(old_p));
    EXPECT_FALSE(processAlive(old_u));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(inst.livePids(p), std::vector<pid_t>{startedPids(inst, p_path)[1]});
    EXPECT_EQ(inst.livePids(u), std::vector<pid_t>{startedPids(inst, u_path)[1]});
    EXPECT_EQ(inst.starts(p_path).size(), 2u);
    EXPECT_EQ(inst.starts(u_path).size(), 2u);
    // Stopped last listed first, each after the one after it ended, and both before the first new start.
    const auto p_runs = inst.runs(p_path), u_runs = inst.runs(u_path);
    ASSERT_NE(p_runs[0].end, 0);
    ASSERT_NE(u_runs[0].end, 0);
    EXPECT_LE(u_runs[0].end, p_runs[0].usr2);
    EXPECT_LE(p_runs[0].end, std::min(p_runs[1].start, u_runs[1].start));
    const std::string log = inst.log();
    const auto at_u = log.find("stopping " + u + " left running");
    const auto at_p = log.find("stopping " + p + " left running");
    ASSERT_NE(at_u, std::string::npos) << log;
    ASSERT_NE(at_p, std::string::npos) << log;
    EXPECT_LT(at_u, at_p) << log;
    EXPECT_LT(at_p, log.rfind("launched sub process PID: ")) << log;
}

// A leftover that does not end on SIGUSR2 is killed once its wait is over: a second copy beside it
// would fight it for its port.
TEST_F(Monitor, NewMonitorKillsALeftoverThatIgnoresTheStopSignal) {
    const std::string p = inst.uniqueName("i");
    const std::string p_path = inst.addChild(p);
    inst.makeChildLinger(p_path, -1);
    inst.writeConfig(Installation::programList({{p, p_path}}, no_delay));
    startDaemon();
    const pid_t killed = inst.daemonPid();
    ASSERT_TRUE(waitUntil([&] { return inst.events(p_path).start != 0; }));
    const pid_t old_p = startedPids(inst, p_path)[0];
    ASSERT_TRUE(waitUntil([&] { return inst.groupRecorded(p); }));
    ASSERT_EQ(kill(killed, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return !processAlive(killed); }));

    startDaemon("stdout2.txt");
    ASSERT_TRUE(waitUntil([&] { return inst.starts(p_path).size() == 2; }, 60s)) << inst.log();
    EXPECT_FALSE(processAlive(old_p));
    EXPECT_NE(inst.runs(p_path)[0].usr2, 0) << "killed without being asked to stop first";
    EXPECT_NE(inst.log().find(p + " did not end on SIGUSR2 within 30 s: killed PID " + std::to_string(old_p)),
              std::string::npos)
        << inst.log();
    EXPECT_EQ(inst.livePids(p).size(), 1u);
}

// Whether the daemon has begun its stop: it then holds only the first byte of run.pid.
bool stopBegun(const Installation& inst) {
    const int fd = open(inst.path("run.pid").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    query.l_start = 1;
    const bool begun = fcntl(fd, F_GETLK, &query) == 0 && query.l_type == F_UNLCK;
    close(fd);
    return begun;
}

// A stop that comes while a new monitor still waits for what a killed one left running wins: nothing
// of the list is started, and the daemon ends once the leftover has.
TEST_F(Monitor, StopDuringTheLeftoverStopStartsNothing) {
    const std::string p = inst.uniqueName("p");
    const std::string q = inst.uniqueName("q");
    const std::string p_path = inst.addChild(p);
    const std::string q_path = inst.addChild(q);
    inst.makeChildLinger(p_path, -1);  // holds the leftover stop until the test kills it
    inst.writeConfig(Installation::programList({{p, p_path}, {q, q_path}}, no_delay));
    startDaemon();
    const pid_t killed = inst.daemonPid();
    ASSERT_TRUE(waitUntil([&] { return inst.events(p_path).start != 0; }));
    ASSERT_TRUE(waitForStarts(q_path, 1));
    ASSERT_TRUE(waitUntil([&] { return inst.groupRecorded(p) && inst.groupRecorded(q); }));
    const pid_t old_p = startedPids(inst, p_path)[0];
    ASSERT_EQ(kill(killed, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return !processAlive(killed); }));

    startDaemon("stdout2.txt");
    const pid_t daemon = inst.daemonPid();
    ASSERT_TRUE(waitUntil([&] { return inst.events(p_path).usr2 != 0; })) << inst.log();
    ASSERT_EQ(kill(daemon, SIGUSR2), 0);
    ASSERT_TRUE(waitUntil([&] { return stopBegun(inst); })) << inst.log();
    // Later starts of p would end on the stop; only the leftover is held.
    fs::remove(p_path + ".linger");
    ASSERT_EQ(kill(old_p, SIGKILL), 0);
    EXPECT_TRUE(waitUntil([&] { return !processAlive(daemon); }, 20s)) << "the stop was not served";
    EXPECT_EQ(launchedPids(inst.log()).size(), 2u) << inst.log();
    EXPECT_EQ(inst.starts(p_path).size(), 1u);
    EXPECT_EQ(inst.starts(q_path).size(), 1u);
    EXPECT_FALSE(fs::exists(inst.path("run.pid")));
}

// The kinds of program a stop must reach, each beside an unrelated process of the same file that the
// same user runs (started here by the test), which no stop may reach: a script runs as its interpreter,
// and a program outside the installation is any other user of that file.
enum class Program_kind { shell_script, python_script, outside_binary };
enum class Stop_way { sigusr2, sigint, reload_renamed, reload_in_place, kill9_and_new_start };

struct StopTableCase {
    Program_kind kind;
    Stop_way way;
};

std::string caseName(const StopTableCase& c) {
    static const char* kinds[] = {"ShellScript", "PythonScript", "OutsideBinary"};
    static const char* ways[] = {"Sigusr2", "Sigint", "ReloadRenamed", "ReloadInPlace", "Kill9AndNewStart"};
    return std::string(kinds[static_cast<int>(c.kind)]) + ways[static_cast<int>(c.way)];
}

// The processes a start of the program recorded in its .starts line: the program and, for the shell
// script, the child it waits for.
std::vector<pid_t> pidsOfStart(const std::string& line) {
    std::vector<pid_t> pids;
    std::istringstream in(line);
    for (long pid = 0; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
    return pids;
}

class StopTable : public Monitor, public ::testing::WithParamInterface<StopTableCase> {
  protected:
    std::string addProgram(const std::string& name) {
        switch (GetParam().kind) {
            case Program_kind::shell_script:
                return inst.addShellScript(name);
            case Program_kind::python_script:
                return inst.addPythonScript(name);
            case Program_kind::outside_binary:
                break;
        }
        return inst.addOutsideChild(name);
    }
    // The lines of starts that the monitor made, the bystander's left out.
    std::vector<std::vector<pid_t>> monitorStarts(const std::string& exepath, pid_t bystander) const {
        std::vector<std::vector<pid_t>> out;
        for (const std::string& line : inst.starts(exepath)) {
            auto pids = pidsOfStart(line);
            if (!pids.empty() && pids[0] != bystander) out.push_back(std::move(pids));
        }
        return out;
    }
};

TEST_P(StopTable, StopsTheProgramAndNothingElse) {
    const Stop_way way = GetParam().way;
    const std::string name = inst.uniqueName("k");
    const std::string exepath = addProgram(name);
    const auto bystander_process = spawnDecoy(exepath);
    const pid_t bystander = bystander_process->pid();
    ASSERT_TRUE(waitUntil([&] {
        return countOf(readFile(exepath + ".starts"), std::to_string(bystander)) > 0;
    })) << "the bystander did not start";
    const std::string list = Installation::programList({{name, exepath}}, no_delay);
    inst.writeConfig(list);
    startDaemon();
    const pid_t daemon = inst.daemonPid();
    ASSERT_TRUE(waitUntil([&] { return monitorStarts(exepath, bystander).size() == 1; }, 10s)) << inst.log();
    const std::vector<pid_t> started = monitorStarts(exepath, bystander)[0];
    for (const pid_t pid : started) ASSERT_TRUE(processAlive(pid)) << pid;
    const auto allEnded = [&] {
        for (const pid_t pid : started) {
            if (processAlive(pid)) return false;
        }
        return true;
    };

    switch (way) {
        case Stop_way::sigusr2:
        case Stop_way::sigint:
            ASSERT_EQ(kill(daemon, way == Stop_way::sigusr2 ? SIGUSR2 : SIGINT), 0);
            EXPECT_TRUE(waitUntil([&] { return !processAlive(daemon); }, 10s)) << "ztprocess did not end";
            EXPECT_TRUE(waitUntil(allEnded, 10s)) << "the program outlived the stop";
            break;
        case Stop_way::reload_renamed:
        case Stop_way::reload_in_place:
            inst.writeConfig(Installation::programList({{name, exepath, "stop"}}, no_delay),
                             way == Stop_way::reload_renamed ? Write_mode::rename : Write_mode::in_place);
            EXPECT_TRUE(waitUntil(allEnded, 10s)) << "state stop did not stop the program";
            // The marker goes once the signal is sent.
            EXPECT_TRUE(waitUntil([&] { return !fs::exists(inst.path("notify/" + name + ".dat")); }));
            EXPECT_TRUE(inst.daemonRunning());
            break;
        case Stop_way::kill9_and_new_start:
            ASSERT_TRUE(waitUntil([&] { return inst.groupRecorded(name); }));
            ASSERT_EQ(kill(daemon, SIGKILL), 0);
            ASSERT_TRUE(waitUntil([&] { return !processAlive(daemon); }));
            ASSERT_TRUE(processAlive(started[0])) << "the program did not outlive its ztprocess";
            startDaemon("stdout2.txt");
            EXPECT_TRUE(waitUntil(allEnded, 10s)) << "the leftover was not stopped";
            EXPECT_TRUE(waitUntil([&] { return monitorStarts(exepath, bystander).size() == 2; }, 10s))
                << inst.log();
            break;
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(processAlive(bystander)) << "a stop reached an unrelated process of the same file";
    if (way == Stop_way::kill9_and_new_start) {
        // One copy of the program: the new one.
        const auto now = monitorStarts(exepath, bystander);
        ASSERT_EQ(now.size(), 2u);
        EXPECT_TRUE(processAlive(now[1][0]));
        EXPECT_EQ(inst.livePids(name).size(), 2u) << "the new copy and the bystander";
    }
}

std::vector<StopTableCase> stopTable() {
    std::vector<StopTableCase> cases;
    for (const Program_kind kind :
         {Program_kind::shell_script, Program_kind::python_script, Program_kind::outside_binary}) {
        for (const Stop_way way : {Stop_way::sigusr2, Stop_way::sigint, Stop_way::reload_renamed,
                                   Stop_way::reload_in_place, Stop_way::kill9_and_new_start})
            cases.push_back({kind, way});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Programs, StopTable, ::testing::ValuesIn(stopTable()),
                         [](const auto& info) { return caseName(info.param); });

// A list written the moment the first program runs (here by the program itself, as it starts)
// is carried out: the watch on it is in place before any program starts.
TEST_F(Monitor, AListWrittenAsTheFirstProgramStartsIsNotMissed) {
    const std::string name = inst.uniqueName("w");
    // The suite's shell script, which writes the list once it has said it started.
    const std::string exepath = inst.addShellScript(name);
    const std::string stop_list = inst.path(name + ".stop");
    std::ofstream(stop_list) << Installation::programList({{name, exepath, "stop"}}, no_delay);
    std::ofstream(exepath) << "#!/bin/sh\nsleep 600 &\necho \"$$ $!\" >> \"$0.starts\"\ncat '" << stop_list
                           << "' > '" << inst.path("config/server.ini") << "'\nwait\n";
    chmod(exepath.c_str(), 0755);
    inst.writeConfig(Installation::programList({{name, exepath}}, no_delay));
    startDaemon();
    ASSERT_TRUE(waitForStarts(exepath, 1)) << inst.output();
    const std::vector<pid_t> started = pidsOfStart(inst.starts(exepath)[0]);
    EXPECT_TRUE(waitUntil(
        [&] { return std::none_of(started.begin(), started.end(), [](pid_t p) { return processAlive(p); }); },
        10s))
        << "the list the program wrote was not carried out\n"
        << inst.output();
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(inst.path("notify/" + name + ".dat")); }));
    EXPECT_EQ(inst.starts(exepath).size(), 1u);
}

// The files a process has open, by the paths they were opened at.
std::vector<std::string> openFiles(pid_t pid) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        files.push_back(readLink(fd.path()));
    return files;
}

// server.ini holds the server key: a program started while a reload reads it must not inherit it. The
// list is a pipe here, which the test holds open while the program is restarted.
TEST_F(Monitor, ProgramStartedDuringAReloadDoesNotInheritTheList) {
    const std::string name = inst.uniqueName("d");
    const std::string exepath = inst.addShellScript(name);
    const std::string fds = exepath + ".fds";
    // Each start lists what it has open, then stays.
    std::ofstream(exepath) << "#!/bin/sh\n{ echo \"start $$\"; for fd in /proc/$$/fd/*; do readlink \"$fd\"; "
                              "done; echo end; } >>\"$0.fds\"\nexec sleep 600\n";
    chmod(exepath.c_str(), 0755);
    const std::string list = Installation::programList({{name, exepath}}, no_delay);
    const std::string server_ini = inst.path("config/server.ini");
    inst.writeConfig(list);
    startDaemon();
    const pid_t daemon = inst.daemonPid();
    ASSERT_TRUE(waitUntil([&] { return countOf(readFile(fds), "\nend\n") == 1; })) << inst.log();
    const pid_t first = std::atoi(readFile(fds).c_str() + std::string("start ").size());

    const std::string fifo = inst.path("config/.server.ini.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(rename(fifo.c_str(), server_ini.c_str()), 0);  // the watcher reloads, which waits for a writer
    int writer = -1;
    ASSERT_TRUE(waitUntil([&] {
        return (writer = open(server_ini.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0;
    })) << "no reload opened the list";
    ASSERT_TRUE(waitUntil([&] {
        const auto open_now = openFiles(daemon);
        return std::find(open_now.begin(), open_now.end(), server_ini) != open_now.end();
    }));
    ASSERT_EQ(kill(first, SIGKILL), 0);
    const bool restarted = waitUntil([&] { return countOf(readFile(fds), "\nend\n") == 2; });
    // The reload is let go on: a list of its own in place, then the pipe's reader sees its end.
    inst.writeConfig(list, Write_mode::rename);
    EXPECT_EQ(write(writer, list.data(), list.size()), static_cast<ssize_t>(list.size()));
    close(writer);
    ASSERT_TRUE(restarted) << inst.log();
    const std::string second = readFile(fds).substr(readFile(fds).find("\nend\n") + 5);
    EXPECT_EQ(second.find("server.ini"), std::string::npos) << second;

    ASSERT_EQ(kill(daemon, SIGUSR2), 0);
    EXPECT_TRUE(waitUntil([&] { return !processAlive(daemon); }, 10s)) << "the stop was not served";
}

// A leftover that ended while no ztprocess ran, its pid since taken by an unrelated process of the same
// file: the next ztprocess finds the record of the group it started and takes nothing for it.
TEST_F(Monitor, NewMonitorTakesNoLaterProcessForALeftoverOfTheSamePid) {
    if (getpid() != 1) GTEST_SKIP() << "needs a pid namespace of its own to hand out a chosen pid";
    const std::string name = inst.uniqueName("r");
    const std::string exepath = inst.addShellScript(name);
    inst.writeConfig(Installation::programList({{name, exepath}}, no_delay));
    startDaemon();
    const pid_t killed = inst.daemonPid();
    ASSERT_TRUE(waitForStarts(exepath, 1));
    const pid_t leftover = pidsOfStart(inst.starts(exepath)[0]).at(0);
    ASSERT_TRUE(waitUntil([&] { return inst.groupRecorded(name); }));
    ASSERT_EQ(kill(killed, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return !processAlive(killed); }));

    // We are the namespace's init: its orphans are ours to reap, and its next pid ours to choose.
    ASSERT_EQ(kill(-leftover, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return !fs::exists("/proc/" + std::to_string(leftover)); }));
    { std::ofstream("/proc/sys/kernel/ns_last_pid") << leftover - 1; }
    zt::test::ChildSpec spec;
    spec.argv = {exepath};
    spec.ownGroup = true;  // a group of the same number, too
    zt::test::ChildProcess bystander(std::move(spec));
    if (bystander.pid() != leftover)
        GTEST_SKIP() << "the pid " << leftover << " could not be handed out again";
    ASSERT_TRUE(waitForStarts(exepath, 2));

    startDaemon("stdout2.txt");
    ASSERT_TRUE(waitForStarts(exepath, 3)) << inst.log();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(processAlive(leftover)) << "a later process of the leftover's pid was stopped";
    EXPECT_EQ(inst.log().find("left running by an earlier ztprocess"), std::string::npos) << inst.log();
    EXPECT_EQ(inst.livePids(name).size(), 2u);
}

struct EndCase {
    const char* what;
    bool exits_by_itself;  // else the test kills it with sig
    int sig;
    const char* line;  // after "exited process PID: <pid>  "
};

class EndLine : public Monitor, public ::testing::WithParamInterface<EndCase> {};

// The log tells how a protected program ended: its exit code, or the signal that killed it.
TEST_P(EndLine, TellsTheExitCodeOrTheSignal) {
    const std::string name = inst.uniqueName("e");
    std::string exepath;
    if (GetParam().exits_by_itself) {
        exepath = inst.path("bin/" + name);
        fs::create_directories(inst.path("bin"));
        std::ofstream(exepath) << "#!/bin/sh\necho \"$$\" >> \"$0.starts\"\nexit 1\n";
        chmod(exepath.c_str(), 0755);
    } else {
        exepath = inst.addChild(name);
    }
    // Not started again while the test looks.
    inst.writeConfig(Installation::programList({{name, exepath}}, "restart_delay_ms=60000\n"));
    startDaemon();
    ASSERT_TRUE(waitForStarts(exepath, 1));
    const pid_t program = std::atoi(inst.starts(exepath)[0].c_str());
    if (!GetParam().exits_by_itself) {
        ASSERT_TRUE(waitUntil([&] { return processAlive(program); }));
        ASSERT_EQ(kill(program, GetParam().sig), 0);
    }
    const std::string line =
        "exited process PID: " + std::to_string(program) + "  " + GetParam().line + "\r\n";
    EXPECT_TRUE(waitUntil([&] { return inst.log().find(line) != std::string::npos; })) << line << inst.log();
    EXPECT_EQ(countOf(inst.log(), "errno:"), 0u) << inst.log();
}

INSTANTIATE_TEST_SUITE_P(Ends, EndLine,
                         ::testing::Values(EndCase{"ExitCode1", true, 0, "exit code: 1"},
                                           EndCase{"Sigkill", false, SIGKILL, "killed by signal 9 (SIGKILL)"},
                                           EndCase{"Sigterm", false, SIGTERM,
                                                   "killed by signal 15 (SIGTERM)"}),
                         [](const auto& info) { return std::string(info.param.what); });

// Two installations on one host run programs of the same names, each from its own files: a start, a
// stop through the program list and a whole stop of one leave the other's programs alone, also once
// the other's program file was replaced under its running program (a reinstall).
TEST_F(Monitor, TwoInstallationsOnOneHostStopOnlyTheirOwnPrograms) {
    Installation other;
    const std::string name = inst.uniqueName("t");
    const std::string mine = inst.addChild(name, "bin", Child_file::copy);
    const std::string theirs = other.addChild(name, "bin", Child_file::copy);
    inst.writeConfig(Installation::programList({{name, mine}}, no_delay));
    other.writeConfig(Installation::programList({{name, theirs}}, no_delay));
    ASSERT_EQ(other.runMonitor(), 0);
    ASSERT_TRUE(waitUntil([&] { return other.daemonRunning(); }));
    ASSERT_TRUE(waitUntil([&] { return other.starts(theirs).size() == 1; }));
    const pid_t their_program = startedPids(other, theirs)[0];
    const pid_t their_daemon = other.daemonPid();

    startDaemon();
    ASSERT_TRUE(waitForStarts(mine, 1));
    ASSERT_TRUE(waitUntil([&] { return inst.livePids(name).size() == 2; }));
    EXPECT_TRUE(processAlive(their_program)) << "a start stopped the other installation's program";

    // Through the program list.
    inst.writeConfig(Installation::programList({{name, mine, "stop"}}, no_delay));
    ASSERT_TRUE(waitUntil([&] { return !processAlive(startedPids(inst, mine)[0]); })) << inst.output();
    EXPECT_TRUE(processAlive(their_program)) << "a stop through the list reached the other installation";
    inst.writeConfig(Installation::programList({{name, mine}}, no_delay));
    ASSERT_TRUE(waitForStarts(mine, 2)) << inst.output();

    // The whole installation.
    const pid_t daemon = inst.daemonPid();
    ASSERT_EQ(kill(daemon, SIGUSR2), 0);
    ASSERT_TRUE(waitUntil([&] { return !processAlive(daemon); })) << inst.output();
    EXPECT_FALSE(processAlive(startedPids(inst, mine)[1]));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(processAlive(their_program)) << "a whole stop reached the other installation";
    EXPECT_EQ(other.starts(theirs).size(), 1u);
    EXPECT_TRUE(processAlive(their_daemon));

    // A program whose file was replaced while it runs is still the installation's.
    const std::string fresh = other.path("bin/.fresh");
    fs::copy_file(ZT_PROCESS_CHILD, fresh);
    fs::permissions(fresh, fs::perms::owner_all);
    fs::rename(fresh, theirs);
    ASSERT_EQ(kill(their_daemon, SIGUSR2), 0);
    EXPECT_TRUE(waitUntil([&] { return !processAlive(their_daemon) && !processAlive(their_program); }))
        << other.output();
}

// A copy of a running installation (cp -a) holds the original's records, which name the original's
// live groups; the copy's ztprocess, its programs its own, leaves the original's programs alone.
TEST_F(Monitor, CopyOfARunningInstallationLeavesTheOriginalsProgramsAlone) {
    const std::string name = inst.uniqueName("c");
    const std::string original = inst.addChild(name, "bin", Child_file::copy);
    inst.makeChildLinger(original, 200);
    inst.writeConfig(Installation::programList({{name, original}}, no_delay));
    startDaemon();
    ASSERT_TRUE(waitUntil([&] { return inst.events(original).start != 0 && inst.groupRecorded(name); }));
    const pid_t their_program = startedPids(inst, original)[0];

    Installation copy;
    fs::copy(inst.dir(), copy.dir(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    const std::string mine = copy.path("bin/" + name);
    for (const char* kept : {".starts", ".events"}) fs::remove(mine + kept);
    copy.writeConfig(Installation::programList({{name, mine}}, no_delay));
    ASSERT_TRUE(copy.groupRecorded(name));
    ASSERT_EQ(copy.runMonitor(), 0);
    ASSERT_TRUE(waitUntil([&] { return copy.daemonRunning(); })) << copy.output();
    ASSERT_TRUE(waitUntil([&] { return copy.events(mine).start != 0; })) << copy.log();

    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(processAlive(their_program)) << copy.log();
    EXPECT_EQ(inst.events(original).usr2, 0) << "the copy asked the original's program to stop";
    EXPECT_EQ(inst.starts(original).size(), 1u);
    EXPECT_EQ(copy.log().find("left running by an earlier ztprocess"), std::string::npos) << copy.log();
    const pid_t copy_daemon = copy.daemonPid();
    ASSERT_EQ(kill(copy_daemon, SIGUSR2), 0);
    ASSERT_TRUE(waitUntil([&] { return !processAlive(copy_daemon); }, 10s)) << copy.output();
    EXPECT_TRUE(processAlive(their_program)) << "the copy's stop reached the original";
}

// Programs of shapes whose processes leave the one group a stop signals: a script that ends while the
// child it started lives on (twice, then it stays), one whose child double-forks into a session of
// its own, and a program taken out of the list while it runs. A stop, and the start after a kill -9 of
// ztprocess, end every process they left.
enum class Shape { child_of_ended_main, double_fork_setsid, removed_from_list };
enum class Leftover_way { sigusr2, kill9_and_new_start };

struct ShapeCase {
    Shape shape;
    Leftover_way way;
};

std::string shapeName(const ShapeCase& c) {
    static const char* shapes[] = {"ChildOfEndedMain", "DoubleForkSetsid", "RemovedFromList"};
    static const char* ways[] = {"Sigusr2", "Kill9AndNewStart"};
    return std::string(shapes[static_cast<int>(c.shape)]) + ways[static_cast<int>(c.way)];
}

class Shapes : public Monitor, public ::testing::WithParamInterface<ShapeCase> {
  protected:
    std::string addProgram(const std::string& name) {
        const std::string exepath = inst.path("bin/" + name);
        fs::create_directories(inst.path("bin"));
        switch (GetParam().shape) {
            case Shape::child_of_ended_main:
                // Each line of .starts is a pid that must end at the stop.
                std::ofstream(exepath) << "#!/bin/sh\n"
                                          "if [ \"$(cat \"$0.starts\" 2>/dev/null | wc -l)\" -lt 2 ]; then\n"
                                          "  sleep 1000 &\n  echo \"$!\" >> \"$0.starts\"\n  exit 0\nfi\n"
                                          "echo \"$$\" >> \"$0.starts\"\nexec sleep 1000\n";
                break;
            case Shape::double_fork_setsid:
                std::ofstream(exepath) << "#!/bin/sh\n"
                                          "( setsid sh -c 'echo \"$$\" >> \"$1.starts\"; exec sleep 1000' sh "
                                          "\"$0\" & )\n"
                                          "echo \"$$\" >> \"$0.starts\"\nexec sleep 1000\n";
                break;
            case Shape::removed_from_list:
                return inst.addChild(name);
        }
        chmod(exepath.c_str(), 0755);
        return exepath;
    }
    // Lines the program's start writes: the two children left and the last start; the daemon and the
    // main process; the program.
    std::size_t expectedStarts() const {
        static const std::size_t lines[] = {3, 2, 1};
        return lines[static_cast<int>(GetParam().shape)];
    }
};

TEST_P(Shapes, EveryProcessTheProgramLeftEndsAtTheStop) {
    const Leftover_way way = GetParam().way;
    const std::string name = inst.uniqueName("s");
    const std::string exepath = addProgram(name);
    const std::string other = inst.uniqueName("o");
    const std::string other_path = inst.addChild(other);
    inst.writeConfig(Installation::programList({{name, exepath}, {other, other_path}}, no_delay));
    startDaemon();
    const pid_t daemon = inst.daemonPid();
    ASSERT_TRUE(waitForStarts(exepath, expectedStarts())) << inst.log();
    ASSERT_TRUE(waitForStarts(other_path, 1));
    std::vector<pid_t> left;
    for (const std::string& line : inst.starts(exepath)) left.push_back(std::atoi(line.c_str()));
    for (const pid_t pid : left) ASSERT_TRUE(waitUntil([&] { return processAlive(pid); })) << pid;
    if (GetParam().shape == Shape::removed_from_list) {
        inst.writeConfig(Installation::programList({{other, other_path}}, no_delay));
        ASSERT_TRUE(waitUntil([&] { return countOf(inst.output(), "loadServerConfig") >= 2; }));
    }
    const auto allEnded = [&] {
        return std::none_of(left.begin(), left.end(), [](pid_t pid) { return processAlive(pid); });
    };

    if (way == Leftover_way::sigusr2) {
        ASSERT_EQ(kill(daemon, SIGUSR2), 0);
        EXPECT_TRUE(waitUntil([&] { return !processAlive(daemon); }, 10s)) << "ztprocess did not end";
        EXPECT_TRUE(allEnded()) << "left running by the stop; " << inst.log();
        return;
    }
    ASSERT_TRUE(waitUntil([&] { return inst.groupRecorded(other); }));
    ASSERT_EQ(kill(daemon, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return !processAlive(daemon); }));
    ASSERT_FALSE(allEnded()) << "nothing outlived ztprocess";
    startDaemon("stdout2.txt");
    ASSERT_TRUE(waitForStarts(other_path, 2)) << inst.log();
    EXPECT_TRUE(waitUntil(allEnded)) << "left running by the next start; " << inst.log();
    EXPECT_NE(inst.log().find("stopping " + name + " left running by an earlier ztprocess"),
              std::string::npos)
        << inst.log();
}

INSTANTIATE_TEST_SUITE_P(
    Programs, Shapes,
    ::testing::Values(ShapeCase{Shape::child_of_ended_main, Leftover_way::sigusr2},
                      ShapeCase{Shape::child_of_ended_main, Leftover_way::kill9_and_new_start},
                      ShapeCase{Shape::double_fork_setsid, Leftover_way::sigusr2},
                      ShapeCase{Shape::double_fork_setsid, Leftover_way::kill9_and_new_start},
                      ShapeCase{Shape::removed_from_list, Leftover_way::sigusr2},
                      ShapeCase{Shape::removed_from_list, Leftover_way::kill9_and_new_start}),
    [](const auto& info) { return shapeName(info.param); });

// A record names a group by numbers only: once its leader and its session's leader are gone, an
// unrelated process may hold both, and is nothing of ours.
TEST_F(Monitor, RecordWhoseLeaderAndSessionLeaderAreGoneIsNotTakenOnItsNumbers) {
    const std::string name = inst.uniqueName("n");
    const std::string exepath = inst.addChild(name);
    inst.writeConfig(Installation::programList({{name, exepath}}, no_delay));
    // A shell in a session of its own that leaves a sleep behind in its group and session, then ends.
    const std::string pid_file = inst.path("bystander.pid");
    zt::test::ChildSpec spec;
    spec.argv = {"setsid", "sh", "-c", "sleep 1000 & echo \"$$ $!\" > \"$1\"", "sh", pid_file};
    zt::test::ChildProcess starter(std::move(spec));
    ASSERT_TRUE(starter.wait(10).has_value());
    std::istringstream ids(readFile(pid_file));
    pid_t leader = 0;
    pid_t bystander = 0;
    ASSERT_TRUE(ids >> leader >> bystander);
    struct Cleanup {
        pid_t pid;
        ~Cleanup() { kill(pid, SIGKILL); }
    } cleanup{bystander};
    ASSERT_TRUE(processAlive(bystander));
    ASSERT_EQ(getpgid(bystander), leader);
    ASSERT_EQ(getsid(bystander), leader);
    std::ofstream(inst.path("notify/" + name + ".pid")) << leader << " 0 " << leader << "\n";

    startDaemon();
    ASSERT_TRUE(waitForStarts(exepath, 1)) << inst.log();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(processAlive(bystander)) << inst.log();
    EXPECT_EQ(inst.log().find("left running by an earlier ztprocess"), std::string::npos) << inst.log();
}

struct RecordCase {
    const char* what;
    std::function<void(const std::string& record, const std::string& outside)> make;
    const char* file = ".pid";  // the group record, or ".dat": the run marker
};

class OddRecord : public Monitor, public ::testing::WithParamInterface<RecordCase> {};

// A record or run marker that is no small regular file holds up nothing: not read, and replaced, not
// written through, by the one of the next start.
TEST_P(OddRecord, IsNeitherReadNorWrittenThrough) {
    const std::string name = inst.uniqueName("f");
    const std::string exepath = inst.addChild(name);
    inst.writeConfig(Installation::programList({{name, exepath}}, no_delay));
    const std::string record = inst.path("notify/" + name + GetParam().file);
    const std::string outside = inst.path("outside.txt");
    std::ofstream(outside) << "kept\n";
    GetParam().make(record, outside);

    startDaemon();
    ASSERT_TRUE(waitForStarts(exepath, 1)) << inst.log();
    ASSERT_TRUE(waitUntil([&] {
        std::error_code ec;
        return fs::is_regular_file(fs::symlink_status(record, ec)) && !readFile(record).empty();
    })) << "no record of the start";
    EXPECT_EQ(readFile(outside), "kept\n") << "the record was written through a link";
    const pid_t daemon = inst.daemonPid();
    ASSERT_EQ(kill(daemon, SIGUSR2), 0);
    EXPECT_TRUE(waitUntil([&] { return !processAlive(daemon); }, 10s)) << "the stop was not served";
    EXPECT_TRUE(inst.livePids(name).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Files, OddRecord,
    ::testing::Values(
        RecordCase{"Fifo", [](const std::string& r, const std::string&) { mkfifo(r.c_str(), 0644); }},
        RecordCase{"LinkToDevZero",
                   [](const std::string& r, const std::string&) { fs::create_symlink("/dev/zero", r); }},
        RecordCase{"LinkToAFile",
                   [](const std::string& r, const std::string& o) { fs::create_symlink(o, r); }},
        RecordCase{"Oversized",
                   [](const std::string& r, const std::string&) {
                       std::ofstream(r) << "1234 0 1234" << std::string(1 << 20, ' ') << "\n";
                   }},
        RecordCase{"MarkerFifo", [](const std::string& r, const std::string&) { mkfifo(r.c_str(), 0644); },
                   ".dat"},
        RecordCase{"MarkerLinkToAFile",
                   [](const std::string& r, const std::string& o) { fs::create_symlink(o, r); }, ".dat"}),
    [](const auto& info) { return std::string(info.param.what); });

// A process that carries the installation's identity but that ztprocess may not signal (here: one of
// another user, with ztprocess lacking the privilege to signal it) is logged as not signalled, not as
// stopped or killed, and holds up no start.
TEST_F(Monitor, LeftoverThatMayNotBeSignalledIsLoggedAsSuch) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string name = inst.uniqueName("m");
    const std::string exepath = inst.addChild(name, "bin", Child_file::copy);
    chmod(inst.dir().c_str(), 0755);
    chmod(inst.path("bin").c_str(), 0777);
    zt::test::ChildSpec spec;
    spec.argv = {"setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                 "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", exepath};
    spec.env = {{"ZTPROCESS_INSTALLATION", fs::canonical(inst.dir()).string()},
                {"ZTPROCESS_RUN", "1.1"},
                {"ZTPROCESS_PROGRAM", name}};
    zt::test::ChildProcess foreign(std::move(spec));
    ASSERT_TRUE(waitForStarts(exepath, 1));
    const pid_t foreign_pid = std::atoi(inst.starts(exepath)[0].c_str());
    ASSERT_TRUE(processAlive(foreign_pid));
    inst.writeConfig(Installation::programList({{name, exepath}}, no_delay));
    inst.setLauncher({"setpriv", "--bounding-set=-kill", "--"});

    startDaemon();
    ASSERT_TRUE(waitForStarts(exepath, 2)) << inst.log();
    EXPECT_TRUE(processAlive(foreign_pid));
    const std::string log = inst.log();
    EXPECT_NE(log.find(name + ": SIGUSR2 could not be sent to PID " + std::to_string(foreign_pid) +
                       " (Operation not permitted)"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("killed PID"), std::string::npos) << log;
    foreign.kill(SIGKILL);
}

// A start by a user who does not own config/ (root, typically, by hand) would leave files the
// installation's user cannot change: refused, naming the user to run as, before anything is written.
TEST_F(Monitor, StartByAnotherUserThanTheOwnerOfConfigIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give config/ to another user";
    const std::string a = inst.uniqueName("a");
    const std::string a_path = inst.addChild(a);
    inst.writeConfig(Installation::programList({{a, a_path}}, no_delay));
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string user = nobody->pw_name;
    ASSERT_EQ(chown(inst.path("config").c_str(), nobody->pw_uid, nobody->pw_gid), 0);

    EXPECT_EQ(inst.runMonitor({}, "refused.txt"), 1);
    const std::string out = inst.output("refused.txt");
    EXPECT_NE(out.find("runs as " + user), std::string::npos) << out;
    EXPECT_NE(out.find("sudo -u " + user), std::string::npos) << out;
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(inst.starts(a_path).empty());
    EXPECT_FALSE(fs::exists(inst.path("run.pid")));
    EXPECT_FALSE(fs::exists(inst.path("ztprocess.log")));
}

struct PidFileCase {
    const char* what;
    std::function<void(const std::string&)> make;  // makes run.pid at the path something it cannot open
    const char* reason;
};

class UnusablePidFile : public Monitor, public ::testing::WithParamInterface<PidFileCase> {};

// Without a run.pid it can write the monitor starts nothing: it says why and ends with 1.
TEST_P(UnusablePidFile, StartsNothingSaysWhyAndFails) {
    const std::string a = inst.uniqueName("a");
    const std::string a_path = inst.addChild(a);
    inst.writeConfig(Installation::programList({{a, a_path}}, no_delay));
    GetParam().make(inst.path("run.pid"));

    EXPECT_EQ(inst.runMonitor(), 1);
    const std::string said =
        inst.path("run.pid") + " cannot be opened for writing (" + GetParam().reason + ")";
    EXPECT_NE(inst.output().find(said), std::string::npos) << inst.output();
    EXPECT_TRUE(waitUntil([&] { return inst.log().find(said) != std::string::npos; })) << inst.log();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(inst.starts(a_path).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnusablePidFile,
    ::testing::Values(PidFileCase{"Directory", [](const std::string& p) { fs::create_directory(p); },
                                  "Is a directory"},
                      PidFileCase{"Link", [](const std::string& p) { fs::create_symlink("/nonexistent", p); },
                                  "Too many levels of symbolic links"}),
    [](const auto& info) { return std::string(info.param.what); });

// The pid in run.pid outlives the monitor only as long as the monitor does.
TEST_F(Monitor, EndedMonitorLeavesNoPidInRunPid) {
    const std::string a = inst.uniqueName("a");
    inst.writeConfig(Installation::programList({{a, inst.addChild(a)}}, no_delay));
    startDaemon();
    const pid_t daemon = inst.daemonPid();
    ASSERT_EQ(kill(daemon, SIGINT), 0);
    ASSERT_TRUE(waitUntil([&] { return !processAlive(daemon); }));
    EXPECT_TRUE(fs::exists(inst.path("run.pid")));
    EXPECT_EQ(readFile(inst.path("run.pid")), "");
}

struct ListCase {
    const char* what;
    std::function<void(const std::string&)> make;  // makes config/server.ini at the path unusable
    const char* reason;
};

class UnusableProgramList : public Monitor, public ::testing::WithParamInterface<ListCase> {};

// A daemon without a usable program list would start nothing, or end at once: the start says why and
// fails instead, before any daemon or run.pid exists.
TEST_P(UnusableProgramList, StartSaysWhyAndFails) {
    // Root reads and writes whatever the mode says (the installation tests run it as another user).
    if (geteuid() == 0 && std::string(GetParam().reason) == "Permission denied") GTEST_SKIP() << "root";
    GetParam().make(inst.path("config/server.ini"));

    EXPECT_EQ(inst.runMonitor(), 1);
    const std::string said = inst.path("config/server.ini") + " cannot be read and written (" +
                             GetParam().reason + "): nothing is started";
    EXPECT_NE(inst.output().find(said), std::string::npos) << inst.output();
    EXPECT_NE(inst.log().find(said), std::string::npos) << inst.log();
    EXPECT_EQ(inst.log().substr(inst.log().size() - 3), ". \n") << "no closing line";
    EXPECT_FALSE(fs::exists(inst.path("run.pid")));
    EXPECT_EQ(inst.output().find("loadServerConfig"), std::string::npos) << "a daemon started";
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnusableProgramList,
    ::testing::Values(
        ListCase{"Missing", [](const std::string&) {}, "No such file or directory"},
        ListCase{"Directory", [](const std::string& p) { fs::create_directory(p); }, "Is a directory"},
        ListCase{"DanglingLink", [](const std::string& p) { fs::create_symlink("/nonexistent", p); },
                 "No such file or directory"},
        ListCase{"ReadOnly",
                 [](const std::string& p) {
                     std::ofstream(p) << Installation::programList({});
                     chmod(p.c_str(), 0400);
                 },
                 "Permission denied"}),
    [](const auto& info) { return std::string(info.param.what); });

struct ListValueCase {
    const char* what;
    // The file's text for one program called name at path.
    std::function<std::string(const std::string& name, const std::string& path)> text;
    // Refused: what the start says before ": nothing is started" (after the file's path); empty: it
    // starts the program, or, with lists_nothing, runs and says that it lists no program.
    std::string refused;
    bool lists_nothing = false;
};

void PrintTo(const ListValueCase& c, std::ostream* out) {
    *out << c.what;
}

std::string oneProgram(const std::string& name, const std::string& path, const std::string& extra = "") {
    return Installation::programList({{name, path}}, extra);
}

// The list with its count written as count.
std::string countedAs(const std::string& name, const std::string& path, const std::string& count) {
    std::string text = oneProgram(name, path);
    const std::string plain = "linux=1\n";
    return text.replace(text.find(plain), plain.size(), "linux=" + count + "\n");
}

class ProgramListValues : public Monitor, public ::testing::WithParamInterface<ListValueCase> {};

// A count or delay that is no number or out of range, and a list without its count or section, are
// refused at the start with the file and the key; the forms beside them start the program.
TEST_P(ProgramListValues, StartRunsTheListOrSaysWhichValueItRefuses) {
    const ListValueCase& c = GetParam();
    const std::string a = inst.uniqueName("a");
    const std::string a_path = inst.addChild(a);
    inst.writeConfig(c.text(a, a_path));
    if (!c.refused.empty()) {
        EXPECT_EQ(inst.runMonitor(), 1);
        const std::string said = inst.path("config/server.ini") + c.refused + ": nothing is started\r\n";
        EXPECT_NE(inst.output().find(said), std::string::npos) << inst.output();
        EXPECT_EQ(countOf(inst.log(), said), 1u) << inst.log();
        EXPECT_FALSE(fs::exists(inst.path("run.pid")));
        EXPECT_EQ(inst.output().find("loadServerConfig"), std::string::npos) << "a daemon started";
        EXPECT_TRUE(inst.starts(a_path).empty());
        return;
    }
    startDaemon();
    const pid_t daemon = inst.daemonPid();
    if (c.lists_nothing) {
        const std::string said =
            inst.path("config/server.ini") + " lists no program: nothing is started until one is added\r\n";
        EXPECT_TRUE(waitUntil([&] { return inst.log().find(said) != std::string::npos; })) << inst.log();
    } else {
        EXPECT_TRUE(waitForStarts(a_path, 1)) << inst.output();
    }
    // And it is served: the stop ends it.
    ASSERT_EQ(kill(daemon, SIGUSR2), 0);
    EXPECT_TRUE(waitUntil([&] { return !processAlive(daemon); }, 40s));
    EXPECT_TRUE(inst.livePids(a).empty());
}

INSTANTIATE_TEST_SUITE_P(
    ServerIni, ProgramListValues,
    ::testing::Values(
        ListValueCase{"Plain", [](auto& n, auto& p) { return oneProgram(n, p); }, ""},
        ListValueCase{"ByteOrderMark", [](auto& n, auto& p) { return "\xEF\xBB\xBF" + oneProgram(n, p); },
                      ""},
        ListValueCase{"CountWithBlanksAndSign", [](auto& n, auto& p) { return countedAs(n, p, " +1 "); }, ""},
        ListValueCase{"LargestCount", [](auto& n, auto& p) { return countedAs(n, p, "2147483647"); }, ""},
        ListValueCase{"Delays",
                      [](auto& n, auto& p) {
                          return oneProgram(n, p, "restart_delay_ms=1\nrestart_delay_max_ms=2147483647\n");
                      },
                      ""},
        ListValueCase{"NoProgram", [](auto& n, auto& p) { return countedAs(n, p, "0"); }, "", true},
        ListValueCase{"EmptyFile", [](auto&, auto&) { return std::string(); }, " has no [ztprocess] section"},
        ListValueCase{"MisspelledSection",
                      [](auto& n, auto& p) {
                          std::string text = oneProgram(n, p);
                          return text.replace(0, 11, "[ztproces]");
                      },
                      " has no [ztprocess] section"},
        ListValueCase{"NoCount",
                      [](auto& n, auto& p) {
                          std::string text = oneProgram(n, p);
                          return text.replace(text.find("linux=1\n"), 8, "");
                      },
                      " has no linux in [ztprocess]"},
        ListValueCase{"CountNotANumber", [](auto& n, auto& p) { return countedAs(n, p, "abc"); },
                      ": linux \"abc\" in [ztprocess] is not a number of programs from 0 to 2147483647"},
        ListValueCase{
            "CountBeyondInt", [](auto& n, auto& p) { return countedAs(n, p, "99999999999"); },
            ": linux \"99999999999\" in [ztprocess] is not a number of programs from 0 to 2147483647"},
        ListValueCase{"DelayNotANumber",
                      [](auto& n, auto& p) { return oneProgram(n, p, "restart_delay_ms=abc\n"); },
                      ": restart_delay_ms \"abc\" in [ztprocess] is not a number of milliseconds from 1 to "
                      "2147483647"},
        ListValueCase{
            "DelayNegative", [](auto& n, auto& p) { return oneProgram(n, p, "restart_delay_ms=-1\n"); },
            ": restart_delay_ms \"-1\" in [ztprocess] is not a number of milliseconds from 1 to 2147483647"},
        ListValueCase{
            "DelayZero", [](auto& n, auto& p) { return oneProgram(n, p, "restart_delay_ms=0\n"); },
            ": restart_delay_ms \"0\" in [ztprocess] is not a number of milliseconds from 1 to 2147483647"},
        ListValueCase{"LongestDelayZero",
                      [](auto& n, auto& p) { return oneProgram(n, p, "restart_delay_max_ms=0\n"); },
                      ": restart_delay_max_ms \"0\" in [ztprocess] is not a number of milliseconds from 1 to "
                      "2147483647"}),
    [](const auto& info) { return std::string(info.param.what); });

// Rewritten while the suite runs, a value that is refused cannot end the start: it is logged once a
// reload, and what runs goes on as it was.
TEST_F(Monitor, ReloadOfARefusedValueSaysSoAndKeepsWhatRuns) {
    const std::string a = inst.uniqueName("a");
    const std::string b = inst.uniqueName("b");
    const std::string a_path = inst.addChild(a);
    const std::string b_path = inst.addChild(b);
    inst.writeConfig(Installation::programList({{a, a_path}}, no_delay));
    startDaemon();
    ASSERT_TRUE(waitForStarts(a_path, 1));
    const auto reloads = [&] { return countOf(inst.output(), "loadServerConfig : "); };
    const std::string file = inst.path("config/server.ini");

    inst.writeConfig(Installation::programList({{a, a_path}, {b, b_path}}, "restart_delay_ms=abc\n"));
    ASSERT_TRUE(waitUntil([&] { return reloads() == 2; })) << inst.output();
    ASSERT_TRUE(waitForStarts(b_path, 1)) << inst.output();
    EXPECT_EQ(countOf(inst.log(), file + ": restart_delay_ms \"abc\" in [ztprocess] is not a number of "
                                         "milliseconds from 1 to 2147483647: the delay in use is kept\r\n"),
              1u)
        << inst.log();

    // b set to stop under a count that is no number: nothing of the list is applied.
    std::string text = Installation::programList({{a, a_path}, {b, b_path, "stop"}}, no_delay);
    text.replace(text.find("linux=2\n"), 8, "linux=two\n");
    inst.writeConfig(text);
    ASSERT_TRUE(waitUntil([&] { return reloads() == 3; })) << inst.output();
    ASSERT_TRUE(waitUntil([&] {
        return inst.log().find("the programs are left as they are") != std::string::npos;
    })) << inst.log();
    EXPECT_EQ(countOf(inst.log(), file + ": linux \"two\" in [ztprocess] is not a number of programs from 0 "
                                         "to 2147483647: the programs are left as they are\r\n"),
              1u)
        << inst.log();
    EXPECT_EQ(inst.livePids(a).size(), 1u);
    EXPECT_EQ(inst.livePids(b).size(), 1u);
    EXPECT_EQ(inst.output().find("monitor " + b + " stopped."), std::string::npos);

    // Mended: it applies.
    inst.writeConfig(Installation::programList({{a, a_path}, {b, b_path, "stop"}}, no_delay));
    EXPECT_TRUE(waitUntil([&] { return inst.livePids(b).empty(); })) << inst.output();
    EXPECT_EQ(inst.livePids(a).size(), 1u);
}

// A stop takes as long as its programs take to end. A start meanwhile must not take the copy on its
// way out for one that runs (and end, leaving nothing once the copy is gone): it says so and fails.
TEST_F(Monitor, StartWhileACopyStopsIsRefusedAndALaterOneStarts) {
    const std::string a = inst.uniqueName("a");
    const std::string a_path = inst.addChild(a);
    inst.makeChildLinger(a_path, -1);  // holds the stop until the test kills it
    inst.writeConfig(Installation::programList({{a, a_path}}, no_delay));
    startDaemon();
    const pid_t daemon = inst.daemonPid();
    ASSERT_TRUE(waitUntil([&] { return inst.events(a_path).start != 0; }));

    ASSERT_EQ(kill(daemon, SIGUSR2), 0);
    ASSERT_TRUE(waitUntil([&] { return inst.events(a_path).usr2 != 0; })) << inst.output();
    ASSERT_TRUE(processAlive(daemon));
    EXPECT_EQ(inst.runMonitor({}, "during.txt"), 1);
    const std::string said = "the copy of this daemon that runs as PID " + std::to_string(daemon) +
                             " is stopping: nothing is started";
    EXPECT_NE(inst.output("during.txt").find(said), std::string::npos) << inst.output("during.txt");
    EXPECT_EQ(inst.output("during.txt").find("Existing a copy"), std::string::npos);
    EXPECT_NE(inst.log().find(said), std::string::npos) << inst.log();
    EXPECT_EQ(countOf(inst.output(), "loadServerConfig : "), 1u) << "the stopping copy was asked to reload";
    EXPECT_EQ(inst.starts(a_path).size(), 1u);

    for (const pid_t pid : inst.livePids(a)) kill(pid, SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return !processAlive(daemon); })) << inst.output();
    startDaemon("after.txt");
    EXPECT_NE(inst.daemonPid(), daemon);
    EXPECT_TRUE(waitForStarts(a_path, 2)) << inst.log();
}

// A pseudo-terminal for a start from an operator's shell.
class Terminal {
  public:
    Terminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        name_ = ptsname(master_);
        slave_ = open(name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~Terminal() {
        closeSlave();
        if (master_ >= 0) close(master_);
    }
    bool ok() const { return slave_ >= 0; }
    int slave() const { return slave_; }
    const std::string& name() const { return name_; }
    void closeSlave() {
        if (slave_ >= 0) close(slave_);
        slave_ = -1;
    }
    // What was written to the terminal so far.
    std::string read() {
        char buffer[4096];
        for (ssize_t n; (n = ::read(master_, buffer, sizeof(buffer))) > 0;) text_.append(buffer, n);
        return text_;
    }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string name_;
    std::string text_;
};

// Runs ztprocess in the installation with its standard output on the terminal; its exit code.
int runOnTerminal(Installation& inst, Terminal& terminal) {
    zt::test::ChildSpec spec;
    spec.argv = {zt::test::binaryPath("ztprocess")};
    spec.dir = inst.dir();
    spec.stdoutFd = terminal.slave();
    spec.errFile = "stderr.txt";
    zt::test::ChildProcess monitor(std::move(spec));
    const auto status = monitor.wait(10);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// Started from a shell by hand, the daemon outlives the terminal: its output goes to log/ztprocess.out,
// which the installation's own user makes, and the terminal shows only the start.
TEST_F(Monitor, StartedFromATerminalTheDaemonWritesItsOutputIntoLog) {
    Terminal terminal;
    ASSERT_TRUE(terminal.ok());
    const std::string a = inst.uniqueName("a");
    const std::string a_path = inst.addChild(a);
    inst.writeConfig(Installation::programList({{a, a_path}}, no_delay));

    ASSERT_EQ(runOnTerminal(inst, terminal), 0) << inst.output("stderr.txt");
    ASSERT_TRUE(waitUntil([&] { return inst.daemonRunning(); }));
    const pid_t daemon = inst.daemonPid();
    ASSERT_TRUE(waitForStarts(a_path, 1));
    const std::string out = inst.path("log/ztprocess.out");
    ASSERT_TRUE(waitUntil([&] { return readFile(out).find("loadServerConfig : ") != std::string::npos; }))
        << readFile(out);
    EXPECT_EQ(readLink("/proc/" + std::to_string(daemon) + "/fd/1"), out);
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(daemon) + "/fd")) {
        EXPECT_NE(readLink(fd.path()), terminal.name()) << "the daemon holds the terminal as " << fd.path();
    }
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    ASSERT_EQ(kill(daemon, SIGUSR2), 0);
    ASSERT_TRUE(waitUntil([&] { return !processAlive(daemon); }));
    EXPECT_NE(readFile(out).find("kill -USR2 result: " + a), std::string::npos) << readFile(out);
    const std::string shown = terminal.read();
    EXPECT_NE(shown.find("ztprocess ----------------------222"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("loadServerConfig"), std::string::npos) << shown;
}

TEST_F(Monitor, StartedFromATerminalWithoutAnOutputFileItCanWriteStartsNothing) {
    Terminal terminal;
    ASSERT_TRUE(terminal.ok());
    const std::string a = inst.uniqueName("a");
    const std::string a_path = inst.addChild(a);
    inst.writeConfig(Installation::programList({{a, a_path}}, no_delay));
    fs::create_directories(inst.path("log/ztprocess.out"));

    EXPECT_EQ(runOnTerminal(inst, terminal), 1);
    const std::string said = inst.path("log/ztprocess.out") +
                             " cannot be opened for appending (Is a directory): nothing is started";
    EXPECT_NE(inst.output("stderr.txt").find(said), std::string::npos) << inst.output("stderr.txt");
    EXPECT_NE(inst.log().find(said), std::string::npos) << inst.log();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(inst.starts(a_path).empty());
    EXPECT_FALSE(fs::exists(inst.path("run.pid")));
}

}  // namespace
