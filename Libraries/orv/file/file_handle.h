// What a record file keeps and changes of each handle attached to it: the
// handle's position (key number, key bytes, previous, current and next record)
// and its open-mode byte. Record operations move the position; record locks
// are owned by the handle object. The handle layer's Cihandle builds on it.
//
// What the handle's user imposes on the files it opens comes with it too: the
// folder they must stay in and the end of waits it no longer needs.
#pragma once

#include "orv/file/position.h"
#include "orv/file/wait_cancel.h"
#include "platform/root_folder.h"

#include <cstdint>
#include <memory>

namespace orv {

// Open-mode bits of a handle and of the file it opened (3 by default).
inline constexpr std::uint8_t kDefaultHandleOpenMode = 3;
inline constexpr std::uint8_t kOpenExclusive = 0x04;      // exclusive in this process
inline constexpr std::uint8_t kOpenNoWriteThrough = 0x08; // updates are not forced to disk
inline constexpr std::uint8_t kOpenRecovery = 0x10;       // page numbers and CRCs not checked

class Cfilehandle {
public:
    virtual ~Cfilehandle() = default;

    PositionRecord position;
    // Kept by the file beside the position; not part of what the wire carries.
    LeafHint leafHint;
    KeyReadAhead readAhead;
    std::uint8_t openMode = kDefaultHandleOpenMode;

    // The folder the files this handle opens or creates must stay in: they
    // are opened below it with the kernel refusing every way out (status 11).
    // Null: paths are opened as they are. A file already open in the process
    // is shared as it is.
    std::shared_ptr<const platform::RootFolder> root;
    // Set by an open or create that was refused because its path led out of
    // `root`; cleared by the next open or create.
    bool leftRoot = false;
    // Asked between the attempts of a locked read that waits; null: the read
    // waits until the record is free.
    Cwaitcancel* waitCancel = nullptr;
};

} // namespace orv
