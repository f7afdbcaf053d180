// A fixture for tests that serve requests through the fake runtime program in
// a request folder of their own: "Requests/" in the test folder, the request
// style sheet that copies the request, no hooks, neither forward mode nor a
// stop request; and the files of the folder to look at.
#pragma once

#include "support/runtime_test_env.h"

#include <string>
#include <vector>

class RequestFolderTest : public RuntimeTest {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string Path(const std::string& name) const { return folder_ + name; }
    // Writes a file into the folder.
    void Drop(const std::string& name, const std::string& text) const;
    // Whether the name is taken (a link that points nowhere too).
    bool Exists(const std::string& name) const;
    std::string Read(const std::string& name) const;
    // The names in the folder, sorted.
    std::vector<std::string> Names() const;

    // The folder's path, ending in '/'.
    std::string folder_;
};
