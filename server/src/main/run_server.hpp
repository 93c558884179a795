#pragma once
// Start-up: configuration from the environment, the shared state, the routes, the listener.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "main/app_state.hpp"
#include "main/router.hpp"

namespace parlowind::main {

// Ends the process at once with a failure exit; message and cause go to standard error.
[[noreturn]] void fatal_stop(std::string_view message, std::string_view cause);

// PARLOWIND_ROOT when it names a folder; else the program's folder when it holds
// web-viewer and shared; else the repository this program was built from.
std::filesystem::path repo_root();

// The STUN entry, then a TURN entry with fixed credentials when TURN_URL is set without a
// secret (a secret makes fresh credentials per request instead).
std::vector<nlohmann::json> static_ice_servers(const std::optional<std::string>& turn_url, bool has_turn_secret);

// The address this machine would use towards the public probe address; none without a route.
std::optional<std::string> local_lan_ip();

// Raises the process's soft limit of open descriptors to its hard limit: every connection
// holds one, and the soft default (often 1,024) is far below what the server can serve.
void raise_descriptor_limit();

// The route table and the static folders.
// `workers`: the event loops WebSocket sessions are spread over (by room); none: each stays
// on the loop that accepted it.
Router build_router(const AppState& state, const std::optional<std::string>& acme_dir,
                    std::vector<boost::asio::any_io_executor> workers = {});

// Performs the start-up steps and serves for ever, spreading connections over `workers`.
boost::asio::awaitable<void> run_server(std::vector<boost::asio::any_io_executor> workers = {});

}  // namespace parlowind::main
