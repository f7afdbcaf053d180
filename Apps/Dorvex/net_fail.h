// The network code's one error reporter: every failed step of the listener,
// the HTTP(S) sessions, the TLS set-up and the hub connection becomes one
// error event through it.
#pragma once

#include <boost/system/error_code.hpp>

#include <string_view>

// Logs one error event (console, event log, dx_log): context and ": " when
// context is not empty, then "failed to " what " with error ", the error as
// category:value, and its message in parentheses. Safe on any thread.
void fail(const boost::system::error_code& ec, std::string_view what,
          std::string_view context = {});
