/*
 * Gets the ICE server list from the signaling server's configuration, with a built-in STUN entry
 * to fall back on. The coroutine moves the blocking HTTP request to the pool, where the body is
 * fetched and parsed. A failed request or an unusable body yields the built-in list, so callers
 * receive no error.
 */
#include <cstdlib>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/logging.hpp"
#include "common/status_out.hpp"
#include "rtc/viewer_peer.hpp"
#include "signaling/blocking_pool.hpp"
#include "signaling/http_client.hpp"

namespace parlowind::rtc {

namespace {

using nlohmann::json;

// Strips every trailing slash first, so `host//` and `host` both give `host/api/config`.
std::string config_url(std::string_view server) {
    while (server.ends_with('/')) server.remove_suffix(1);
    return std::string(server) + "/api/config";
}

// Takes its arguments by value so that they live in the coroutine's frame; the blocking call only
// borrows them.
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
    // A variable that is set but empty counts as unset.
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

// Lenient with single entries, strict on the whole: an entry that is not an object or has no
// usable urls is skipped, but if none remain the result is nullopt, never an empty list. `urls`
// may be one string or an array, and in an array elements that are not strings are ignored.
std::optional<std::vector<IceServer>> parse_ice_config(std::string_view body) {
    // The false turns exceptions off; bad JSON comes back as a discarded value, tested next.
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
        // A username or credential that is absent or not a string becomes an empty string, and the
        // entry is kept.
        servers.push_back(IceServer{std::move(urls), text(entry, "username"), text(entry, "credential")});
    }
    if (servers.empty()) return std::nullopt;
    return servers;
}

std::vector<IceServer> fetch_ice_servers_blocking(std::string_view server, std::chrono::milliseconds timeout,
                                                  const std::vector<IceServer>& builtin) {
    std::string url = config_url(server);
    // The status does not matter here: only a body that reads as the configuration counts.
    // A server that never answers must not hold the broadcast (Stop included): the whole
    // exchange has a time limit.
    auto answer = signaling::http_get(url, static_cast<long>(timeout.count()));
    if (!answer) {
        log_target("parlowind_host::rtc")->warn("ice config unavailable at {}", url);
        log_target("parlowind_host::rtc")->debug("ice config request failed: {}", answer.error());
        return builtin;
    }
    auto fetched = parse_ice_config(answer->body);
    if (!fetched) return builtin;
    size_t turn = 0;
    for (const auto& entry : *fetched) {
        for (const auto& u : entry.urls) {
            // The prefix covers both "turn:" and "turns:". The break makes this a count of
            // entries, not of URLs: one entry with two TURN addresses adds 1.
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
    // Only the fetch runs on the pool; the awaiting coroutine resumes on its own executor.
    co_return co_await boost::asio::co_spawn(signaling::blocking_pool(), std::move(fetch), boost::asio::use_awaitable);
}

}  // namespace parlowind::rtc
