// Saves environment variables and the current folder and puts them back when a
// test ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvtest {

class EnvGuard {
public:
    explicit EnvGuard(std::initializer_list<const char*> names)
        : folder_(std::filesystem::current_path()) {
        for (const char* name : names) {
            const char* value = std::getenv(name);
            // The value is copied, as later setenv calls may invalidate getenv's pointer. An unset
            // variable is kept apart from an empty one, so the destructor can unset it again.
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    ~EnvGuard() {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        // The overload with an error code does not throw, which a destructor must not do if the
        // folder is gone.
        std::error_code ec;
        std::filesystem::current_path(folder_, ec);
    }
    // A copy would restore everything a second time.
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    std::filesystem::path folder_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace orvtest
