// Outside programs that play the real RFB peers (an X display, a desktop server, a viewer), each run
// as a child of the test and ended with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rfb_test {

using namespace std::chrono_literals;

// Absolute path of a program found on PATH, or nothing.
std::optional<std::string> findProgram(const std::string& name);

// A loopback port that was free a moment ago.
int freeLoopbackPort();

// A private directory for the logs of one test, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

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

    bool started() const { return pid_ > 0; }
    // The exit status once the child ended within the time, or nothing.
    std::optional<int> waitExit(std::chrono::milliseconds limit);

  private:
    pid_t pid_ = -1;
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

// Text of a log file, for failure messages.
std::string readLog(const std::filesystem::path& file);
// True once text appears in the log file within the time.
bool waitForLog(const std::filesystem::path& file, const std::string& text,
                std::chrono::milliseconds limit = 10s);

}  // namespace rfb_test
