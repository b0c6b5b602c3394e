// The real repeater between independent RFB peers: x11vnc serving an Xvfb display, and a viewer on
// libvncclient. The handshake must complete through the repeater, the first framebuffer must arrive
// whole, and a change drawn on the display afterwards must reach the viewer too.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "peer_process.h"
#include "rpt_fixture.h"
#include "test_env.h"

namespace {

using namespace rfb_test;

constexpr int kWidth = 1024;
constexpr int kHeight = 768;
constexpr int kDesktopId = 7301;
const std::string kFirstColour = "3366cc";
const std::string kSecondColour = "e0a020";

enum class Route { IdServerFirst, IdViewerFirst, Direct };

struct Case {
    const char* name;
    Route route;
    const char* encodings;  // as libvncclient takes them; "raw" sends every pixel uncompressed
};

const Case kCases[] = {
    {"IdServerFirstRaw", Route::IdServerFirst, "raw"},
    {"IdViewerFirstCompressed", Route::IdViewerFirst, "tight zrle hextile zlib raw"},
    {"DirectRaw", Route::Direct, "raw"},
    {"DirectCompressed", Route::Direct, "tight zrle hextile zlib raw"},
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// Xvfb on a display number it picks itself (reported through -displayfd once it accepts clients).
class XDisplay {
  public:
    explicit XDisplay(const std::string& log) {
        LineReader number;
        server_ = std::make_unique<PeerProcess>(
            std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0",
                                     std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24",
                                     "-nolisten", "tcp", "-noreset"},
            Redirect{log, -1, number.writeEnd()});
        number.forgetWriteEnd();
        if (const auto line = number.nextLine(10s); line && !line->empty()) name_ = ":" + *line;
    }
    const std::string& name() const { return name_; }

  private:
    std::unique_ptr<PeerProcess> server_;
    std::string name_;
};

class RfbPeersTest : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        std::string missing;
        for (const char* tool : {"Xvfb", "x11vnc", "xsetroot"}) {
            if (!findProgram(tool)) missing += std::string(" ") + tool;
        }
        if (std::string(ZT_RFB_PROBE).empty()) missing += " rfb_probe (libvncclient not found at build time)";
        if (missing.empty()) return;
        zt::test::skipOrFail("RFB peers missing:" + missing + " (scripts/install-deps installs them)");
    }

    std::string logs() const {
        std::string text = "\n--- viewer output\n" + (viewer_out ? viewer_out->everything() : std::string());
        for (const char* name : {"viewer.log", "x11vnc.log", "xvfb.log", "xsetroot.log"}) {
            text += std::string("\n--- ") + name + "\n" + readFile(dir / name);
        }
        if (repeater) text += "\n--- repeater\n" + repeater->output();
        return text;
    }

    bool paint(const std::string& colour) {
        return runToEnd({"xsetroot", "-display", display->name(), "-solid", "#" + colour},
                        dir / "xsetroot.log");
    }

    // x11vnc on the display, connecting out to the repeater under kDesktopId.
    void startDesktopToRepeater() {
        desktop = std::make_unique<PeerProcess>(
            std::vector<std::string>{
                "x11vnc", "-display", display->name(), "-rfbport", "0", "-connect",
                "repeater=ID:" + std::to_string(kDesktopId) + "+127.0.0.1:" + std::to_string(port), "-norc",
                "-nopw", "-nocursor", "-noipv6"},
            Redirect{dir / "x11vnc.log"});
    }

    // x11vnc listening on a loopback port of its own: the port, or 0.
    int startListeningDesktop() {
        const std::string log = dir / "x11vnc.log";
        desktop = std::make_unique<PeerProcess>(
            std::vector<std::string>{"x11vnc", "-display", display->name(), "-autoport",
                                     std::to_string(freePort()), "-localhost", "-norc", "-nopw", "-nocursor",
                                     "-noipv6", "-forever"},
            Redirect{log});
        if (!waitForLog(log, "PORT=")) return 0;
        const std::string text = readFile(log);
        return std::atoi(text.c_str() + text.find("PORT=") + 5);
    }

    void startViewer(const std::string& destination) {
        viewer_out = std::make_unique<LineReader>();
        viewer = std::make_unique<PeerProcess>(
            std::vector<std::string>{ZT_RFB_PROBE, "127.0.0.1", std::to_string(port), destination,
                                     GetParam().encodings, "60"},
            Redirect{dir / "viewer.log", viewer_out->writeEnd()});
        viewer_out->forgetWriteEnd();
    }

    // Declared in start order, so that they end in reverse.
    TempDir dir{"ztrepeater-rfb"};
    std::unique_ptr<XDisplay> display;
    std::unique_ptr<rpt_test::RepeaterProcess> repeater;
    int port = 0;
    std::unique_ptr<PeerProcess> desktop;
    std::unique_ptr<LineReader> viewer_out;
    std::unique_ptr<PeerProcess> viewer;
};

