// A temporary state folder for the service-manager, event-log and registry
// stand-ins, named through MEROVANE_SYSROOT while the object lives.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

class TempSysroot {
public:
    TempSysroot() {
        char pattern[] = "/tmp/msys.XXXXXX"; // short: socket paths must stay under 108 bytes
        if (::mkdtemp(pattern) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        ::setenv("MEROVANE_SYSROOT", path_.c_str(), 1);
    }
    ~TempSysroot() {
        ::unsetenv("MEROVANE_SYSROOT");
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempSysroot(const TempSysroot&) = delete;
    TempSysroot& operator=(const TempSysroot&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};
