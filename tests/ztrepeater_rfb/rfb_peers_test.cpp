// The real repeater between independent RFB peers: x11vnc serving an Xvfb display, and a viewer on
// libvncclient. The handshake must complete through the repeater, the first framebuffer must arrive
// whole, and a change drawn on the display afterwards must reach the viewer too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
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

INSTANTIATE_TEST_SUITE_P(RealPeers, RfbPeersTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
