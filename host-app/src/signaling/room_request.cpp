#include "signaling/room_request.hpp"

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "signaling/blocking_pool.hpp"
#include "signaling/http_get.hpp"
#include "signaling/server_address.hpp"

namespace parlowind::signaling {

namespace {

using nlohmann::json;

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

size_t collect_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

struct Exchange {
    long status = 0;
    std::string body;
};

Result<Exchange> post_json(const std::string& url, const std::string& body) {
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) return make_error(curl_easy_strerror(global));
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return make_error("не удалось создать HTTP-клиент");

    std::unique_ptr<curl_slist, HeaderListDeleter> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
    char error_buffer[CURL_ERROR_SIZE] = {};
    Exchange exchange;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kRoomRequestTimeoutMs);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &exchange.body);
    // TLS is verified (libcurl's default) against the system's CA bundle.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    apply_upper_case_http_proxy(c, url);

    CURLcode code = curl_easy_perform(c);
    if (code != CURLE_OK) {
        std::string cause = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
        return make_error(fmt::format("сервер сигналинга недоступен: {}", cause));
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &exchange.status);
    return exchange;
}

}  // namespace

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
    auto done = co_await boost::asio::co_spawn(blocking_pool(), request_on_pool(server, pin), boost::asio::use_awaitable);
    co_return std::move(*done);
}

}  // namespace parlowind::signaling
