// A stand-in for the Ostrel hub in the test process: a websocket server over
// TLS on 127.0.0.1 (a free port) with a certificate made by the test. It
// records every upgrade request it reads, and answers new connections as the
// test chooses: accept the upgrade, refuse it (403), or stay silent (never
// even start TLS). On an open connection the test sends requests (one binary
// message each), an oversize message, a normal websocket close or a half close
// of the TCP stream; the hub records the messages and pings it receives.
//
// Connections are numbered from 1 in the order they are accepted. Everything
// runs on one thread of the hub's own; the records are read under a lock, and
// the waits poll them until a deadline.
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

class FakeHub {
public:
    enum class Answer { kAccept, kRefuse, kSilent };

    struct Handshake {
        int connection = 0;
        std::string target;
        std::vector<std::pair<std::string, std::string>> fields; // in order
        // The values of every field of that name (compared ignoring case).
        std::vector<std::string> Values(std::string_view name) const;
    };

    // Listens with the certificate chain and key (PEM files).
    FakeHub(const std::string& cert, const std::string& key);
    ~FakeHub();
    FakeHub(const FakeHub&) = delete;
    FakeHub& operator=(const FakeHub&) = delete;

    std::uint16_t port() const { return port_; }

    // How connections accepted from now on are answered, and whether they
    // read messages (a hub that does not read, with a small receive buffer,
    // lets the daemon's writes stall).
    void SetAnswer(Answer answer);
    void SetReading(bool reading);
    // Called on the hub's thread with every message received.
    void OnMessage(std::function<void(int connection, std::string&& message)> callback);

    int Connections() const;
    std::vector<Handshake> Handshakes() const;
    std::vector<std::string> Messages(int connection) const;
    int Pings(int connection) const;
    // Bytes the daemon sent that wait unread in the connection's socket.
    int Unread(int connection) const;

    bool WaitForConnections(int count, int timeout_ms = 30000) const;
    bool WaitForHandshakes(std::size_t count, int timeout_ms = 30000) const;
    bool WaitForMessages(int connection, std::size_t count, int timeout_ms = 30000) const;
    bool WaitForPings(int connection, int count, int timeout_ms = 30000) const;

    // Actions on an open connection (ignored when it is gone).
    void Send(int connection, std::string message);
    // One message a byte longer than the daemon's limit (16 MiB).
    void SendOversize(int connection);
    // A normal websocket close, or the end of the hub's side of the TCP
    // stream, after the messages already queued.
    void Close(int connection);
    void HalfClose(int connection);

    struct Connection;

private:
    void Accept();
    void Start(const std::shared_ptr<Connection>& connection);
    void Read(const std::shared_ptr<Connection>& connection);
    void Write(const std::shared_ptr<Connection>& connection);
    template <class Action> void OnConnection(int number, Action action);

    boost::asio::io_context io_;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    std::thread thread_;

    mutable std::mutex lock_;
    Answer answer_ = Answer::kAccept;
    bool reading_ = true;
    std::function<void(int, std::string&&)> on_message_;
    int accepted_ = 0;
    std::vector<Handshake> handshakes_;
    std::map<int, std::vector<std::string>> messages_;
    std::map<int, int> pings_;
    std::map<int, int> descriptors_;
};
