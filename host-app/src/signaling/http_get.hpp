#pragma once
// A plain HTTP GET through libcurl for the host's small exchanges with its server.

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

// libcurl reads http_proxy only in lower case; the upper-case HTTP_PROXY is honoured too.
// `curl` is the CURL handle the request runs on.
void apply_upper_case_http_proxy(void* curl, std::string_view url);

}  // namespace parlowind::signaling
