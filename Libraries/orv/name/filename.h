// Cfilename: a path resolved for opening, with the name object that says
// where the file lives. The server build resolves every path to a local name
// and keeps the path exactly as given; the client build maps paths to servers.
#pragma once

#include "orv/name/clientname.h"

#include <cstdint>
#include <memory>
#include <string>

namespace orv {

// The kind of a file name without a name object; no implementation accepts it.
inline constexpr std::int32_t kNoNameKind = 2;

class Cfilename {
public:
    Cfilename(std::unique_ptr<Cclientname> name, std::string path)
        : name_(std::move(name)), path_(std::move(path)) {}
    virtual ~Cfilename() = default;
    Cfilename(const Cfilename&) = delete;
    Cfilename& operator=(const Cfilename&) = delete;

    // Resolves `path`. Null only when memory runs out (callers answer 11).
    // Each program's flavour of the library supplies this function.
    static std::unique_ptr<Cfilename> Create(const std::string& path);

    // The name object's kind, or kNoNameKind without one.
    std::int32_t Kind() const { return name_ ? name_->Kind() : kNoNameKind; }
    const Cclientname* Name() const { return name_.get(); }
    const std::string& Path() const { return path_; }

private:
    std::unique_ptr<Cclientname> name_;
    std::string path_;
};

} // namespace orv