TEST_P(RfbPeersTest, HandshakeAndFramebufferPassTheRepeater) {
    display = std::make_unique<XDisplay>(dir / "xvfb.log");
    ASSERT_FALSE(display->name().empty()) << logs();
    ASSERT_TRUE(paint(kFirstColour)) << logs();

    const std::string ini = rpt_test::freePortIni();
    repeater = std::make_unique<rpt_test::RepeaterProcess>(&ini);
    port = repeater->port();
    ASSERT_NE(port, 0) << logs();

    switch (GetParam().route) {
        case Route::IdServerFirst:
            startDesktopToRepeater();
            ASSERT_TRUE(repeater->waitForOutput("Got Server IP", 10s)) << logs();
            startViewer("ID:" + std::to_string(kDesktopId));
            break;
        case Route::IdViewerFirst:
            startViewer("ID:" + std::to_string(kDesktopId));
            ASSERT_TRUE(repeater->waitForOutput("Got socket_accept 55", 10s)) << logs();
            startDesktopToRepeater();
            break;
        case Route::Direct: {
            const int desktop_port = startListeningDesktop();
            ASSERT_NE(desktop_port, 0) << logs();
            startViewer("127.0.0.1:" + std::to_string(desktop_port));
            break;
        }
    }

    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    ASSERT_TRUE(viewer_out->waitForLine("desktop " + size)) << logs();
    ASSERT_TRUE(viewer_out->waitForLine("colour " + kFirstColour)) << logs();

    // Updates keep flowing after the first frame: the viewer's requests reach x11vnc and its answers
    // come back.
    ASSERT_TRUE(paint(kSecondColour)) << logs();
    EXPECT_TRUE(viewer_out->waitForLine("colour " + kSecondColour)) << logs();
}

// A desktop server that plays a fixed script on one connection: the RFB 3.8 handshake of a 2x2
// desktop without authentication, then, once the viewer asked for the framebuffer, an update without
// rectangles and an update that paints all four pixels 3366cc, both in one write, so that they reach
// the viewer in one segment.
class ScriptedDesktop {
  public:
    ScriptedDesktop() : listen_(zt::test::listenLoopback(0, 1)), port_(zt::test::boundPort(listen_)) {
        worker_ = std::thread([this] { serve(); });
    }
    ~ScriptedDesktop() {
        shutdown(listen_, SHUT_RDWR);
        if (const int fd = conn_.load(); fd >= 0) shutdown(fd, SHUT_RDWR);
        worker_.join();
        if (conn_ >= 0) close(conn_);
        close(listen_);
    }
    ScriptedDesktop(const ScriptedDesktop&) = delete;
    ScriptedDesktop& operator=(const ScriptedDesktop&) = delete;

    int port() const { return port_; }
    // How far the script got, for the failure message.
    std::string progress() const { return progress_ ? std::string(progress_.load()) : "not connected"; }

  private:
    static std::string bytes(std::initializer_list<int> values) {
        std::string out;
        for (const int v : values) out.push_back(static_cast<char>(v));
        return out;
    }

    bool expect(int fd, const std::string& want) { return rpt_test::recvExact(fd, want.size(), 10s) == want; }

