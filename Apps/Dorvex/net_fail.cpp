/*
 * Builds one line of text from an error code and its context and logs it as an error.
 */
#include "net_fail.h"

#include "event_log.h"
#include "net_socket.h"

#include <string>

void fail(const boost::system::error_code& ec, std::string_view what, std::string_view context) {
    std::string text;
    if (!context.empty()) {
        text.append(context);
        text += ": ";
    }
    text += "failed to ";
    text.append(what);
    text += " with error ";
    text += ErrorCategoryName(ec);
    text += ':';
    text += std::to_string(ec.value());
    text += " (";
    text += ErrorMessage(ec);
    text += ')';
    // The text goes in as an argument, so percent signs in it are not read as format directives.
    log_message(kEventError, "%s", text.c_str());
}
