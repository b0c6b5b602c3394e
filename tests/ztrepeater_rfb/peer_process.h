// Outside programs that play the real RFB peers (an X display, a desktop server, a viewer), each run
// as a child of the test and ended with it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "net.h"
#include "temp_dir.h"

namespace rfb_test {

using namespace std::chrono_literals;

using zt::test::findProgram;
using zt::test::freePort;
using zt::test::readFile;
using zt::test::TempDir;

struct Redirect {
    std::string log;     // stderr, and stdout unless stdout_fd is given
    int stdout_fd = -1;  // taken over as the child's stdout
    int pass_fd = -1;    // handed to the child as descriptor 3
};

// A child in its own process group; the group is terminated (then killed) when the object goes.
class PeerProcess {
  public:
    PeerProcess(const std::vector<std::string>& argv, const Redirect& redirect);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool started() const { return child_.started(); }
    // The exit code once the child ended within the time, or nothing.
    std::optional<int> waitExit(std::chrono::milliseconds limit);

  private:
    zt::test::ChildProcess child_;
};

// Runs a program to its end: true when it exited with 0 within the time.
bool runToEnd(const std::vector<std::string>& argv, const std::string& log,
              std::chrono::milliseconds limit = 10s);

// Reads the lines a child writes on a pipe.
class LineReader {
  public:
    LineReader();
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The write end, to hand to the child; the reader closes its own copy with forgetWriteEnd().
    int writeEnd() const { return write_; }
    void forgetWriteEnd();
    // True once a line equal to line arrived within the time.
    bool waitForLine(const std::string& line, std::chrono::milliseconds limit = 10s);
    // The first line that arrives within the time (without its newline), or nothing.
    std::optional<std::string> nextLine(std::chrono::milliseconds limit = 10s);
    const std::string& everything() const { return text_; }

  private:
    int read_ = -1;
    int write_ = -1;
    std::string text_;
    size_t consumed_ = 0;
};

// True once text appears in the log file within the time.
bool waitForLog(const std::string& file, const std::string& text, std::chrono::milliseconds limit = 10s);

}  // namespace rfb_test
