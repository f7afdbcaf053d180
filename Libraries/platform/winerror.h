// Windows-numbered errors. Where the system prints or tests a Windows error
// number, the Linux stand-ins report that number, and ErrorText gives a short
// text for it, so messages read the same on every platform.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

using WinError = std::uint32_t;

namespace winerr {
inline constexpr WinError Success = 0;
inline constexpr WinError InvalidFunction = 1;
inline constexpr WinError FileNotFound = 2;
inline constexpr WinError PathNotFound = 3;
inline constexpr WinError TooManyOpenFiles = 4;
inline constexpr WinError AccessDenied = 5;
inline constexpr WinError InvalidHandle = 6;
inline constexpr WinError NotEnoughMemory = 8;
inline constexpr WinError BadFormat = 11;
inline constexpr WinError InvalidData = 13;
inline constexpr WinError OutOfMemory = 14;
inline constexpr WinError NotSameDevice = 17;
inline constexpr WinError BadUnit = 20; // device not found
inline constexpr WinError NotReady = 21;
inline constexpr WinError WriteFault = 29;
inline constexpr WinError ReadFault = 30;
inline constexpr WinError GenFailure = 31;
inline constexpr WinError SharingViolation = 32;
inline constexpr WinError LockViolation = 33;
inline constexpr WinError HandleEof = 38;
inline constexpr WinError HandleDiskFull = 39;
inline constexpr WinError NotSupported = 50;
inline constexpr WinError FileExists = 80;
inline constexpr WinError InvalidParameter = 87;
inline constexpr WinError BrokenPipe = 109;
inline constexpr WinError DiskFull = 112;
inline constexpr WinError InsufficientBuffer = 122;
inline constexpr WinError InvalidName = 123;
inline constexpr WinError DirNotEmpty = 145;
inline constexpr WinError AlreadyExists = 183;
inline constexpr WinError FilenameExcedRange = 206;
inline constexpr WinError NoData = 232;
inline constexpr WinError MoreData = 234;
inline constexpr WinError NegativeSeek = 131;
inline constexpr WinError NoMoreItems = 259;
inline constexpr WinError Directory = 267;
inline constexpr WinError NotLocked = 158;
inline constexpr WinError BadPathname = 161;
inline constexpr WinError LockFailed = 167;
inline constexpr WinError IoPending = 997;
inline constexpr WinError InvalidServiceControl = 1052;
inline constexpr WinError ServiceRequestTimeout = 1053;
inline constexpr WinError ServiceAlreadyRunning = 1056;
inline constexpr WinError InvalidServiceAccount = 1057;
inline constexpr WinError ServiceDisabled = 1058;
inline constexpr WinError ServiceDoesNotExist = 1060;
inline constexpr WinError ServiceCannotAcceptCtrl = 1061;
inline constexpr WinError ServiceNotActive = 1062;
inline constexpr WinError FailedServiceControllerConnect = 1063;
inline constexpr WinError ServiceSpecificError = 1066;
inline constexpr WinError ServiceMarkedForDelete = 1072;
inline constexpr WinError ServiceExists = 1073;
inline constexpr WinError ServiceNeverStarted = 1077;
inline constexpr WinError DuplicateServiceName = 1078;
inline constexpr WinError ShutdownInProgress = 1115;
inline constexpr WinError InvalidWindowHandle = 1400;
inline constexpr WinError Timeout = 1460;
} // namespace winerr

// Codes of shell execution (platform/shell_execute.h). They are numbers of
// their own that share values with the errors above: 31 here means "no
// association", not a device failure.
namespace shellerr {
inline constexpr WinError FileNotFound = 2;
inline constexpr WinError PathNotFound = 3;
inline constexpr WinError AccessDenied = 5;
inline constexpr WinError OutOfMemory = 8;
inline constexpr WinError BadFormat = 11;
inline constexpr WinError AssocIncomplete = 27;
inline constexpr WinError NoAssoc = 31;
} // namespace shellerr

// Short text for a Windows error number ("The system cannot find the file
// specified." for 2); a generic text naming the number for others.
std::string ErrorText(WinError code);

// Short text for a shell-execution code ("There is no application associated
// with the given file name extension." for 31); ErrorText for the others.
std::string ShellErrorText(WinError code);

// The Windows number closest to a Linux errno value (ENOENT -> 2, EACCES -> 5, ...).
WinError FromErrno(int err);

} // namespace platform
