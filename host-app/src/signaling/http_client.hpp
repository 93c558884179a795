#pragma once
// Plain HTTP requests through libcurl for the host's small exchanges with its server.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace parlowind::signaling {

struct HttpAnswer {
    long status = 0;
    std::string body;
};

// What a small answer (a configuration, a room) may weigh; a server that sends more is not
// one of ours, and its body is not kept.
inline constexpr std::size_t kSmallAnswerLimit = std::size_t{1} << 20;

// The whole answer of GET `url`, whatever its status, within `timeout_ms` for the whole
// exchange. TLS is verified; the proxy variables are honoured. The error is the transport's
// own text, or "ответ сервера длиннее {limit}" for a body longer than `max_body` bytes, which
// is read no further.
Result<HttpAnswer> http_get(const std::string& url, long timeout_ms, std::size_t max_body = kSmallAnswerLimit);

// The same for a POST of a JSON body.
Result<HttpAnswer> http_post_json(const std::string& url, const std::string& json_body, long timeout_ms,
                                  std::size_t max_body = kSmallAnswerLimit);

}  // namespace parlowind::signaling