    // Reads the viewer's messages up to its first framebuffer update request.
    bool readUntilUpdateRequest(int fd) {
        for (;;) {
            const std::string type = rpt_test::recvExact(fd, 1, 10s);
            if (type.size() != 1) return false;
            switch (type[0]) {
                case 0: {  // SetPixelFormat: 3 padding bytes and the 16-byte format
                    const std::string body = rpt_test::recvExact(fd, 19, 10s);
                    // 32 bits per pixel, depth 24, little-endian true colour, 8 bits a channel,
                    // red at bit 0, green at 8, blue at 16: the pixels below are written for it.
                    if (body.size() != 19 ||
                        body.substr(3, 14) != bytes({32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 0, 8, 16, 0}))
                        return false;
                    break;
                }
                case 2: {  // SetEncodings: 1 padding byte, u16 count, then 4 bytes each
                    const std::string head = rpt_test::recvExact(fd, 3, 10s);
                    if (head.size() != 3) return false;
                    const size_t count =
                        static_cast<unsigned char>(head[1]) << 8 | static_cast<unsigned char>(head[2]);
                    if (rpt_test::recvExact(fd, count * 4, 10s).size() != count * 4) return false;
                    break;
                }
                case 3:  // FramebufferUpdateRequest: incremental flag, x, y, w, h
                    return rpt_test::recvExact(fd, 9, 10s).size() == 9;
                default:
                    return false;
            }
        }
    }

    void serve() {
        const int fd = accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        conn_ = fd;
        progress_ = "connected";
        if (!rpt_test::sendAll(fd, std::string("RFB 003.008\n")) || !expect(fd, "RFB 003.008\n")) return;
        progress_ = "version exchanged";
        // One security type, None; the viewer picks it; the result is OK.
        if (!rpt_test::sendAll(fd, bytes({1, 1})) || !expect(fd, bytes({1})) ||
            !rpt_test::sendAll(fd, bytes({0, 0, 0, 0})))
            return;
        progress_ = "security done";
        if (rpt_test::recvExact(fd, 1, 10s).size() != 1) return;  // ClientInit: the shared flag
        // ServerInit: 2x2, 32 bpp depth 24 little-endian true colour, red at 16, green at 8, blue at 0,
        // 3 padding bytes, then the 4-byte name "test".
        const std::string server_init =
            bytes({0, 2, 0, 2, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0, 0, 0, 0, 4}) + "test";
        if (!rpt_test::sendAll(fd, server_init)) return;
        progress_ = "server init sent";
        if (!readUntilUpdateRequest(fd)) return;
        progress_ = "update requested";
        // FramebufferUpdate without rectangles, then FramebufferUpdate with one raw rectangle at 0,0
        // of 2x2, encoding 0, and its four pixels.
        std::string updates = bytes({0, 0, 0, 0}) + bytes({0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0, 2, 0, 0, 0, 0});
        for (int i = 0; i < 4; ++i) updates += bytes({0x33, 0x66, 0xcc, 0});
        if (!rpt_test::sendAll(fd, updates)) return;
        progress_ = "updates sent";
        char sink[1024];
        while (recv(fd, sink, sizeof(sink), 0) > 0) {
        }
    }

    const int listen_;
    const int port_;
    std::atomic<int> conn_{-1};
    std::atomic<const char*> progress_{nullptr};
    std::thread worker_;
};

// Two server messages that arrive in one read must both be handled: the viewer's library keeps what
// it read ahead in its own buffer, where waiting on the socket does not see it.
TEST(RfbCoalescedUpdates, BothUpdatesOfOneSegmentReachTheViewer) {
    if (std::string(ZT_RFB_PROBE).empty()) {
        zt::test::skipOrFail("rfb_probe missing (libvncclient not found at build time)");
        return;
    }
    TempDir dir{"ztrepeater-rfb"};
    const std::string ini = rpt_test::freePortIni();
    rpt_test::RepeaterProcess repeater(&ini);
    ASSERT_NE(repeater.port(), 0) << repeater.output();
    ScriptedDesktop desktop;
    LineReader viewer_out;
    PeerProcess viewer({ZT_RFB_PROBE, "127.0.0.1", std::to_string(repeater.port()),
                        "127.0.0.1:" + std::to_string(desktop.port()), "raw", "60"},
                       Redirect{dir / "viewer.log", viewer_out.writeEnd()});
    viewer_out.forgetWriteEnd();

    const auto failure = [&] {
        return "desktop script: " + desktop.progress() + "\n--- viewer output\n" + viewer_out.everything() +
               "\n--- viewer.log\n" + readFile(dir / "viewer.log") + "\n--- repeater\n" + repeater.output();
    };
    ASSERT_TRUE(viewer_out.waitForLine("desktop 2x2")) << failure();
    EXPECT_TRUE(viewer_out.waitForLine("colour 3366cc")) << failure();
}

INSTANTIATE_TEST_SUITE_P(RealPeers, RfbPeersTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
