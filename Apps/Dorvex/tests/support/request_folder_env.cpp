/*
 * Gives each test an empty request folder and resets the daemon's global switches and hooks around
 * it, on top of the fixture that runs the runtime processes.
 */
#include "support/request_folder_env.h"

#include "daemon_config.h"
#include "daemon_core.h"
#include "daemon_hooks.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

void RequestFolderTest::SetUp() {
    RuntimeTest::SetUp();
    // Path joins by plain concatenation, so the slash at the end is needed.
    folder_ = (dir_ / "Requests").string() + "/";
    fs::create_directory(folder_);
    g_xsl_script_path = (dir_ / "copy.xsl").string();
    std::ofstream(g_xsl_script_path) << kCopySheet;
    g_forward_mode = false;
    g_stop_requested = false;
    g_daemon_hooks = {};
}

void RequestFolderTest::TearDown() {
    // The test's hooks are removed before the base teardown stops the runtimes, so they do not run
    // during it.
    g_daemon_hooks = {};
    g_forward_mode = false;
    RuntimeTest::TearDown();
}

void RequestFolderTest::Drop(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name), std::ios::binary) << text;
}

bool RequestFolderTest::Exists(const std::string& name) const {
    // symlink_status looks at the link itself; exists on the plain path would follow it and miss a
    // dangling one.
    return fs::exists(fs::symlink_status(Path(name)));
}

// A missing file reads as an empty string, so Exists is needed to tell the two apart.
std::string RequestFolderTest::Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> RequestFolderTest::Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}
