// A server for the network tests: the session manager and a listener on an
// ephemeral loopback port, with the main I/O context run on a thread of its
// own; and the two server logs redirected into a temporary folder.
#pragma once

#include "listener.h"
#include "server_state.h"
#include "session.h"
#include "sessionmgr.h"
#include "sessiontcp.h"

#include "support/child_process.h" // WaitUntil
#include "support/temp_folder.h"

#include <boost/asio/io_context.hpp>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace orvsnet {

class TestServer {
public:
    explicit TestServer(orvs::Csessionmgr::Options options = {},
                        orvs::Clistenertcp::Family family = orvs::Clistenertcp::Family::dualStack) {
        manager_ = std::make_unique<orvs::Csessionmgr>(io_, std::move(options));
        auto listener = std::make_unique<orvs::Clistenertcp>(io_, 0, family);
        port_ = listener->LocalPort();
        orvs::Clistener* raw = listener.get();
        manager_->AddListener(std::move(listener));
        raw->StartAccept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~TestServer() { Stop(); }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Stops the main I/O context, then tears the manager down on this thread,
    // as the server does when it stops.
    void Stop() {
        if (!manager_) return;
        io_.stop();
        thread_.join();
        manager_.reset();
    }

    std::uint16_t Port() const { return port_; }
    orvs::Csessionmgr& Manager() { return *manager_; }

    // Waits until the manager holds `count` sessions.
    bool WaitForSessions(std::size_t count) {
        return WaitUntil([&] { return manager_->SessionCount() == count; }, 10000);
    }
    // The TCP session of the newest connection.
    std::shared_ptr<orvs::Csessiontcp> Newest() {
        auto sessions = manager_->Sessions();
        return sessions.empty() ? nullptr : std::dynamic_pointer_cast<orvs::Csessiontcp>(sessions.front());
    }

private:
    boost::asio::io_context io_;
    std::unique_ptr<orvs::Csessionmgr> manager_;
    std::thread thread_;
    std::uint16_t port_ = 0;
};

// The main and error logs of the process, written into a temporary folder for
// the life of the object.
class TestLogs {
public:
    TestLogs() {
        orvs::MainLog().SetFile(folder_.path() + "/main.log");
        orvs::ErrorLog().SetFile(folder_.path() + "/error.log");
    }
    ~TestLogs() {
        orvs::MainLog().SetFile("");
        orvs::ErrorLog().SetFile("");
    }
    TestLogs(const TestLogs&) = delete;
    TestLogs& operator=(const TestLogs&) = delete;

    std::string Main() const { return Read("/main.log"); }
    std::string Errors() const { return Read("/error.log"); }

    // Waits until the log holds `text` `times` times.
    bool WaitForMain(const std::string& text, std::size_t times = 1) const {
        return WaitUntil([&] { return Count(Main(), text) >= times; }, 10000);
    }
    bool WaitForError(const std::string& text, std::size_t times = 1) const {
        return WaitUntil([&] { return Count(Errors(), text) >= times; }, 10000);
    }

    static std::size_t Count(const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }

    // The session ID the main log gives the connection from `clientPort`;
    // without a port, that of the first session started. The logger writes
    // from its own thread, so this waits (up to 10 s) for the start line;
    // empty when it never came.
    std::string SessionId(std::uint16_t clientPort = 0) const {
        std::string id;
        WaitUntil([&] { return !(id = FindSessionId(clientPort)).empty(); }, 10000);
        return id;
    }

private:
    std::string FindSessionId(std::uint16_t clientPort) const {
        const std::string tail = ":" + std::to_string(clientPort);
        std::istringstream lines(Main());
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const auto start = line.find("(ID ");
            if (start == std::string::npos || line.find("Starting new session.") == std::string::npos) continue;
            if (clientPort != 0 &&
                (line.size() < tail.size() || line.compare(line.size() - tail.size(), tail.size(), tail) != 0))
                continue;
            const auto end = line.find(')', start);
            return line.substr(start + 4, end - start - 4);
        }
        return "";
    }

public:
    const std::string& Folder() const { return folder_.path(); }

private:
    std::string Read(const char* name) const {
        std::ifstream in(folder_.path() + name, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    TempFolder folder_;
};

} // namespace orvsnet
