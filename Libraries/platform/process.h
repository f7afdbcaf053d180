// Child processes and anonymous pipes.
//
// A process is started from a Windows-style command line: the line is split
// into arguments by the Windows rules and the program runs directly (no
// shell). Its standard input and output can be the ends of anonymous pipes,
// its standard error is /dev/null. Every descriptor this file makes is
// close-on-exec; only the ends handed to the child become its 0 and 1.
//
// Every started child is reaped by a background reaper as soon as it ends, so
// no child stays a zombie whether or not anybody waits for it.
#pragma once

#include "platform/command_line.h"

#include "platform/winerror.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Windows priority classes and the nice values they run at.
inline constexpr std::uint32_t IDLE_PRIORITY_CLASS = 0x0040;
inline constexpr std::uint32_t BELOW_NORMAL_PRIORITY_CLASS = 0x4000;
inline constexpr std::uint32_t NORMAL_PRIORITY_CLASS = 0x0020;
inline constexpr std::uint32_t ABOVE_NORMAL_PRIORITY_CLASS = 0x8000;
inline constexpr std::uint32_t HIGH_PRIORITY_CLASS = 0x0080;
inline constexpr std::uint32_t REALTIME_PRIORITY_CLASS = 0x0100;

// The nice value of a priority class; false for a value that is no class.
bool nice_of_priority_class(std::uint32_t priority_class, int& nice);
// The class a nice value belongs to (the nearest class at or below it in
// priority).
std::uint32_t priority_class_of_nice(int nice);

// An anonymous pipe: both ends close-on-exec; -1 when not open.
struct PipeEnds {
    int read = -1;
    int write = -1;
};
WinError create_pipe(PipeEnds& pipe);

// Closes a descriptor when it is open and sets it to -1.
void close_fd(int& fd);

struct ProcessStart {
    // The program and its arguments; arguments[0] names the program (a path
    // with a '/' is used as it is, a bare name is looked up on PATH).
    std::vector<std::string> arguments;
    // Descriptors that become the child's standard input and output; -1 gives
    // it /dev/null.
    int stdin_fd = -1;
    int stdout_fd = -1;
    std::uint32_t priority_class = NORMAL_PRIORITY_CLASS;
};

// Starts the process with the calling process's environment and current
// folder. On success pid is the child's id; it is reaped by the reaper when it
// ends. FileNotFound (2) when the program does not exist, InvalidParameter (87)
// for no arguments or an unknown priority class.
WinError start_process(const ProcessStart& start, std::uint32_t& pid);

// Starts a program detached from this process: in a session of its own, with
// standard input, output and error on /dev/null and no other descriptor of
// ours, SIGPIPE at its default and no signal blocked, the calling process's
// environment, and the working folder `directory` (ours when empty).
// arguments[0] is the program's path, used as it is (never looked up on
// PATH). The reaper collects it when it ends; *pid (when given) receives its
// id. InvalidParameter (87) for no arguments. On failure errno holds the
// system's reason, for callers that report it in their own terms.
WinError start_detached_process(const std::vector<std::string>& arguments,
                                const std::string& directory = std::string(),
                                std::uint32_t* pid = nullptr);

// Whether a child started by start_process has ended (been reaped), and its
// exit code (the signal number + 128 when a signal ended it).
bool process_has_ended(std::uint32_t pid, int* exit_code = nullptr);
// Waits up to timeout_ms for a child started by start_process to end; true when
// it has.
bool wait_for_process(std::uint32_t pid, std::uint32_t timeout_ms);

// The priority class of a running process; 0 when it cannot be read.
std::uint32_t get_priority_class(std::uint32_t pid);
// Sets the priority class of a process. Lowering works for any of our children;
// raising it back needs the right to lower nice values (AccessDenied, 5, when
// missing).
WinError set_priority_class(std::uint32_t pid, std::uint32_t priority_class);

// How many bytes wait in a pipe's read end. A pipe whose writer has gone and
// that holds nothing more reports BrokenPipe (109), never "0 bytes" forever.
WinError peek_pipe(int fd, std::uint32_t& available);
// Waits up to timeout_ms until the pipe's read end has something to report:
// bytes waiting or a writer that has gone (which peek_pipe then tells apart).
// False when the time passed with neither. A descriptor that is not open
// reports at once, so that the caller's next look sees the error.
bool wait_pipe_readable(int fd, std::uint32_t timeout_ms);
// One read of at most size bytes (blocks until some bytes arrive). The end of
// the pipe is BrokenPipe (109).
WinError read_pipe(int fd, void* data, std::size_t size, std::size_t& read);
// Writes all the bytes, blocking as needed. A pipe whose reader has gone is
// BrokenPipe (109).
WinError write_pipe(int fd, const void* data, std::size_t size, std::size_t& written);

} // namespace platform
