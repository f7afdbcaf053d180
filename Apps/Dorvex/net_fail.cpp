#include "net_fail.h"

#include "event_log.h"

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
    text += ec.category().name();
    text += ':';
    text += std::to_string(ec.value());
    text += " (";
    text += ec.message();
    text += ')';
    log_message(kEventError, "%s", text.c_str());
}
