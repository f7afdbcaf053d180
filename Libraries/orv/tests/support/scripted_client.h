// A connection stand-in for the remote record file's tests and fuzz target:
// no socket; each request sent is kept, and each reply read is the next of
// the payloads the test queued (none left: 99, as a connection that broke).
#pragma once

#include "orv/client/client.h"
#include "orv/name/clientname.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace orvtest {

class ScriptedClient final : public orv::Cclient {
public:
    using Bytes = std::vector<std::uint8_t>;

    explicit ScriptedClient(std::string host = "srv", std::uint16_t port = 1022)
        : name_(std::move(host), port) {}

    const orv::Cclientname& GetName() const override { return name_; }
    bool Connect() override { return connected_ = true; }
    void Disconnect() override { connected_ = false; }
    bool IsConnected() const override { return connected_; }
    orv::Status Send() override {
        if (!connected_)
            return orv::status::NoConnection;
        sent.emplace_back(request_.Data(), request_.Data() + request_.Length());
        return orv::status::Ok;
    }
    orv::Status Receive(std::uint32_t) override {
        if (!connected_ || replies.empty())
            return orv::status::NoConnection;
        const Bytes next = std::move(replies.front());
        replies.pop_front();
        reply_.Clear();
        reply_.WriteBytes(next.data(), next.size());
        return orv::status::Ok;
    }
    void Abandon() override {
        connected_ = false;
        ++abandoned;
    }

    std::deque<Bytes> replies; // payloads still to be read, oldest first
    std::vector<Bytes> sent;   // payloads of the requests sent
    int abandoned = 0;

private:
    orv::Ctcpname name_;
    bool connected_ = true;
};

} // namespace orvtest
