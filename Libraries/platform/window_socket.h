// The Unix stream socket behind our window and service-control stand-ins: a
// listening socket at a path with a wake pipe, whose loop takes one client at
// a time and hands it to a callback until it is woken; and the client side,
// a connect and a round trip (send a request, wait for the whole answer).
#pragma once

#include "platform/winerror.h"

#include <cstddef>
#include <functional>
#include <string>

namespace platform {

class WindowSocket {
public:
    // Makes the wake pipe here, so that a Wake before the loop runs is not lost.
    WindowSocket();
    ~WindowSocket(); // stops listening
    WindowSocket(const WindowSocket&) = delete;
    WindowSocket& operator=(const WindowSocket&) = delete;

    // Listens at path, replacing a socket file an ended owner left there.
    // InvalidName when the path does not fit a socket address,
    // TooManyOpenFiles when the wake pipe could not be made.
    WinError Listen(const std::string& path);
    bool Listening() const { return listener_ >= 0; }
    // Stops listening and removes the socket file, so nobody finds it anymore.
    void Close();

    // Serves clients one at a time: each gets a short receive timeout and is
    // handed to serve, then closed. Returns true when Wake ended the loop,
    // false when serve returned false, the socket was closed or polling failed.
    bool Serve(const std::function<bool(int client)>& serve);
    // Ends Serve from any thread; it stays woken (a later Serve returns at once).
    void Wake();

    static bool FitsAddress(const std::string& path);
    // Connects to the socket at path: the descriptor (close-on-exec), or -1.
    // When no socket could be made at all and no_socket is given, it receives
    // the system's error (else it is left alone).
    static int Connect(const std::string& path, WinError* no_socket = nullptr);
    // Sends the request on fd and reads the whole answer, waiting at most
    // timeout_seconds for it; closes fd. False when either side fell short.
    static bool Exchange(int fd, const void* request, std::size_t request_size, void* answer,
                         std::size_t answer_size, int timeout_seconds);
    // Reads exactly size bytes; false on end of stream, error or timeout.
    static bool ReadAll(int fd, void* data, std::size_t size);

private:
    std::string path_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
};

} // namespace platform
