/*
 * Hands out one shared file object per full path and counts its users. Finding, creating, counting
 * and removing all happen under one registry lock, so two opens of a path cannot both create it.
 * Every successful OpenShared needs one Release, and the object must not be used after the last
 * one.
 */
#include "orv/file/xfilemgr.h"

#include "orv/file/xfile.h"

#include <new>

namespace orv {

Cxfilemgr& Cxfilemgr::Instance() {
    static Cxfilemgr* registry = new Cxfilemgr(); // lives as long as the process
    return *registry;
}

Cxfilemgr::~Cxfilemgr() {
    for (Cxfile* f : files_)
        delete f;
}

Status Cxfilemgr::OpenShared(const std::string& fullPath, Cxfile** file) {
    *file = nullptr;
    std::lock_guard<std::mutex> guard(lock_);
    for (Cxfile* f : files_) {
        if (f->Name() == fullPath) {
            ++f->useCount_;
            *file = f;
            return status::Ok;
        }
    }
    Cxfile* f = nullptr;
    try {
        f = new Cxfile();
        if (f->SetName(fullPath) != osclass::None) {
            delete f;
            return status::OutOfMemory;
        }
        files_.push_front(f);
    } catch (const std::bad_alloc&) {
        delete f;
        return status::OutOfMemory;
    }
    f->useCount_ = 1;
    *file = f;
    return status::Ok;
}

void Cxfilemgr::Release(Cxfile* file) {
    std::lock_guard<std::mutex> guard(lock_);
    if (file->useCount_ > 1) {
        --file->useCount_;
        return;
    }
    // The file is closed with the registry lock still held, so an open of the same path waits and
    // then makes a new object.
    files_.remove(file);
    file->useCount_ = 0;
    file->Close();
    delete file;
}

std::size_t Cxfilemgr::FileCount() {
    std::lock_guard<std::mutex> guard(lock_);
    return files_.size();
}

} // namespace orv
