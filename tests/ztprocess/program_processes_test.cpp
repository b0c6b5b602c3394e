// The process groups that ztprocess stops: found with every process of them while they are the ones
// started, never once their number belongs to another group; and their records read back only when
// they name a group that may be signalled.
#include "ztprocess/program_processes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <optional>

#include "child_process.h"
#include "wait.h"

namespace {

using namespace std::chrono_literals;

// A shell that leads a group of its own and waits for a child of its own.
zt::test::ChildProcess shellWithChild() {
    zt::test::ChildSpec spec;
    spec.argv = {"/bin/sh", "-c", "sleep 600 & wait"};
    spec.ownGroup = true;
    return zt::test::ChildProcess(std::move(spec));
}

bool has(const std::vector<Program_process>& processes, pid_t pid) {
    return std::any_of(processes.begin(), processes.end(),
                       [&](const Program_process& p) { return p.pid == pid; });
}

TEST(ProgramGroup, IsFoundWithEveryProcessOfItAndStoppedWhole) {
    auto shell = shellWithChild();
    ASSERT_TRUE(shell.started());
    const Program_group group = started_group(shell.pid());
    ASSERT_FALSE(group.empty());
    EXPECT_EQ(group.pgid, shell.pid());
    EXPECT_EQ(group.session, getsid(0));
    ASSERT_TRUE(zt::test::waitUntil([&] { return group_processes(group).size() == 2; }, 5));
    EXPECT_TRUE(has(group_processes(group), shell.pid()));

    EXPECT_TRUE(signal_group(group, SIGTERM));
    EXPECT_TRUE(shell.wait(5).has_value());
    EXPECT_TRUE(wait_group_ended(group, std::chrono::steady_clock::now() + 5s))
        << "the child outlived the stop";
    EXPECT_FALSE(signal_group(group, SIGTERM)) << "an ended group is signalled no more";
}

// A process names itself as it likes: a line break and a ")" in the name keep it in its group.
TEST(ProgramGroup, MembersWhoseNamesHoldLineBreaksAndParenthesesAreFound) {
    zt::test::ChildSpec spec;
    spec.argv = {"/bin/sh", "-c", "printf 'x\\n) y 1 2' > /proc/self/comm; sleep 600 & wait"};
    spec.ownGroup = true;
    zt::test::ChildProcess shell(std::move(spec));
    ASSERT_TRUE(shell.started());
    ASSERT_TRUE(
        zt::test::waitUntil([&] { return group_processes(started_group(shell.pid())).size() == 2; }, 5))
        << "the renamed leader is missing from its group";
    const Program_group group = started_group(shell.pid());
    EXPECT_TRUE(signal_group(group, SIGKILL));
    EXPECT_TRUE(wait_group_ended(group, std::chrono::steady_clock::now() + 5s));
}

TEST(ProgramGroup, OfAnotherStartOrSessionIsNotTaken) {
    auto shell = shellWithChild();
    ASSERT_TRUE(shell.started());
    const Program_group group = started_group(shell.pid());
    ASSERT_TRUE(zt::test::waitUntil([&] { return group_processes(group).size() == 2; }, 5));
    struct Case {
        const char* what;
        Program_group record;
    };
    const Case cases[] = {
        {"an earlier start of the same pid", {group.pgid, group.start_time - 1, group.session}},
        {"a later start of the same pid", {group.pgid, group.start_time + 1, group.session}},
        {"another session", {group.pgid, group.start_time, group.session + 1}},
        {"no group", {}},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(group_processes(c.record).empty()) << c.what;
        EXPECT_FALSE(signal_group(c.record, SIGTERM)) << c.what;
    }
    EXPECT_TRUE(shell.running());
    EXPECT_EQ(group_processes(group).size(), 2u);
    signal_group(group, SIGKILL);
}

TEST(ProgramGroup, OfAProcessThatLeadsNoGroupIsNone) {
    zt::test::ChildSpec spec;
    spec.argv = {"/bin/sh", "-c", "exec sleep 600"};
    zt::test::ChildProcess plain(std::move(spec));
    ASSERT_TRUE(plain.started());
    EXPECT_TRUE(started_group(plain.pid()).empty());
}

// A start gets the identity of this run in front, and none that ztprocess itself inherited (as when a
// program of another installation started it); a process started so carries it, as getenv reads it.
TEST(StartIdentity, ReplacesAnInheritedOneAndIsReadBackFromTheProcess) {
    const char* inherited[] = {"PATH=/usr/bin",
                               "ZTPROCESS_INSTALLATION=/srv/other",
                               "ZTPROCESS_RUN=7.8",
                               "ZTPROCESS_PROGRAM=ztlogin",
                               "ZTPROCESS_INSTALLATIONS=kept",
                               nullptr};
    const Start_identity mine{"/srv/zeltra suite", "12.345", "ztkernel"};
    const std::vector<std::string> env = start_environment(const_cast<char* const*>(inherited), mine);
    const std::vector<std::string> expected = {"ZTPROCESS_INSTALLATION=/srv/zeltra suite",
                                               "ZTPROCESS_RUN=12.345", "ZTPROCESS_PROGRAM=ztkernel",
                                               "PATH=/usr/bin", "ZTPROCESS_INSTALLATIONS=kept"};
    EXPECT_EQ(env, expected);

    zt::test::ChildSpec spec;
    spec.argv = {"/bin/sh", "-c", "exec sleep 600"};
    spec.env = {{"ZTPROCESS_INSTALLATION", mine.installation},
                {"ZTPROCESS_RUN", mine.run},
                {"ZTPROCESS_PROGRAM", mine.program}};
    zt::test::ChildProcess tagged(std::move(spec));
    ASSERT_TRUE(tagged.started());
    ASSERT_TRUE(zt::test::waitUntil([&] { return process_identity(tagged.pid()).has_value(); }, 5));
    const auto read = process_identity(tagged.pid());
    EXPECT_EQ(read->installation, mine.installation);
    EXPECT_EQ(read->run, mine.run);
    EXPECT_EQ(read->program, mine.program);
    const auto found = installation_processes(mine.installation);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].process.pid, tagged.pid());
    EXPECT_TRUE(installation_processes(mine.installation + " copy").empty());
    EXPECT_FALSE(process_identity(getpid()).has_value());

    // Told by its start time: the same pid of another start is not signalled.
    EXPECT_EQ(signal_process({found[0].process.pid, found[0].process.start_time + 1}, SIGKILL), ESRCH);
    EXPECT_TRUE(tagged.running());
    EXPECT_EQ(signal_process(found[0].process, SIGKILL), 0);
    EXPECT_TRUE(tagged.wait(5).has_value());
    EXPECT_EQ(signal_process(found[0].process, SIGKILL), ESRCH);
}

