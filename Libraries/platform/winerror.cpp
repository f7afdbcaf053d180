/*
 * Translates error numbers in two steps that callers can chain: an errno value becomes a Windows
 * number, and a Windows number becomes an English sentence. The functions are plain switches
 * without shared state, so they can be called from any thread. Shell-execution codes have their
 * own entry point, because some of their values mean something else there; it handles those and
 * leaves the rest to the general table.
 */
#include "platform/winerror.h"

#include <cerrno>

namespace platform {

// Cases are matched by value, so their order is free, but two constants with the same number would
// not compile here. A constant added to winerr without a case still compiles and gets the generic
// text.
std::string ErrorText(WinError code) {
    switch (code) {
    case winerr::Success: return "The operation completed successfully.";
    case winerr::InvalidFunction: return "Incorrect function.";
    case winerr::FileNotFound: return "The system cannot find the file specified.";
    case winerr::PathNotFound: return "The system cannot find the path specified.";
    // The text speaks only of a file that cannot be opened, yet FromErrno gives this number when
    // the process or the system has run out of descriptors (EMFILE, ENFILE).
    case winerr::TooManyOpenFiles: return "The system cannot open the file.";
    case winerr::AccessDenied: return "Access is denied.";
    case winerr::InvalidHandle: return "The handle is invalid.";
    case winerr::NotEnoughMemory: return "Not enough memory resources are available to process this command.";
    case winerr::BadFormat: return "An attempt was made to load a program with an incorrect format.";
    case winerr::InvalidData: return "The data is invalid.";
    case winerr::OutOfMemory: return "Not enough memory resources are available to complete this operation.";
    case winerr::NotSameDevice: return "The system cannot move the file to a different disk drive.";
    case winerr::BadUnit: return "The system cannot find the device specified.";
    case winerr::NotReady: return "The device is not ready.";
    case winerr::WriteFault: return "The system cannot write to the specified device.";
    case winerr::ReadFault: return "The system cannot read from the specified device.";
    case winerr::GenFailure: return "A device attached to the system is not functioning.";
    case winerr::SharingViolation: return "The process cannot access the file because it is being used by another process.";
    case winerr::LockViolation: return "The process cannot access the file because another process has locked a portion of the file.";
    case winerr::HandleEof: return "Reached the end of the file.";
    case winerr::HandleDiskFull: return "The disk is full.";
    case winerr::NotSupported: return "The request is not supported.";
    case winerr::FileExists: return "The file exists.";
    case winerr::InvalidParameter: return "The parameter is incorrect.";
    case winerr::BrokenPipe: return "The pipe has been ended.";
    case winerr::DiskFull: return "There is not enough space on the disk.";
    case winerr::InsufficientBuffer: return "The data area passed to a system call is too small.";
    case winerr::InvalidName: return "The filename, directory name, or volume label syntax is incorrect.";
    case winerr::DirNotEmpty: return "The directory is not empty.";
    case winerr::NotLocked: return "The segment is already unlocked.";
    case winerr::BadPathname: return "The specified path is invalid.";
    case winerr::LockFailed: return "Unable to lock a region of a file.";
    case winerr::AlreadyExists: return "Cannot create a file when that file already exists.";
    case winerr::FilenameExcedRange: return "The filename or extension is too long.";
    case winerr::NoData: return "The pipe is being closed.";
    case winerr::MoreData: return "More data is available.";
    case winerr::NegativeSeek: return "An attempt was made to move the file pointer before the beginning of the file.";
    case winerr::NoMoreItems: return "No more data is available.";
    case winerr::Directory: return "The directory name is invalid.";
    case winerr::IoPending: return "Overlapped I/O operation is in progress.";
    case winerr::InvalidServiceControl: return "The requested control is not valid for this service.";
    case winerr::ServiceRequestTimeout: return "The service did not respond to the start or control request in a timely fashion.";
    case winerr::ServiceAlreadyRunning: return "An instance of the service is already running.";
    case winerr::InvalidServiceAccount: return "The account name is invalid or does not exist, or the password is invalid for the account name specified.";
    case winerr::ServiceDisabled: return "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it.";
    case winerr::ServiceDoesNotExist: return "The specified service does not exist as an installed service.";
    case winerr::ServiceCannotAcceptCtrl: return "The service cannot accept control messages at this time.";
    case winerr::ServiceNotActive: return "The service has not been started.";
    case winerr::FailedServiceControllerConnect: return "The service process could not connect to the service controller.";
    case winerr::ServiceSpecificError: return "The service has returned a service-specific error code.";
    case winerr::ServiceMarkedForDelete: return "The specified service has been marked for deletion.";
    case winerr::ServiceExists: return "The specified service already exists.";
    case winerr::ServiceNeverStarted: return "No attempts to start the service have been made since the last boot.";
    case winerr::DuplicateServiceName: return "The name is already in use as either a service name or a service display name.";
    case winerr::ShutdownInProgress: return "A system shutdown is in progress.";
    case winerr::InvalidWindowHandle: return "Invalid window handle.";
    case winerr::Timeout: return "This operation returned because the timeout period expired.";
    // The number is printed as unsigned decimal: 5000 gives "Unknown error 5000.", and a -1
    // converted to WinError gives "Unknown error 4294967295.".
    default: return "Unknown error " + std::to_string(code) + ".";
    }
}

// Only codes whose meaning differs from the general table, or that it lacks, need a case. Code 31
// would otherwise read as a failing device and 27 as "Unknown error 27.". Code 5 falls through and
// reads "Access is denied." in both.
std::string ShellErrorText(WinError code) {
    switch (code) {
    case shellerr::AssocIncomplete: return "The file name association is incomplete or invalid.";
    case shellerr::NoAssoc: return "There is no application associated with the given file name extension.";
    // shellerr::OutOfMemory is 8, the value of winerr::NotEnoughMemory, so it takes that text and
    // not the one of winerr::OutOfMemory, which is 14.
    default: return ErrorText(code);
    }
}

// Several errno values share one result, so the errno cannot be recovered from it; log the errno
// itself where the difference matters. Pass a positive value, read before another call can change
// errno: a negative one such as -ENOENT ends in the default.
WinError FromErrno(int err) {
    switch (err) {
    case 0: return winerr::Success;
    // Linux reports ENOENT for a missing parent directory as well, so this result does not tell
    // which part of the path is absent.
    case ENOENT: return winerr::FileNotFound;
    case ENOTDIR: return winerr::PathNotFound;
    case ENODEV: case ENXIO: return winerr::BadUnit;
    case EACCES: case EPERM: case EROFS: return winerr::AccessDenied;
    case EBADF: return winerr::InvalidHandle;
    case ENOMEM: return winerr::NotEnoughMemory;
    case EMFILE: case ENFILE: return winerr::TooManyOpenFiles;
    // On Linux EWOULDBLOCK is the same number, so a case of its own would not compile. A
    // non-blocking or timed-out socket call therefore also comes out as a lock violation.
    case EAGAIN: return winerr::LockViolation;
    case ETXTBSY: return winerr::SharingViolation; // a running program opened for writing
    // This gives 80, not AlreadyExists (183), so code that tests for an existing file after this
    // mapping has to compare with FileExists.
    case EEXIST: return winerr::FileExists;
    case EINVAL: return winerr::InvalidParameter;
    case EPIPE: return winerr::BrokenPipe;
    case ENOSPC: return winerr::DiskFull;
    case ENAMETOOLONG: return winerr::FilenameExcedRange;
    // Windows likewise answers "access denied" when a directory is opened as if it were a plain
    // file.
    case EISDIR: return winerr::AccessDenied;
    case ENOTEMPTY: return winerr::DirNotEmpty;
    case ETIMEDOUT: return winerr::Timeout;
    case EIO: return winerr::GenFailure;
    // EOPNOTSUPP has the same value on Linux and is covered by this case.
    case ENOTSUP: return winerr::NotSupported;
    case EXDEV: return winerr::NotSameDevice;
    // An unlisted errno still comes back as an error, never as Success, so a caller that only
    // tests for failure stays correct.
    default: return winerr::GenFailure;
    }
}

} // namespace platform
