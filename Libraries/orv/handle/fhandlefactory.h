// Cfhandlefactory: makes the handles of one user of record files (a server
// session, an SQL database), and gives each what that user imposes on its
// files: the folder they must stay in and the end of lock waits it no longer
// needs (orv/file/file_handle.h).
#pragma once

#include "orv/file/wait_cancel.h"
#include "orv/handle/fhandle.h"
#include "platform/root_folder.h"

#include <memory>

namespace orv {

class Cfhandlefactory {
public:
    Cfhandlefactory() = default;
    virtual ~Cfhandlefactory() = default;
    Cfhandlefactory(const Cfhandlefactory&) = delete;
    Cfhandlefactory& operator=(const Cfhandlefactory&) = delete;

    // A new handle: not attached, no key, no addresses, open mode 3, with the
    // factory's root and wait cancel. Null only when memory runs out.
    virtual std::unique_ptr<Cfhandle> CreateHandle();

    // For the handles made from now on. Null root: paths are opened as they
    // are; null cancel: lock waits last until the record is free. The cancel
    // must outlive the handles.
    void SetRoot(std::shared_ptr<const platform::RootFolder> root) { root_ = std::move(root); }
    void SetWaitCancel(Cwaitcancel* cancel) { waitCancel_ = cancel; }

private:
    std::shared_ptr<const platform::RootFolder> root_;
    Cwaitcancel* waitCancel_ = nullptr;
};

} // namespace orv
