/*
 * Writes a server's console answers and banner, using terminal colour codes and a wording record
 * for what differs between programs. detect_usage_params looks at the first argument only and
 * prints the version answer (built from displayLogo and printVersion), the worker advice, or
 * nothing. Each output function has an overload that takes an ostream. The short forms pass
 * std::cout, and detect_usage_params also passes get_nprocs_conf() as the processor count.
 */
#include "console/console.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <iostream>
#include <ostream>

namespace console {

namespace {

// Terminal colour escape codes. Each coloured piece is followed by kReset so the colour does not
// carry over.
constexpr std::string_view kGreen = "\033[32m";
constexpr std::string_view kYellow = "\033[33m";
constexpr std::string_view kGrey = "\033[90m";
constexpr std::string_view kReset = "\033[0m";

// The visible link text is split into three pieces so each can be coloured on its own.
constexpr std::string_view kSiteAddress = "https://www.zeltra.example/";
constexpr std::string_view kSiteBefore = "www.";
constexpr std::string_view kSiteWord = "zeltra";
constexpr std::string_view kSiteAfter = ".example";

// Printed row by row by displayLogo, each row wrapped in green and reset. The last three rows are
// blank.
constexpr std::array<std::string_view, 9> kLettering = {
    R"(  ______         _  _               )",  R"( |___  /        | || |              )",
    R"(    / /    ___  | || |_   _ __  __ _ )", R"(   / /    / _ \ | || __| | '__|/ _` |)",
    R"(  / /__  |  __/ | || |_  | |  | (_| |)", R"( /_____|  \___| |_| \__| |_|   \__,_|)",
    R"(                                     )", R"(                                     )",
    R"(                                     )",
};

// Compared against the lowercased argument, so "-VERSION" matches too.
constexpr std::array<std::string_view, 9> kVersionWords = {
    "v", "-v", "--v", "ver", "-ver", "--ver", "version", "-version", "--version",
};

// "\n" green word reset " " yellow name reset " " green value reset "\n\n"
void printProductLine(std::ostream& out, std::string_view name, std::string_view value) {
    out << '\n'
        << kGreen << kProductWord << kReset << ' ' << kYellow << name << kReset << ' ' << kGreen << value
        << kReset << "\n\n";
}

// With engine_line false, the login banner carries neither an engine line nor a version line, so
// printVersion adds one. The kernel banner already holds the version line, so it is not printed
// twice.
void printVersionAnswer(const Twording& wording, std::ostream& out) {
    displayLogo(wording, false, out);
    if (!wording.version_in_banner) printVersion(wording, out);
}

// Suggests half to all configured processors, halving with integer division: 8 gives "4 ~ 8" and 1
// gives "0 ~ 1".
void printWorkerAnswer(std::ostream& out, int processors) {
    out << '\n'
        << kGreen << "Zeltra Kernel Server" << kReset << ' ' << kYellow
        << "recommended worker number: " << kReset << kGreen << processors / 2 << " ~ " << processors
        << kReset << "\n\n";
}

}  // namespace

bool detect_usage_params(int argc, const char* const* argv, const Twording& wording) {
    return detect_usage_params(argc, argv, wording, std::cout, get_nprocs_conf());
}

bool detect_usage_params(int argc, const char* const* argv, const Twording& wording, std::ostream& out,
                         int configured_processors) {
    // No argument, or a null argv[1], is no switch, and the caller goes on to start.
    if (argc < 2 || argv[1] == nullptr) return false;
    std::string word = argv[1];
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (std::find(kVersionWords.begin(), kVersionWords.end(), word) != kVersionWords.end()) {
        printVersionAnswer(wording, out);
        return true;
    }
    // Compared after lowering, so "-Worker" matches. Any other argument falls through to false.
    if (word == "-worker") {
        printWorkerAnswer(out, configured_processors);
        return true;
    }
    return false;
}

void displayLogo(const Twording& wording, bool engine_line) {
    displayLogo(wording, engine_line, std::cout);
}

void displayLogo(const Twording& wording, bool engine_line, std::ostream& out) {
    out << " " << std::endl;
    out << " " << std::endl;
    for (const auto line : kLettering) out << kGreen << line << kReset << '\n';
    // The lettering rows end in '\n' and are flushed together here; the lines around them use
    // std::endl, which flushes each one.
    out.flush();
    out << " " << std::endl;
    // The link line is indented by 25 spaces, with grey dots on both sides of the hyperlink.
    out << std::string(25, ' ') << kGrey << "..." << kReset << ' ' << createHyperlink() << ' ' << kGrey
        << "..." << kReset << '\n'
        << std::endl;
    // version_in_banner wins over engine_line, so the kernel banner never shows an engine line.
    if (wording.version_in_banner) {
        printProductLine(out, wording.server_name, kVersion);
    } else if (engine_line) {
        printProductLine(out, wording.engine_name, std::to_string(wording.engine_port));
    }
    out << " " << std::endl;
}

void printVersion(const Twording& wording) {
    printVersion(wording, std::cout);
}

void printVersion(const Twording& wording, std::ostream& out) {
    printProductLine(out, wording.server_name, kVersion);
}

std::string createHyperlink() {
    std::string link;
    // Opens an OSC 8 link: the target address follows, ended by ESC backslash. The coloured text
    // up to the closing sequence, which has an empty address, is what the terminal shows as the
    // link.
    link += "\033]8;;";
    link += kSiteAddress;
    link += "\033\\";
    link += std::string(kYellow) + std::string(kSiteBefore) + std::string(kReset);
    link += std::string(kGreen) + std::string(kSiteWord) + std::string(kReset);
    link += std::string(kYellow) + std::string(kSiteAfter) + std::string(kReset);
    link += kReset;
    link += "\033]8;;\033\\";
    return link;
}

}  // namespace console
