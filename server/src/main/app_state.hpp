#pragma once
// The server's shared state, built once at start-up; every handler gets a copy, and all
// copies share the same objects. Only the registry and the limiter change afterwards.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "main/rate_limiter.hpp"
#include "rooms/rooms.hpp"

namespace parlowind::main {

struct AppState {
    std::shared_ptr<rooms::Rooms> rooms;
    std::shared_ptr<const std::vector<nlohmann::json>> ice_servers;
    std::shared_ptr<const std::string> turn_url;     // null: not set
    std::shared_ptr<const std::string> turn_secret;  // null: not set
    bool web_host = false;
    std::shared_ptr<const std::filesystem::path> download;   // null: none found
    std::shared_ptr<const std::filesystem::path> installer;  // null: none found
    std::shared_ptr<const std::vector<std::string>> allowed_origins;
    std::shared_ptr<RateLimiter> rate_limiter;
    std::shared_ptr<const std::filesystem::path> root;
    std::shared_ptr<const std::vector<boost::asio::ip::address>> trusted_proxies;
};

}  // namespace parlowind::main
