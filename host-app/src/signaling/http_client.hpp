#pragma once
// Plain HTTP requests through libcurl for the host's small exchanges with its server.

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace parlowind::signaling {

struct HttpAnswer {
    long status = 0;
    std::string body;
};

// The whole answer of GET `url`, whatever its status, within `timeout_ms` for the whole
// exchange. TLS is verified; the proxy variables are honoured. The error is the transport's
// own text.
Result<HttpAnswer> http_get(const std::string& url, long timeout_ms);

// The same for a POST of a JSON body.
Result<HttpAnswer> http_post_json(const std::string& url, const std::string& json_body, long timeout_ms);

}  // namespace parlowind::signaling
