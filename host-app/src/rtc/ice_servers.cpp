#include <cstdlib>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "common/logging.hpp"
#include "common/status_out.hpp"
#include "rtc/viewer_peer.hpp"
#include "signaling/blocking_pool.hpp"

namespace parlowind::rtc {

namespace {

using nlohmann::json;

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

size_t collect_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

std::string config_url(std::string_view server) {
    while (server.ends_with('/')) server.remove_suffix(1);
    return std::string(server) + "/api/config";
}

// The body of GET url, or the transport's error text. The status code does not matter here.
Result<std::string> http_get(const std::string& url, std::chrono::milliseconds timeout) {
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) return make_error(curl_easy_strerror(global));
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return make_error("cannot create the HTTP client");
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::string body;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    // A configuration server that never answers must not hold the broadcast (Stop included).
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    CURLcode code = curl_easy_perform(c);
    if (code != CURLE_OK) return make_error(error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(code));
    return body;
}

boost::asio::awaitable<std::vector<IceServer>> fetch_on_pool(std::string server, std::chrono::milliseconds timeout,
                                                             std::vector<IceServer> builtin) {
    co_return fetch_ice_servers_blocking(server, timeout, builtin);
}

}  // namespace

std::vector<IceServer> builtin_ice_servers(std::string_view stun_host) {
    return {IceServer{{fmt::format("stun:{}:19302", stun_host)}, {}, {}}};
}

std::vector<IceServer> builtin_ice_servers() {
    const char* host = std::getenv("PARLOWIND_STUN_HOST");
    return builtin_ice_servers(host && *host ? std::string_view(host) : kDefaultStunHost);
}

std::vector<std::string> json_string_list(const json& array) {
    std::vector<std::string> out;
    if (!array.is_array()) return out;
    for (const auto& element : array) {
        if (element.is_string()) out.push_back(element.get<std::string>());
    }
    return out;
}

std::optional<std::vector<IceServer>> parse_ice_config(std::string_view body) {
    json config = json::parse(body, nullptr, false);
    if (config.is_discarded() || !config.is_object()) return std::nullopt;
    auto list = config.find("ice_servers");
    if (list == config.end() || !list->is_array()) return std::nullopt;
    auto text = [](const json& entry, const char* key) {
        auto it = entry.find(key);
        return (it != entry.end() && it->is_string()) ? it->get<std::string>() : std::string();
    };
    std::vector<IceServer> servers;
    for (const auto& entry : *list) {
        if (!entry.is_object()) continue;
        auto urls_it = entry.find("urls");
        if (urls_it == entry.end()) continue;
        std::vector<std::string> urls;
        if (urls_it->is_array()) {
            urls = json_string_list(*urls_it);
        } else if (urls_it->is_string()) {
            urls.push_back(urls_it->get<std::string>());
        }
        if (urls.empty()) continue;
        servers.push_back(IceServer{std::move(urls), text(entry, "username"), text(entry, "credential")});
    }
    if (servers.empty()) return std::nullopt;
    return servers;
}

std::vector<IceServer> fetch_ice_servers_blocking(std::string_view server, std::chrono::milliseconds timeout,
                                                  const std::vector<IceServer>& builtin) {
    std::string url = config_url(server);
    auto body = http_get(url, timeout);
    if (!body) {
        log_target("parlowind_host::rtc")->warn("ice config unavailable at {}", url);
        log_target("parlowind_host::rtc")->debug("ice config request failed: {}", body.error());
        return builtin;
    }
    auto fetched = parse_ice_config(*body);
    if (!fetched) return builtin;
    size_t turn = 0;
    for (const auto& entry : *fetched) {
        for (const auto& u : entry.urls) {
            if (u.starts_with("turn")) {
                ++turn;
                break;
            }
        }
    }
    debug_linef("ICE_SERVERS={} turn={}", fetched->size(), turn);
    return std::move(*fetched);
}

boost::asio::awaitable<std::vector<IceServer>> fetch_ice_servers(std::string server,
                                                                 std::chrono::milliseconds timeout) {
    // Named first: g++ 12 mishandles temporaries inside a co_await expression.
    auto builtin = builtin_ice_servers();
    auto fetch = fetch_on_pool(std::move(server), timeout, std::move(builtin));
    co_return co_await boost::asio::co_spawn(signaling::blocking_pool(), std::move(fetch), boost::asio::use_awaitable);
}

}  // namespace parlowind::rtc
