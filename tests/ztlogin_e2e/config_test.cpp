// The files ztlogin and ztkernel both read, with the real programs: every form one of them takes
// gives both the same port and key, so the kernel link comes up; a key the kernel refuses is logged.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "installation.h"

namespace zt::test {
namespace {

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

TEST(SharedConfigFiles, EveryAcceptedFormBringsTheKernelLinkUp) {
    const std::string key = std::string("server_key=") + kKey + "\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"config/ztkernel.ini", "[ztkernel]\nport: {kernel_port}\n"},
        {"config/ztkernel.ini", "[ztkernel]\nPort={kernel_port}\n"},
        {"config/ztkernel.ini", "[ztkernel]\naddr=127.0.0.1\nport=0{kernel_port}\n"},
        {"config/ztkernel.ini", "\xEF\xBB\xBF[ ZTKernel ]\r\nport = {kernel_port} ; remark\r\n"},
        {"config/ztkernel.ini", "[ztkernel]\nport={kernel_port}\nport={kernel_port}\n"},
        {"config/server.ini", "[worker]\nztkernel=3\nztlogin=2\n[security]\n" + key + key},
        {"config/server.ini", "[Security]\r\nServer_Key: " + std::string(kKey) + " ; shared\r\n"},
    };
    for (const auto& [file, text] : cases) {
        Installation::Options options;
        options.config_texts[file] = text;
        SCOPED_TRACE(file + ":\n" + text);
        const Installation install(options);
        // Ready: the kernel listens on its port and ztlogin's link is logged in to it.
        if (!install.requireReady()) return;
    }
}

TEST(SharedConfigFiles, AServerKeyTheKernelRefusesIsLoggedByTheKernel) {
    Installation install;
    if (!install.requireReady()) return;
    install.stopLogin();
    // Valid, and not the kernel's: only the kernel can tell.
    std::string other(kKey);
    other[0] = 'f';
    std::ofstream(install.dir() + "/config/server.ini", std::ios::trunc)
        << "[worker]\nztlogin=2\n[security]\nserver_key=" << other << "\n";
    ASSERT_TRUE(install.startLoginOnly()) << install.problem();
    EXPECT_TRUE(install.waitFor(
        [&] {
            return install.logs().find("Refused the log-in of a ztlogin server from 127.0.0.1:") !=
                   std::string::npos;
        },
        30))
        << install.logs();
    EXPECT_NE(install.logs().find("its server key is not server_key of [security] in ./config/server.ini"),
              std::string::npos);
}

}  // namespace
}  // namespace zt::test
