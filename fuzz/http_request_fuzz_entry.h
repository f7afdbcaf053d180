// One fuzz input through the HTTP sessions' reading and routing, as a session
// does it: the bytes go to a request parser with the sessions' limits in
// pieces (the first input byte sets the piece size, 1 to 64), pipelined
// requests one after another on the same buffer; each complete request is
// routed from a local and from an outside source, and the head of the
// response the routing step starts from (with the echoed Ostrel-Id) must read
// back as one response with the same fields. Shared by the libFuzzer target
// and by the test that replays the seed corpus in every build.
#pragma once

#include "http_session.h"

#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace merovane_fuzz {

inline int RunHttpRequestInput(const std::uint8_t* data, std::size_t size) {
    namespace http = boost::beast::http;
    if (size == 0)
        return 0;
    const std::size_t piece = data[0] % 64 + 1;
    boost::beast::flat_buffer buffer;
    std::optional<web_request_parser> parser;
    parser.emplace();
    prepare_request_parser(*parser);
    for (std::size_t at = 1; at < size; at += piece) {
        const std::size_t n = std::min(piece, size - at);
        buffer.commit(boost::asio::buffer_copy(buffer.prepare(n), boost::asio::buffer(data + at, n)));
        boost::system::error_code ec;
        while (parse_buffered_request(*parser, buffer, ec)) {
            if (ec)
                return 0; // the session logs it and reads no more
            const WebRequest request = parser->release();
            const std::string_view target(request.target().data(), request.target().size());
            const bool post = request.method() == http::verb::post;
            if (accepts_web_request(request, "") != (post && target.starts_with("/web")))
                __builtin_trap();
            if (accepts_web_request(request, "LOCAL") !=
                (post && (target.starts_with("/web") || target.starts_with("/raw"))))
                __builtin_trap();

            WebResponse response = prepare_web_response(request);
            response.body() = "x";
            response.prepare_payload();
            const std::string head = format_response_head(response) + "x";
            http::response_parser<WebBody> reader;
            reader.eager(true);
            boost::system::error_code read_error;
            const std::size_t used = reader.put(boost::asio::buffer(head), read_error);
            if (read_error || !reader.is_done() || used != head.size())
                __builtin_trap();
            if (reader.get()["Ostrel-Id"] != request["Ostrel-Id"] ||
                reader.get().keep_alive() != request.keep_alive())
                __builtin_trap();

            parser.emplace();
            prepare_request_parser(*parser);
        }
    }
    return 0;
}

} // namespace merovane_fuzz
