/*
 * Runs small real programs to check how processes are started, fed through pipes, waited for,
 * reaped and given a priority, and how a command line is split into arguments. Most tests follow
 * one path: make pipes, fill a ProcessStart, start the child, close the parent's copies of the
 * child's ends, then read the output or wait for the process id. Closing those copies matters,
 * since a pipe ends only when its last writer is gone. Calls answer 0 or a Windows error code, and
 * what the child did is read back from its output, from /proc or from a record file.
 */
#include "platform/process.h"

#include "support/start_record.h"
#include "support/temp_folder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using platform::winerr::BrokenPipe;

// The state letter of a process from /proc, or 0 when it is gone.
char ProcState(std::uint32_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line))
        return 0;
    // The program name stands in parentheses and may itself hold spaces or a ')', so the last one
    // is looked for. In "12 (sleep) S 1" it is at index 9 and the state letter at 11.
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// Reads from the pipe until it ends.
std::string ReadToEnd(int fd) {
    std::string out;
    char buf[256];
    std::size_t n = 0;
    // An ended pipe is reported as an error code, not as a read of 0 bytes, and that stops the
    // loop. The caller must have closed its own write end before, or the end never comes.
    while (platform::read_pipe(fd, buf, sizeof buf, n) == 0)
        out.append(buf, n);
    return out;
}

TEST(SplitCommandLine, FollowsTheWindowsRules) {
    struct Case {
        const char* line;
        std::vector<std::string> args;
    };
    // The lines are written with C escapes: in the case that gives a\b c, the four backslashes
    // before the quote are two in the real line, so one stays and the quote opens a quoted part.
    const Case cases[] = {
        {"", {}},
        {"   ", {}},
        {"prog a b", {"prog", "a", "b"}},
        {"  prog \t a  ", {"prog", "a"}},
        {"\"C:\\Program Files\\VW61.exe\" VOZE=1 M0",
         {"C:\\Program Files\\VW61.exe", "VOZE=1", "M0"}},
        {"C:\\a\\b.exe x", {"C:\\a\\b.exe", "x"}}, // the program keeps its backslashes
        {"p \"a b\" c", {"p", "a b", "c"}},
        {"p a\\\\b", {"p", "a\\\\b"}},       // backslashes not before a quote
        {"p a\\\\\"b c\"", {"p", "a\\b c"}}, // 2n backslashes: n, quote delimits
        {"p a\\\\\\\"b", {"p", "a\\\"b"}},   // 2n+1: n and a literal quote
        {"p \"a\"\"b\"", {"p", "a\"b"}},     // "" inside quotes
        {"p \"\"", {"p", ""}},               // an empty argument
        {"p \"a b", {"p", "a b"}},           // unclosed quote runs to the end
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::split_command_line(c.line), c.args) << c.line;
}

