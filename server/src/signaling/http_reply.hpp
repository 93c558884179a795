#pragma once
// Small builders for the server's plain responses, shared by the HTTP layer and the
// WebSocket endpoint so that every refusal has the same headers.

#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

namespace parlowind::signaling {

// A response with a "text/plain; charset=utf-8" body (the body may be empty).
inline boost::beast::http::response<boost::beast::http::string_body> plain_text_response(
    boost::beast::http::status status, std::string body, unsigned version = 11, bool keep_alive = true) {
    boost::beast::http::response<boost::beast::http::string_body> res{status, version};
    res.set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    return res;
}

}  // namespace parlowind::signaling
