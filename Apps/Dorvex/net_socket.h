// What the daemon's two listeners (the HTTP(S) port and the update server)
// do alike with their sockets.
#pragma once

#include <boost/system/error_code.hpp>

#include <chrono>

// How long accepting pauses while the process is out of descriptors, buffers
// or memory.
inline constexpr std::chrono::seconds kAcceptRetryDelay{1};

// Accept errors that last until descriptors, buffers or memory are freed
// elsewhere.
bool OutOfResources(const boost::system::error_code& error);

// Marks the descriptor close-on-exec (Asio opens and accepts without it), so
// that no program the daemon starts inherits it; error tells a failure.
void SetCloseOnExec(int fd, boost::system::error_code& error);
