// The rollback journal of a record file: before an update overwrites pages of
// the file, the bytes it will change go to a journal file beside it (the
// record file's name plus "-journal"), so that an update cut short by a crash
// can be undone by whoever opens or locks the file next.
//
// Life of a journal, driven by the page file:
//   Start, AddChanges per page (the header last), Write    before any page write
//   ... the pages are written ...
//   Retire                                                  the update is done
// A journal that is still complete on disk belongs to an update that did not
// finish: Load finds it, and the page file puts its bytes back.
//
// Layout (little-endian, the journal's own format):
//    0  8  "ORVJRNL1" (zeroed when the journal is retired)
//    8  4  page size of the record file
//   12  4  number of entries
//   16  8  size of the record file before the update
//   24  8  bytes of the entries
//   32  8  checksum of bytes 8..31 and of the entries
//   40 24  zero
//   64     entries: u32 page, u16 offset, u16 length, then the bytes that lay
//          at that offset of the page before the update
// A journal written only in part (its size, magic or checksum disagree) is
// not complete: the pages are written only after the whole journal, so the
// record file was not touched yet and such a journal is ignored.
#pragma once

#include "orv/os/mapped_view.h"
#include "orv/os/status.h"
#include "platform/file.h"
#include "platform/root_folder.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orv {

class CRollbackJournal {
public:
    static constexpr std::size_t kHeaderSize = 64;
    static constexpr std::size_t kEntryHead = 8;

    struct Entry {
        std::uint32_t page = 0;
        std::uint16_t offset = 0;
        std::uint16_t length = 0;
        const std::uint8_t* bytes = nullptr; // inside the journal's image
    };

    // The journal's file name for a record file.
    static std::string PathFor(const std::string& recordFile);

    CRollbackJournal() = default;
    CRollbackJournal(const CRollbackJournal&) = delete;
    CRollbackJournal& operator=(const CRollbackJournal&) = delete;

    // The record file the journal belongs to; closes a journal file of another.
    // With a root (the record file's own, see Cosfile::SetRoot) the journal is
    // opened, deleted and its folder flushed below that folder, the walk kept
    // inside it as the record file's is.
    void SetRecordFile(const std::string& recordFile,
                       std::shared_ptr<const platform::RootFolder> root = nullptr);
    const std::string& Path() const { return path_; }

    // Begins the journal of one update of a file of `pageSize` pages whose
    // size before the update is `fileSize`.
    void Start(std::uint16_t pageSize, std::uint64_t fileSize);
    // Records the bytes of page `page` as it is (`before`) that the update
    // (`after`) changes: the run from the first to the last changed byte,
    // and the first `keep` bytes whatever the change (joined with the run
    // when it starts close after them).
    void AddChanges(std::uint32_t page, const std::uint8_t* before, const std::uint8_t* after,
                    std::uint16_t keep);
    // Writes the journal built since Start, creating the file when needed,
    // and forces it to disk when `durable`. `shared`: other processes use the
    // journal too (and may delete it when done), so its name is checked and
    // it is written with a system call; a journal that only this process uses
    // is written through a shared mapping of the file, without one.
    Status Write(bool durable, bool shared);
    // Marks the journal on disk as done (no longer complete); forced to disk
    // when `durable`.
    Status Retire(bool durable);

    // Reads the journal file: true when it holds a complete journal for pages
    // of `pageSize`, whose entries then replace the journal built in memory.
    bool Load(std::uint16_t pageSize, bool shared);

    // Entries of the journal in memory (built or loaded), in journal order.
    const std::vector<Entry>& Entries() const { return entries_; }
    std::uint64_t FileSizeBefore() const { return fileSize_; }

    bool IsOpen() const { return file_.IsOpen(); }
    void Close();
    // Closes and deletes the journal file.
    void Remove();

    // The last failure: "<what> <path>: <system text>"; empty when none.
    const std::string& ErrorText() const { return error_; }

private:
    // Opens the journal file, creating it when `create`; false when it does
    // not exist (and was not to be made) or cannot be opened.
    bool OpenFile(bool create, bool shared);
    void AddEntry(std::uint32_t page, const std::uint8_t* before, std::size_t offset,
                  std::size_t length);
    Status Fail(platform::WinError error, const char* what);
    void Parse();
    // Forces the folder that holds the journal to disk.
    platform::WinError FlushFolder() const;
    // Copies into the mapping of the file, making the file (and the mapping)
    // larger first when needed; false when that cannot be done.
    bool CopyIntoView(std::uint64_t offset, const std::uint8_t* bytes, std::size_t count);
    platform::WinError WriteBytes(std::uint64_t offset, const std::uint8_t* bytes,
                                  std::size_t count, bool viaView);

    std::string path_;
    std::shared_ptr<const platform::RootFolder> root_;
    std::optional<std::string> belowRoot_; // path_ below root_; none when outside it
    platform::File file_;
    MappedFileView view_;              // of a journal only this process uses
    std::uint64_t capacity_ = 0;       // bytes the mapped file holds
    bool folderSynced_ = false;      // the folder entry of the open file is on disk
    std::vector<std::uint8_t> image_; // the journal as written or read
    std::vector<Entry> entries_;
    std::uint16_t pageSize_ = 0;
    std::uint64_t fileSize_ = 0;
    std::string error_;
    Status failure_ = status::Ok; // of the last failure
};

} // namespace orv