TEST(Process, PipesCarryStandardInputAndOutput) {
    platform::PipeEnds in, out;
    ASSERT_EQ(platform::create_pipe(in), 0u);
    ASSERT_EQ(platform::create_pipe(out), 0u);
    // Close-on-exec keeps a pipe end out of other programs started meanwhile. A stray copy of a
    // write end would keep the reader from ever seeing the end of the pipe.
    EXPECT_EQ(::fcntl(in.read, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(::fcntl(out.write, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    platform::ProcessStart start;
    start.arguments = {"cat"}; // found on PATH
    start.stdin_fd = in.read;
    start.stdout_fd = out.write;
    std::uint32_t pid = 0;
    ASSERT_EQ(platform::start_process(start, pid), 0u);
    // The child has its own copies by now. Were out.write kept open here, the BrokenPipe checks at
    // the end of this test could not hold.
    platform::close_fd(in.read);
    platform::close_fd(out.write);

    // Starts at a value the pipe cannot yield here, so that the 0 below must come from the peek.
    std::uint32_t waiting = 99;
    EXPECT_EQ(platform::peek_pipe(out.read, waiting), 0u);
    EXPECT_EQ(waiting, 0u);
    std::size_t n = 0;
    ASSERT_EQ(platform::write_pipe(in.write, "hello\n", 6, n), 0u);
    EXPECT_EQ(n, 6u);
    char buf[16];
    // No wait is needed before this read: it blocks until cat has sent the bytes back.
    ASSERT_EQ(platform::read_pipe(out.read, buf, sizeof buf, n), 0u);
    EXPECT_EQ(std::string(buf, n), "hello\n");

    // Closing its input ends the child; bytes still waiting are reported
    // first, then the dead writer reads as a broken pipe.
    ASSERT_EQ(platform::write_pipe(in.write, "bye", 3, n), 0u);
    platform::close_fd(in.write);
    // Once cat has ended, its last bytes are sure to be in the pipe, so the peek below can expect
    // exactly 3.
    ASSERT_TRUE(platform::wait_for_process(pid, 30000));
    int code = -1;
    // The exit code can still be asked for after the wait has seen the process end.
    EXPECT_TRUE(platform::process_has_ended(pid, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(platform::peek_pipe(out.read, waiting), 0u);
    EXPECT_EQ(waiting, 3u);
    EXPECT_EQ(ReadToEnd(out.read), "bye");
    EXPECT_EQ(platform::peek_pipe(out.read, waiting), BrokenPipe);
    EXPECT_EQ(platform::read_pipe(out.read, buf, sizeof buf, n), BrokenPipe);
    platform::close_fd(out.read);
}

TEST(Process, ArgumentsArriveAsSplitWithNoShell) {
    platform::PipeEnds out;
    ASSERT_EQ(platform::create_pipe(out), 0u);
    platform::ProcessStart start;
    // A shell would expand $HOME, end the command at the semicolon and run `x`. Here each of them
    // must arrive as plain text; printf repeats its format for every argument, so the bars in the
    // output show where one argument stops.
    start.arguments =
        platform::split_command_line("/usr/bin/printf \"%s|\" \"a b\" $HOME ;echo `x` \"q\\\"r\"");
    start.stdout_fd = out.write;
    std::uint32_t pid = 0;
    ASSERT_EQ(platform::start_process(start, pid), 0u);
    platform::close_fd(out.write);
    // Reading to the end also waits for printf to finish, as its exit closes the last write end.
    EXPECT_EQ(ReadToEnd(out.read), "a b|$HOME|;echo|`x`|q\"r|");
    platform::close_fd(out.read);
}

TEST(Process, ChildGetsOnlyItsStandardHandlesAndErrorGoesNowhere) {
    // A descriptor of ours that a careless spawn would leak.
    platform::PipeEnds in, spare;
    ASSERT_EQ(platform::create_pipe(in), 0u);
    ASSERT_EQ(platform::create_pipe(spare), 0u);
    platform::ProcessStart start;
    start.arguments = {"/bin/sleep", "30"};
    // Only standard input is given. Output and error are left unset and must then lead to
    // /dev/null, as the links checked below show.
    start.stdin_fd = in.read;
    std::uint32_t pid = 0;
    ASSERT_EQ(platform::start_process(start, pid), 0u);
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    // The exec may not have happened yet: wait until the program is sleep.
    for (int i = 0; i < 500; ++i) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "sleep")
            break;
        ::usleep(2000);
    }
    // The program may briefly open files of its own while it starts (locale
    // data); a leaked descriptor would stay open, so wait for the set to settle.
    const std::vector<std::string> standard{"0", "1", "2"};
    std::vector<std::string> open;
    for (int i = 0; i < 400; ++i) {
        open.clear();
        for (const auto& e : fs::directory_iterator(fds))
            open.push_back(e.path().filename().string());
        // A directory listing comes in no fixed order, so it is sorted before it is compared.
        std::sort(open.begin(), open.end());
        if (open == standard)
            break;
        ::usleep(5000);
    }
    EXPECT_EQ(open, standard);
    EXPECT_EQ(fs::read_symlink(fds / "1").string(), "/dev/null");
    EXPECT_EQ(fs::read_symlink(fds / "2").string(), "/dev/null");
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    // A child ended by a signal counts as ended too, so this wait returns long before its 30
    // seconds are over.
    EXPECT_TRUE(platform::wait_for_process(pid, 30000));
    for (auto* p : {&in, &spare}) {
        platform::close_fd(p->read);
        platform::close_fd(p->write);
    }
}

TEST(Process, EndedChildrenAreReapedWithoutAnyWait) {
    std::vector<std::uint32_t> pids;
    for (int i = 0; i < 5; ++i) {
        platform::ProcessStart start;
        start.arguments = {"/bin/true"};
        std::uint32_t pid = 0;
        ASSERT_EQ(platform::start_process(start, pid), 0u);
        pids.push_back(pid);
    }
    // Nobody waits: the reaper must take them. Poll /proc for a while.
    for (std::uint32_t pid : pids) {
        // Starting from a state other than 0 lets the loop run. An ended child stays listed as a
        // zombie until its parent collects it, so only a missing /proc entry proves that it was
        // reaped. Each process gets about 2 seconds for that (1000 rounds of 2 ms).
        char state = 'Z';
        for (int i = 0; i < 1000 && state != 0; ++i) {
            state = ProcState(pid);
            if (state != 0)
                ::usleep(2000);
        }
        EXPECT_EQ(state, 0) << "process " << pid << " still listed";
        // An id that has already been reaped must still be reported as ended.
        EXPECT_TRUE(platform::process_has_ended(pid));
    }
}

TEST(Process, StartFailures) {
    // A value other than 0, so that the check after the failed start shows the id was cleared.
    std::uint32_t pid = 7;
    platform::ProcessStart start;
    EXPECT_EQ(platform::start_process(start, pid), platform::winerr::InvalidParameter);
    start.arguments = {"/nonexistent/VW61.exe"};
    EXPECT_EQ(platform::start_process(start, pid), platform::winerr::FileNotFound);
    EXPECT_EQ(pid, 0u);
    start.arguments = {"/bin/true"};
    // The program exists this time, so the refusal can come only from the priority class, which is
    // none of the known ones.
    start.priority_class = 0x1234;
    EXPECT_EQ(platform::start_process(start, pid), platform::winerr::InvalidParameter);
}

TEST(Process, DetachedProgramRunsInItsOwnSessionWithItsArgumentsAndFolder) {
    TempFolder dir;
    const std::string record = dir.path() + "/record";
    // The helper notes its process id, session, folder and arguments in the file named by
    // MEROVANE_RECORD_FILE. It inherits that variable, so the variable has to be set before the
    // start.
    const std::string helper = std::string(MEROVANE_TEST_HELPER_DIR) + "/shell_record_helper";
    ::setenv("MEROVANE_RECORD_FILE", record.c_str(), 1);
    std::uint32_t pid = 0;
    const platform::WinError started =
        platform::start_detached_process({helper, "-_", "a \"b\" c"}, dir.path(), &pid);
    ::unsetenv("MEROVANE_RECORD_FILE");
    // Checked only after the variable is unset again, so that a failed start does not leave it
    // behind for later tests.
    ASSERT_EQ(started, 0u);
    // The start does not wait for the program to do its work, so the record may appear a little
    // later.
    const auto records = WaitForStartRecords(record, 1);
    ASSERT_EQ(records.size(), 1u);
    // The id handed back is that of the program itself, not of some process in between.
    EXPECT_EQ(records[0].pid, static_cast<pid_t>(pid));
    EXPECT_TRUE(records[0].own_session);
    EXPECT_EQ(records[0].cwd, dir.path());
    // The arguments are passed as a list, so the quotes inside the last one need no escaping and
    // arrive unchanged.
    EXPECT_EQ(records[0].args, (std::vector<std::string>{helper, "-_", "a \"b\" c"}));
    // Nobody waits for it: the reaper takes it.
    EXPECT_TRUE(platform::wait_for_process(pid, 20000));
}

TEST(Process, DetachedStartFailures) {
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        platform::WinError error;
        int errno_value;
    };
    // Each failure must show in three places: the returned code, errno and an id set back to 0.
    // Unlike start_process, which finds "cat" on PATH above, a detached start takes the program
    // name as a path. /dev/null exists but cannot be executed, hence access denied rather than not
    // found.
    const Case cases[] = {
        {"no arguments", {}, platform::winerr::InvalidParameter, EINVAL},
        {"missing program",
         {"/nonexistent/Dorvex.tmp", "-_"},
         platform::winerr::FileNotFound,
         ENOENT},
        {"a bare name is not looked up on PATH", {"true"}, platform::winerr::FileNotFound, ENOENT},
        {"not a program", {"/dev/null"}, platform::winerr::AccessDenied, EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint32_t pid = 7;
        // Cleared for each case, so that a value left by the case before cannot pass the check.
        errno = 0;
        EXPECT_EQ(platform::start_detached_process(c.arguments, "", &pid), c.error);
        EXPECT_EQ(errno, c.errno_value);
        EXPECT_EQ(pid, 0u);
    }
}

TEST(Process, PriorityClassesMapToNiceValues) {
    platform::ProcessStart start;
    start.arguments = {"/bin/sleep", "30"};
    start.priority_class = platform::BELOW_NORMAL_PRIORITY_CLASS;
    std::uint32_t pid = 0;
    ASSERT_EQ(platform::start_process(start, pid), 0u);
    EXPECT_EQ(platform::get_priority_class(pid), platform::BELOW_NORMAL_PRIORITY_CLASS);
    EXPECT_EQ(platform::set_priority_class(pid, platform::IDLE_PRIORITY_CLASS), 0u);
    EXPECT_EQ(platform::get_priority_class(pid), platform::IDLE_PRIORITY_CLASS);
    // Going back up needs the right to raise priority.
    const auto back = platform::set_priority_class(pid, platform::NORMAL_PRIORITY_CLASS);
    if (back == 0)
        EXPECT_EQ(platform::get_priority_class(pid), platform::NORMAL_PRIORITY_CLASS);
    else
        EXPECT_EQ(back, platform::winerr::AccessDenied);
    EXPECT_EQ(platform::set_priority_class(pid, 7), platform::winerr::InvalidParameter);
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    EXPECT_TRUE(platform::wait_for_process(pid, 30000));

    EXPECT_EQ(platform::priority_class_of_nice(0), platform::NORMAL_PRIORITY_CLASS);
    // A nice value between the usual steps still falls into a class. The two lines after it try
    // the ends of the Linux range, -20 and 19, which give the highest and the lowest class.
    EXPECT_EQ(platform::priority_class_of_nice(3), platform::BELOW_NORMAL_PRIORITY_CLASS);
    EXPECT_EQ(platform::priority_class_of_nice(-20), platform::REALTIME_PRIORITY_CLASS);
    EXPECT_EQ(platform::priority_class_of_nice(19), platform::IDLE_PRIORITY_CLASS);
}

TEST(Process, WaitingForAPipeEndsWithBytesAWriterGoneOrTheTime) {
    using Clock = std::chrono::steady_clock;
    platform::PipeEnds p;
    ASSERT_EQ(platform::create_pipe(p), 0u);
    std::uint32_t waiting = 0;

    // Nothing comes: false once the time has passed, not before.
    auto began = Clock::now();
    EXPECT_FALSE(platform::wait_pipe_readable(p.read, 30));
    EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(30));
    EXPECT_FALSE(platform::wait_pipe_readable(p.read, 0));

    // Bytes written while it waits end the wait; they are there to read.
    std::size_t n = 0;
    // The thread writes n through the reference, so n may be used here again only after the join.
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        platform::write_pipe(p.write, "ab", 2, n);
    });
    // The limit is far longer than the 20 ms delay, so true here means that the bytes ended the
    // wait.
    EXPECT_TRUE(platform::wait_pipe_readable(p.read, 60000));
    writer.join();
    EXPECT_EQ(platform::peek_pipe(p.read, waiting), 0u);
    EXPECT_EQ(waiting, 2u);
    // Bytes already waiting: at once, also with no time to wait.
    EXPECT_TRUE(platform::wait_pipe_readable(p.read, 0));
    char buf[4];
    // Empties the pipe; otherwise the two bytes, not the closing writer, would end the next wait.
    ASSERT_EQ(platform::read_pipe(p.read, buf, sizeof buf, n), 0u);

    // A writer that goes ends the wait; the peek then tells the broken pipe.
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        platform::close_fd(p.write);
    });
    EXPECT_TRUE(platform::wait_pipe_readable(p.read, 60000));
    closer.join();
    EXPECT_EQ(platform::peek_pipe(p.read, waiting), BrokenPipe);

    // A descriptor that is not open reports at once.
    platform::close_fd(p.read);
    began = Clock::now();
    EXPECT_TRUE(platform::wait_pipe_readable(-1, 60000));
    // Half the time limit: loose enough for a slow machine, yet it still tells an immediate answer
    // from a wait that ran out.
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(30));
}

TEST(Process, WritingToAGoneReaderIsABrokenPipe) {
    platform::PipeEnds p;
    ASSERT_EQ(platform::create_pipe(p), 0u);
    platform::close_fd(p.read);
    std::size_t n = 0;
    // Such a write raises SIGPIPE, which by default ends the process. The caller must get an error
    // code instead and live on.
    EXPECT_EQ(platform::write_pipe(p.write, "x", 1, n), BrokenPipe);
    platform::close_fd(p.write);
}

} // namespace
