/*
 * Tests the console front end: switch detection on the command line, the startup banner and the
 * version line, all written to a string stream and compared with hand-built escape sequences. The
 * detect helper builds an argv with a program name in front and returns whether
 * detect_usage_params answered and what it printed. Each check passes in a wording constant, so
 * one set of calls covers both the login and the kernel output. Processor count is an argument, so
 * the worker advice is tested without the real machine.
 */
#include "console/console.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "console/ports.h"

namespace {

const std::string kGreen = "\033[32m";
const std::string kYellow = "\033[33m";
const std::string kReset = "\033[0m";

// Expected text of one version-style line: a blank line, product word and name in one colour each,
// the value, then an empty line; the tests search for it inside longer output.
std::string productLine(const std::string& name, const std::string& value) {
    return "\n" + kGreen + "Zeltra" + kReset + " " + kYellow + name + kReset + " " + kGreen + value + kReset +
           "\n\n";
}

struct Answer {
    bool answered;
    std::string text;
};

// Prepends a program name because the detector reads arguments from argv[1]; processors defaults
// to 8 so only the worker test has to pick a count.
Answer detect(const std::vector<const char*>& args, const console::Twording& wording, int processors = 8) {
    std::vector<const char*> argv{"ztlogin"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::ostringstream out;
    const bool answered =
        console::detect_usage_params(static_cast<int>(argv.size()), argv.data(), wording, out, processors);
    return {answered, out.str()};
}

TEST(ConsoleSwitches, VersionWordsAreRecognisedAfterLowerCasing) {
    for (const char* word : {"v", "-v", "--v", "ver", "-ver", "--ver", "version", "-version", "--version",
                             "VERSION", "-V", "--Ver"}) {
        const Answer a = detect({word}, console::kLoginWording);
        EXPECT_TRUE(a.answered) << word;
        EXPECT_NE(a.text.find(productLine("Login Server", "12.4.4")), std::string::npos) << word;
        EXPECT_EQ(a.text.find("Login Server Engine"), std::string::npos) << word;
    }
}

TEST(ConsoleSwitches, OtherWordsAreNotAnswered) {
    // Each bad word sits in front of a valid "-v": only the first argument is judged, so a later
    // valid switch must not trigger an answer and nothing may be printed.
    for (const char* word : {"--versions", "-vv", "", "-w", "worker", "--worker", "x"}) {
        const Answer a = detect({word, "-v"}, console::kLoginWording);
        EXPECT_FALSE(a.answered) << word;
        EXPECT_TRUE(a.text.empty()) << word;
    }
    EXPECT_FALSE(detect({}, console::kLoginWording).answered);
}

TEST(ConsoleSwitches, WorkerPrintsHalfToAllProcessors) {
    const std::string lead = "\n" + kGreen + "Zeltra Kernel Server" + kReset + " " + kYellow +
                             "recommended worker number: " + kReset + kGreen;
    // The worker range runs from half the processors (integer division) to all of them: 1 gives "0
    // ~ 1", 7 gives "3 ~ 7"; the lead text is the same for both wordings.
    EXPECT_EQ(detect({"-worker"}, console::kLoginWording, 1).text, lead + "0 ~ 1" + kReset + "\n\n");
    EXPECT_EQ(detect({"-WORKER"}, console::kKernelWording, 7).text, lead + "3 ~ 7" + kReset + "\n\n");
}

TEST(ConsoleBanner, LoginEngineLineShowsTheFixedPort) {
    std::ostringstream with, without;
    console::displayLogo(console::kLoginWording, true, with);
    console::displayLogo(console::kLoginWording, false, without);
    EXPECT_NE(with.str().find(productLine("Login Server Engine", std::to_string(IMSVR_LOGIN_PORT))),
              std::string::npos);
    EXPECT_EQ(without.str().find("Login Server Engine"), std::string::npos);
    // Without the engine line the banner starts with the space-newline padding, and with it the
    // output ends with the engine line's blank line plus the closing padding.
    EXPECT_EQ(without.str().rfind(" \n \n", 0), 0u);
    EXPECT_TRUE(with.str().ends_with("\n\n \n"));
}

TEST(ConsoleBanner, KernelBannerCarriesItsVersionLineInPlaceOfTheEngineLine) {
    for (const bool engine : {false, true}) {
        std::ostringstream out;
        console::displayLogo(console::kKernelWording, engine, out);
        EXPECT_NE(out.str().find(productLine("Kernel Server", "12.4.4")), std::string::npos);
        EXPECT_EQ(out.str().find("Engine"), std::string::npos);
    }
    const Answer a = detect({"--version"}, console::kKernelWording);
    EXPECT_TRUE(a.answered);
    const auto first = a.text.find("Kernel Server");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(a.text.find("Kernel Server", first + 1), std::string::npos) << "version line printed twice";
}

TEST(ConsoleBanner, LinkLineHoldsTheHyperlinkFollowedByAnEmptyLine) {
    std::ostringstream out;
    console::displayLogo(console::kLoginWording, false, out);
    const std::string link = console::createHyperlink();
    const std::string line =
        std::string(25, ' ') + "\033[90m..." + kReset + " " + link + " \033[90m..." + kReset + "\n\n";
    EXPECT_NE(out.str().find(line), std::string::npos);
    // The link must open with an escape sequence leading into an https address and close with the
    // colour reset plus the closing sequence, so the terminal shows only the link text.
    EXPECT_EQ(link.rfind("\033]8;;https://", 0), 0u);
    EXPECT_TRUE(link.ends_with(kReset + "\033]8;;\033\\"));
}

TEST(ConsoleVersion, PrintVersionIsTheLoginVersionLine) {
    std::ostringstream out;
    console::printVersion(console::kLoginWording, out);
    EXPECT_EQ(out.str(), productLine("Login Server", "12.4.4"));
}

}  // namespace
