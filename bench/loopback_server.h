// The server side of the loopback benchmarks: session manager, listener on an
// ephemeral port and the main I/O context on a thread of its own.
#pragma once

#include "listener.h"
#include "sessionmgr.h"
#include "sessiontcp.h"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <thread>

namespace orvsbench {

class LoopbackServer {
public:
    LoopbackServer() {
        manager_ = std::make_unique<orvs::Csessionmgr>(io_);
        auto listener = std::make_unique<orvs::Clistenertcp>(io_, 0);
        port_ = listener->LocalPort();
        orvs::Clistener* raw = listener.get();
        manager_->AddListener(std::move(listener));
        raw->StartAccept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~LoopbackServer() {
        io_.stop();
        thread_.join();
        manager_.reset();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t Port() const { return port_; }
    // Send calls made so far by all sessions of the server.
    std::uint64_t SendCount() const {
        std::uint64_t sends = 0;
        for (const auto& session : manager_->Sessions())
            if (auto tcp = std::dynamic_pointer_cast<orvs::Csessiontcp>(session))
                sends += tcp->SendCount();
        return sends;
    }

private:
    boost::asio::io_context io_;
    std::unique_ptr<orvs::Csessionmgr> manager_;
    std::thread thread_;
    std::uint16_t port_ = 0;
};

} // namespace orvsbench
