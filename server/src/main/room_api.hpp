#pragma once
// POST "/api/rooms", GET "/api/rooms/{room_id}" and GET "/api/config".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "main/app_state.hpp"
#include "main/http_types.hpp"
#include "parlowind/version.hpp"

namespace parlowind::main {

inline constexpr std::string_view kServerVersion = kProgramVersion;

// Exactly four ASCII digits.
bool is_valid_pin(std::string_view pin);

// The body of GET "/api/config" for the given instant (Unix seconds) and TURN_TTL text.
nlohmann::json client_config_body(const AppState& state, std::uint64_t now_unix, const std::optional<std::string>& ttl_text);

boost::asio::awaitable<Reply> create_room(AppState state, Exchange& ex);
boost::asio::awaitable<Reply> room_status(AppState state, Exchange& ex);
boost::asio::awaitable<Reply> client_config(AppState state, Exchange& ex);

}  // namespace parlowind::main
