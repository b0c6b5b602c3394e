// A temporary installation directory for ztprocess with stand-in programs of names unique to the run,
// and the means to start the real ztprocess there and watch what it does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace zt::test::process {

using namespace std::chrono_literals;

struct Program {
    std::string name;
    std::string exepath;  // empty: ztprocess looks for the installation directory plus the name
    std::string state = "run";
    std::string protect = "1";
};

enum class Write_mode { in_place, rename, in_place_slowly };

// A stand-in as a link to the one stand-in binary, or as a file of its own (as each installation has its
// own programs).
enum class Child_file { link, copy };

// What a lingering stand-in recorded (CLOCK_MONOTONIC ns, 0 when not recorded).
struct Child_events {
    long long start = 0;
    long long usr2 = 0;
    long long end = 0;
};

// Polls cond every 20 ms (reaping orphans meanwhile) until it holds or the deadline passes. The
// default is long: what is waited for must come, and a loaded machine under ThreadSanitizer is slow.
bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds deadline = 30s);
using zt::test::readFile;
// Alive and not a zombie.
bool processAlive(pid_t pid);
std::string processName(pid_t pid);
std::vector<std::string> splitLines(const std::string& text);
std::size_t countOf(const std::string& text, const std::string& what);

class Installation {
  public:
    // folder: how the installation's folder under the temporary directory begins.
    explicit Installation(const std::string& folder = "ztp");
    ~Installation();
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    const std::string& dir() const { return dir_.path(); }
    std::string path(const std::string& rel) const { return dir_ / rel; }
    // Whether ztprocess has recorded the process group it started the program in; it writes the
    // record just after the start, so a program can be seen running before it.
    bool groupRecorded(const std::string& program) const;
    // A program name unique to this run, at most 15 characters (the length pgrep -x can match).
    std::string uniqueName(const std::string& suffix) const;

    // Links the stand-in program under name into subdir (relative to the installation) and returns its path.
    std::string addChild(const std::string& name, const std::string& subdir = "bin",
                         Child_file file = Child_file::link);
    // A shell script that appends its pid (and the time in ns when asked) to <path>.starts and ends at once.
    std::string addQuickScript(const std::string& name, bool with_time = false);
    // Programs that run until a signal ends them, each appending "<pid>" to <path>.starts: a #!/bin/sh
    // script that waits for a child of its own (its line "<pid> <child pid>"), a #!/usr/bin/python3
    // script, and a copy of the stand-in in a folder outside the installation.
    std::string addShellScript(const std::string& name);
    std::string addPythonScript(const std::string& name);
    std::string addOutsideChild(const std::string& name);
    // Makes every later start of the stand-in called name end at once.
    void makeChildExit(const std::string& exepath);
    // Makes every later start of the stand-in end ms after SIGUSR2 (never, for a negative ms) and record
    // its start, the signal and its end.
    void makeChildLinger(const std::string& exepath, long ms);
    // What a lingering stand-in recorded, one entry per start; its last start alone.
    std::vector<Child_events> runs(const std::string& exepath) const;
    Child_events events(const std::string& exepath) const {
        const auto all = runs(exepath);
        return all.empty() ? Child_events{} : all.back();
    }

    // The text of a server.ini with the given programs; extra lines go into [ztprocess].
    static std::string programList(const std::vector<Program>& programs, const std::string& extra = "");
    void writeConfig(const std::string& text, Write_mode mode = Write_mode::in_place);

    // Runs ztprocess in the installation directory, output appended to stdout_file; waits for the process
    // it started (not the daemon) and returns its exit status, -1 when it did not end in time.
    int runMonitor(const std::vector<std::string>& args = {}, const std::string& stdout_file = "stdout.txt");
    // ztprocess is run through this command (e.g. setpriv with its options) from now on.
    void setLauncher(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }
    // The pid that run.pid names, 0 when there is none.
    pid_t daemonPid() const;
    bool daemonRunning() const;
    // Live processes called name.
    std::vector<pid_t> livePids(const std::string& name) const;
    // Lines that starts of the stand-in at exepath wrote.
    std::vector<std::string> starts(const std::string& exepath) const;
    std::string log() const { return readFile(path("ztprocess.log")); }
    std::string output(const std::string& stdout_file = "stdout.txt") const {
        return readFile(path(stdout_file));
    }
    // Kills the daemon and every program of this run.
    void killAll();

  private:
    TempDir dir_;
    TempDir outside_{"ztq"};
    std::string tag_;
    std::vector<std::string> names_;
    std::vector<pid_t> daemons_;
    std::vector<std::string> launcher_;
};

}  // namespace zt::test::process