TEST(ProgramGroupRecord, ReadsBackOnlyGroupsThatMayBeSignalled) {
    const Program_group group{1234, 567890, 42};
    EXPECT_EQ(group_record_text(group), "1234 567890 42\n");
    struct Case {
        const char* text;
        std::optional<pid_t> pgid;  // nothing: refused
    };
    const Case cases[] = {
        {"1234 567890 42\n", 1234},
        {"1234 567890 42", 1234},
        {"  1234   567890 42 \n", 1234},
        {"", std::nullopt},
        {"1234 567890\n", std::nullopt},       // no session
        {"1234 567890 42 7\n", std::nullopt},  // something after it
        {"1 567890 42\n", std::nullopt},       // init's group, or every process with -1
        {"0 567890 42\n", std::nullopt},       // the caller's own group
        {"-1234 567890 42\n", std::nullopt},
        {"1234 567890 0\n", std::nullopt},
        {"4294967297 567890 42\n", std::nullopt},  // beyond a pid
        {"abc 567890 42\n", std::nullopt},
        {"1\n", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto read = parse_group_record(c.text);
        ASSERT_EQ(read.has_value(), c.pgid.has_value()) << '"' << c.text << '"';
        if (!read) continue;
        EXPECT_EQ(read->pgid, *c.pgid) << c.text;
        EXPECT_EQ(read->start_time, 567890u) << c.text;
        EXPECT_EQ(read->session, 42) << c.text;
    }
}

}  // namespace
