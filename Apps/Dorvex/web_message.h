// The HTTP request and response that the HTTP sessions and the hub connection
// hold and hand to the web request handler: Boost.Beast's request and response
// with a string body (http::request<http::string_body> and
// http::response<http::string_body>).
//
// Only declared here, so that headers which name them do not pull Beast's
// templates into every translation unit; code that builds or reads them
// includes <boost/beast/http/message.hpp> and <boost/beast/http/string_body.hpp>
// (web_request.cpp checks that these are the same types).
#pragma once

#include <memory>
#include <string>

namespace boost::beast::http {
template <bool isRequest, class Body, class Fields> class message;
template <class Allocator> class basic_fields;
template <class CharT, class Traits, class Allocator> struct basic_string_body;
} // namespace boost::beast::http

using WebBody =
    boost::beast::http::basic_string_body<char, std::char_traits<char>, std::allocator<char>>;
using WebFields = boost::beast::http::basic_fields<std::allocator<char>>;
using WebRequest = boost::beast::http::message<true, WebBody, WebFields>;
using WebResponse = boost::beast::http::message<false, WebBody, WebFields>;
