/*
 * Asks the signaling server for a new room and returns the room's id and the host's token. The
 * coroutine moves the blocking exchange onto the shared pool and waits for it without holding its
 * own thread. The exchange posts the pin as JSON, then checks transport, status, JSON syntax and
 * the two fields in that order; the first failure becomes the error text.
 */
#include "signaling/room_request.hpp"

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "signaling/blocking_pool.hpp"
#include "signaling/http_client.hpp"
#include "signaling/server_address.hpp"

namespace parlowind::signaling {

namespace {

using nlohmann::json;

// The prefix marks failures of the exchange itself, an overlong answer included. An answer with an
// error status still counts as success here; the caller judges the status.
Result<HttpAnswer> post_json(const std::string& url, const std::string& body) {
    auto answer = http_post_json(url, body, kRoomRequestTimeoutMs);
    if (!answer) return make_error(fmt::format("сервер сигналинга недоступен: {}", answer.error()));
    return answer;
}

}  // namespace

// Gives 404 as "404 Not Found" and 444 as "444 <unknown status code>". An empty reason stands for
// unknown until the end, which keeps the library's own placeholder text out of the message.
std::string status_text(long code) {
    namespace http = boost::beast::http;
    std::string_view reason;
    switch (code) {
        case 418: reason = "I'm a teapot"; break;
        // Not registered codes, though the library names them.
        case 444: case 499: case 599: break;
        default:
            if (code >= 100 && code <= 999) {
                auto status = http::int_to_status(static_cast<unsigned>(code));
                if (status != http::status::unknown) reason = http::obsolete_reason(status);
            }
    }
    if (reason.empty()) reason = "<unknown status code>";
    return fmt::format("{:03} {}", code, reason);
}

Result<RoomCredentials> request_room_blocking(std::string_view server, const std::optional<std::string>& pin) {
    std::string url = rooms_url(server);
    json body = json::object();
    // The key is sent in both cases: {"pin":"1234"} with a pin, {"pin":null} without one.
    body["pin"] = pin ? json(*pin) : json(nullptr);
    auto exchange = post_json(url, body.dump(-1, ' ', false, json::error_handler_t::replace));
    if (!exchange) return make_error(exchange.error());
    if (exchange->status < 200 || exchange->status > 299) {
        return make_error(fmt::format("сервер отклонил создание комнаты: {}", status_text(exchange->status)));
    }
    json answer;
    try {
        answer = json::parse(exchange->body);
    } catch (const json::exception& e) {
        return make_error(fmt::format("error decoding response body: {}", e.what()));
    }
    // Points into answer, so the strings are copied into the result before answer goes away. A
    // body that is not an object, a missing key and a value that is not a string all give null; an
    // empty string is accepted.
    auto text = [&](const char* key) -> const std::string* {
        if (!answer.is_object()) return nullptr;
        auto it = answer.find(key);
        return (it != answer.end() && it->is_string()) ? &it->get_ref<const std::string&>() : nullptr;
    };
    const std::string* room_id = text("room_id");
    if (!room_id) return make_error("в ответе нет room_id");
    const std::string* host_token = text("host_token");
    if (!host_token) return make_error("в ответе нет host_token");
    return RoomCredentials{*room_id, *host_token};
}

namespace {

// A plain function rather than a capturing lambda: g++ 12 mishandles lambda captures of
// coroutines handed to co_spawn.
boost::asio::awaitable<std::optional<Result<RoomCredentials>>> request_on_pool(std::string server,
                                                                               std::optional<std::string> pin) {
    co_return request_room_blocking(server, pin);
}

}  // namespace

boost::asio::awaitable<Result<RoomCredentials>> request_room(std::string server, std::optional<std::string> pin) {
    // On an exception co_spawn still has to hand over a default-made value beside it; the optional
    // supplies one without asking that of Result. The exception is rethrown by co_await, so the
    // dereference below is reached only with a value. The pool has two threads, so a third request
    // waits its turn before its timeout starts.
    auto done = co_await boost::asio::co_spawn(blocking_pool(), request_on_pool(server, pin), boost::asio::use_awaitable);
    co_return std::move(*done);
}

}  // namespace parlowind::signaling
