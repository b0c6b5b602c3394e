// Console output shared by ztlogin and ztkernel: the version and worker-count switches, the banner and
// the version line. Each program passes its own wording (kLoginWording, kKernelWording).
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "console/ports.h"

namespace console {

inline constexpr std::string_view kProductWord = "Zeltra";
inline constexpr std::string_view kVersion = "12.4.4";

// What differs between the programs' console output.
struct Twording {
    // Yellow name of the version line ("Login Server", "Kernel Server").
    std::string_view server_name;
    // The banner always carries the version line in place of the engine line (ztkernel's banner).
    bool version_in_banner = false;
    // Yellow name and green port of the engine line; only banners that ask for it print it.
    std::string_view engine_name;
    int engine_port = 0;
};

inline constexpr Twording kLoginWording{"Login Server", false, "Login Server Engine", IMSVR_LOGIN_PORT};
inline constexpr Twording kKernelWording{"Kernel Server", true, "", 0};

// Answers a first argument that is a version word (case-insensitive) or "-worker"; true when it did,
// and the caller then exits with 0. For a wording whose version line is not in the banner, the
// version answer is the banner without the engine line followed by printVersion.
bool detect_usage_params(int argc, const char* const* argv, const Twording& wording);
bool detect_usage_params(int argc, const char* const* argv, const Twording& wording, std::ostream& out,
                         int configured_processors);

// The banner. engine_line adds the engine line; a wording with version_in_banner prints the version
// line at that place whatever the flag says.
void displayLogo(const Twording& wording, bool engine_line);
void displayLogo(const Twording& wording, bool engine_line, std::ostream& out);

// The version line, without flush.
void printVersion(const Twording& wording);
void printVersion(const Twording& wording, std::ostream& out);

// The terminal hyperlink (OSC 8) of the product site shown on the banner's link line.
std::string createHyperlink();

}  // namespace console
