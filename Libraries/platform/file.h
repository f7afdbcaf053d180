// An operating-system file opened the way the system opens files on Windows:
// with an access mask, a share mode and a creation disposition, positioned
// reads and writes, and byte-range locks that belong to this one open file.
//
// Byte-range locks are Linux open-file-description locks, so two File objects
// on the same path conflict exactly like two processes do, and closing a File
// drops its locks. Share modes are emulated with the same kind of lock on
// reserved bytes from 2^62 up: every opener holds a shared lock on one byte
// per right it uses (read, write, delete) and one byte per right it denies to
// others. An opener whose rights or denials clash with those of an existing
// opener gets sharing violation 32 and the file is left untouched (a file to
// be created always is cut only after the check passes). Locks are advisory.
//
// Every failure is reported as a Windows error number (platform/winerror.h).
#pragma once

#include "platform/winerror.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

class RootFolder;

// Access rights and share modes (bit sets).
inline constexpr unsigned AccessRead = 1;
inline constexpr unsigned AccessWrite = 2;
inline constexpr unsigned AccessDelete = 4;
inline constexpr unsigned ShareRead = 1;
inline constexpr unsigned ShareWrite = 2;
inline constexpr unsigned ShareDelete = 4;

// Flags and attributes; kept as given, they do not change how Linux opens the file.
inline constexpr unsigned FlagRandomAccess = 1;
inline constexpr unsigned FlagTemporary = 2;
// Opens only a regular file whose name is not a symbolic link: a link is not
// followed, and it, a folder, a pipe or a device fails with AccessDenied (5)
// before anything of it is read or changed. For folders that others can write
// into, where a planted link must not lead the opener elsewhere.
inline constexpr unsigned FlagPlainFileOnly = 4;

enum class Disposition {
    CreateNew,    // fails with 80 when the file exists
    CreateAlways, // creates, or cuts an existing file to 0 bytes
    OpenExisting, // fails with 2 (or 3 when the folder is missing)
    OpenAlways,   // opens, creating the file when it is missing
};

class File {
public:
    // First byte of the share-mode emulation; byte-range locks below it only.
    static constexpr std::uint64_t kShareLockBase = std::uint64_t{1} << 62;

    File() = default;
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;

    // Opens `path`; closes a file this object had open first. The descriptor is close-on-exec.
    WinError Open(const std::string& path, unsigned access, unsigned share, Disposition disposition,
                  unsigned flags = 0);
    // Opens `relative` below `root` the same way, with the kernel keeping every
    // step of the walk inside the folder (platform/root_folder.h): a path that
    // leads out of it, whether by "..", by a symbolic link or by a folder
    // swapped for a link at any moment, fails with 161 and nothing is opened
    // or created. Symbolic links that stay inside are followed.
    WinError Open(const RootFolder& root, const std::string& relative, unsigned access,
                  unsigned share, Disposition disposition, unsigned flags = 0);
    // True when the last Open failed because the path names a folder, which
    // is reported as Windows reports it: access denied (5).
    bool OpenNamedFolder() const { return namedFolder_; }
    void Close();
    bool IsOpen() const { return fd_ >= 0; }

    // 0 when the file is open and `offset` is a valid file position (6 when
    // closed, 131 for a position beyond the signed 64-bit range).
    WinError CheckPosition(std::uint64_t offset) const;

    // Reads up to `count` bytes at `offset`; `done` gets the bytes moved, fewer
    // only at the end of the file. Success with done < count is not an error.
    WinError ReadAt(void* buffer, std::size_t count, std::uint64_t offset, std::size_t& done);
    // Writes `count` bytes at `offset`; `done` gets the bytes moved.
    WinError WriteAt(const void* buffer, std::size_t count, std::uint64_t offset, std::size_t& done);

    WinError Size(std::uint64_t& size) const;
    // Sets the end of the file (SetEndOfFile): cuts it, or extends it with zeros.
    WinError SetSize(std::uint64_t size);
    // Forces the file's data to disk.
    WinError Flush();
    // False once the file's name was deleted (by anyone) while this object
    // still has it open; a closed file is not named either.
    bool StillNamed() const;

    // Exclusive lock of [offset, offset + length). With `wait` the call blocks
    // until the range is free; without it a held range fails with 33. Ranges
    // that reach the reserved share bytes are refused with 87.
    WinError LockRange(std::uint64_t offset, std::uint64_t length, bool wait);
    WinError UnlockRange(std::uint64_t offset, std::uint64_t length);
    // True when another open file (of this process or any other) holds a lock
    // on some byte of [offset, offset + length), or when the system cannot
    // tell; takes no lock.
    bool RangeLockedByOther(std::uint64_t offset, std::uint64_t length) const;

    // Whether another open file, of this process or of any other, has the
    // file open, whether or not it uses the share modes above. Probed with a
    // write lease, which the system grants only while no other open file
    // exists for writing (on most systems, for reading either) and which is
    // let go at once. SharingViolation (32) when another open exists; Success
    // when none does, and also when the system cannot tell (this process may
    // not take leases on another user's file, or the file system has none).
    // InvalidHandle (6) when not open.
    WinError ProbeOtherOpeners() const;

    int Descriptor() const { return fd_; }
    unsigned Access() const { return access_; }
    unsigned ShareMode() const { return share_; }
    unsigned Flags() const { return flags_; }

private:
    // Opens with `open_at(flags)`, falling back to a read-only descriptor
    // where the access allows; `folder_exists` tells a missing file from a
    // missing folder.
    template <typename OpenAt, typename FolderExists>
    WinError OpenWith(OpenAt open_at, FolderExists folder_exists, unsigned access, unsigned share,
                      Disposition disposition, unsigned flags);

    int fd_ = -1;
    bool namedFolder_ = false;
    unsigned access_ = 0;
    unsigned share_ = 0;
    unsigned flags_ = 0;
};

// Forces the folder that holds `path` to disk, so that a file created or
// deleted there stays so after a power loss.
WinError FlushFolderOf(const std::string& path);
// Deleting a file (2 or 3 when it or its folder is missing; delete_file does
// it for a plain path) and flushing its folder, for `relative` below `root`:
// the walk to its folder is kept inside `root` as File::Open keeps it, and a
// way out fails with 161 and touches nothing.
WinError DeleteFile(const RootFolder& root, const std::string& relative);
WinError FlushFolderOf(const RootFolder& root, const std::string& relative);

} // namespace platform
