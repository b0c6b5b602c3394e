// A monitor's thread in this process, held by the launch hook between its look at the state and the
// start of the program, so that a change of the state lands exactly there. Shutdown, which each test
// ends with, lasts for the process: one test a binary run (ctest runs each on its own).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "temp_dir.h"
#include "wait.h"
#include "ztprocess/fun_monitor.h"

namespace {

// Holds the monitor's thread at each start it is about to make until the test lets it through, and
// counts the starts it then did not make.
class LaunchGate {
  public:
    LaunchGate() {
        Tfun_monitor::SetLaunchHook([this](const std::string&, Tfun_monitor::Launch_step step) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (step == Tfun_monitor::Launch_step::not_started) {
                ++not_started_;
                changed_.notify_all();
                return;
            }
            const int mine = ++arrived_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_ >= mine; });
        });
    }
    ~LaunchGate() {
        Tfun_monitor::SetLaunchHook({});
        release(1'000'000);
    }
    int arrived() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return arrived_;
    }
    int notStarted() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return not_started_;
    }
    // Lets through every arrival up to n.
    void release(int n) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            released_ = n;
        }
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    int released_ = 0;
    int not_started_ = 0;
};

std::size_t linesOf(const std::string& path) {
    std::ifstream in(path);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

// A reload that sets the program to "stop" while its monitor is on its way from the wait to the start:
// the stop finds nothing to signal, so the start must not happen either.
TEST(MonitorLaunch, AStopAskedForBeforeTheLaunchWins) {
    const zt::test::TempDir dir("zt-monitor");
    const std::string program =
        dir.write("gated", "#!/bin/sh\necho \"$$\" >> \"$0.starts\"\nexec sleep 600\n");
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    const std::string starts = program + ".starts";
    Tfun_monitor::SetPacing({std::chrono::milliseconds(0), std::chrono::milliseconds(0)});

    LaunchGate gate;
    Tfun_monitor monitor(program, "gated", "run", "1");
    // Whatever failed: no start from here on, the thread let through, the program stopped and the
    // thread joined.
    const struct Ending {
        LaunchGate& gate;
        Tfun_monitor& monitor;
        ~Ending() {
            monitor.SetState("stop");
            Tfun_monitor::BeginShutdown();
            gate.release(1'000'000);
            monitor.StopProcess();
            zt::test::waitUntil([&] { return monitor.Processes().empty(); }, 30);
            monitor.Stop();
        }
    } ending{gate, monitor};
    monitor.Start();
    ASSERT_TRUE(zt::test::waitUntil([&] { return gate.arrived() == 1; }, 30));
    // What a reload to "stop" does.
    monitor.SetState("stop");
    monitor.StopProcess();
    gate.release(1);
    // Had it started the program, the monitor would wait for its end and say nothing more.
    ASSERT_TRUE(zt::test::waitUntil([&] { return gate.notStarted() == 1 || linesOf(starts) > 0; }, 30));
    ASSERT_EQ(gate.notStarted(), 1);
    EXPECT_EQ(linesOf(starts), 0u) << "started although the stop came first";

    // Asked to run again, it starts the program once.
    monitor.SetState("run");
    ASSERT_TRUE(zt::test::waitUntil([&] { return gate.arrived() == 2; }, 30));
    gate.release(2);
    EXPECT_TRUE(zt::test::waitUntil([&] { return linesOf(starts) == 1; }, 30));
    EXPECT_TRUE(zt::test::waitUntil([&] { return monitor.pid() > 0; }, 30));
}

}  // namespace
