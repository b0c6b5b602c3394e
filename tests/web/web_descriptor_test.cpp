// A server that runs out of descriptors: idle keep-alive connections make room for new clients, and
// the failed accepts are reported once, not on every attempt.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "test_env.h"
#include "web_fixture.h"

extern char** environ;

using namespace webtest;

namespace {

// web_test_server with a descriptor limit of its own; stderr into a file.
class LimitedServer {
  public:
    explicit LimitedServer(unsigned maxFiles) {
        char name[] = "/tmp/zt-web-fd-err.XXXXXX";
        const int errFd = mkstemp(name);
        errPath_ = name;
        int fds[2];
        if (errFd < 0 || pipe(fds) != 0) return;
        // Everything the child needs is made before the spawn.
        const std::string bin = zt::test::binaryPath("web_test_server");
        const std::string limit = std::to_string(maxFiles);
        char* argv[] = {const_cast<char*>(bin.c_str()), const_cast<char*>(limit.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        if (posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        close(errFd);
        char buf[32] = {};
        if (pid_ > 0 && read(fds[0], buf, sizeof buf - 1) > 0)
            port_ = static_cast<std::uint16_t>(std::atoi(buf));
        close(fds[0]);
    }
    ~LimitedServer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        unlink(errPath_.c_str());
    }
    std::uint16_t port() const { return port_; }
    std::string err() const {
        std::ifstream in(errPath_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

  private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string errPath_;
};

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

}  // namespace

TEST(WebDescriptors, NewClientsAreServedWhenDescriptorsRunOut) {
    // 64 descriptors: the loops take a few, so about 40 clients fit at once.
    LimitedServer server(64);
    ASSERT_GT(server.port(), 0) << server.err();
    std::vector<std::unique_ptr<RawConnection>> clients;
    for (int i = 0; i < 150; ++i) {
        auto c = std::make_unique<RawConnection>(server.port());
        c->send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
        RawResponse r;
        ASSERT_TRUE(c->read(r, std::chrono::seconds(5))) << "client " << i << " not served\n" << server.err();
        EXPECT_EQ(r.status, 200);
        clients.push_back(std::move(c));
    }
    // The oldest idle ones made room; the newest still carry requests.
    EXPECT_TRUE(clients.front()->closedByPeer(std::chrono::seconds(1)));
    clients.back()->send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    RawResponse r;
    ASSERT_TRUE(clients.back()->read(r, std::chrono::seconds(5)));
    EXPECT_EQ(r.status, 200);
    const std::string err = server.err();
    EXPECT_GE(count(err, "accept failed"), 1u) << err;
    EXPECT_LE(count(err, "accept failed"), 2u) << err;
}
