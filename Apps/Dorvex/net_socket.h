// What the daemon's two listeners (the HTTP(S) port and the update server)
// do alike with their sockets.
#pragma once

#include <boost/system/error_code.hpp>

#include <chrono>
#include <string>

// How long accepting pauses while the process is out of descriptors, buffers
// or memory.
inline constexpr std::chrono::seconds kAcceptRetryDelay{1};

// Accept errors that last until descriptors, buffers or memory are freed
// elsewhere.
bool OutOfResources(const boost::system::error_code& error);

// The error's category name and message. System and generic errors are read
// by number, without calling the category: these texts are written exactly
// when the process is out of descriptors, and sanitizer builds check each
// virtual call they have not seen before through a pipe, which such a process
// cannot open (the check then reports the call as a fault).
std::string ErrorCategoryName(const boost::system::error_code& error);
std::string ErrorMessage(const boost::system::error_code& error);

// Marks the descriptor close-on-exec (Asio opens and accepts without it), so
// that no program the daemon starts inherits it; error tells a failure.
void SetCloseOnExec(int fd, boost::system::error_code& error);
