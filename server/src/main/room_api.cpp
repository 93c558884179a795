/*
 * Answers the three JSON endpoints: creating a room, asking after a room, and fetching the client
 * configuration. Creation runs a fixed chain of content type, body, rate limit, PIN and room
 * table, and the first step that fails ends the coroutine with its own reply. The handlers take
 * AppState by value, so the shared objects it points to stay alive in the coroutine frame while a
 * handler is suspended.
 */
#include "main/room_api.hpp"

#include <chrono>

#include <spdlog/spdlog.h>

#include "main/client_address.hpp"
#include "main/create_room_body.hpp"
#include "main/downloads.hpp"
#include "main/logging.hpp"
#include "main/settings.hpp"
#include "main/turn_credentials.hpp"
#include "signaling/http_reply.hpp"

namespace parlowind::main {

namespace {

// The body is {"error": code}, which lets a client tell apart refusals that share one HTTP status.
Response api_error(http::status status, std::string_view code) {
    return json_response(status, nlohmann::json{{"error", code}});
}

}  // namespace

// The size test also turns away an empty string, for which all_of alone would return true.
bool is_valid_pin(std::string_view pin) {
    return pin.size() == 4 && std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

boost::asio::awaitable<Reply> create_room(AppState state, Exchange& ex) {
    // The body is checked like a typed JSON extractor would, before anything is counted.
    const auto& req = ex.request();
    // The view points into the request's header fields, so it is used up before the body is read.
    std::optional<std::string_view> content_type;
    if (auto it = req.find(http::field::content_type); it != req.end()) content_type = it->value();
    if (!is_json_content_type(content_type)) {
        co_return signaling::plain_text_response(http::status::unsupported_media_type,
                                                 "Expected request with `Content-Type: application/json`");
    }
    auto error = co_await ex.read_body(kBodyLimit);
    if (error) {
        co_return signaling::plain_text_response(error->status, error->text);
    }
    auto parsed = read_create_room_request(ex.request().body());
    if (auto* rejection = std::get_if<BodyRejection>(&parsed)) {
        co_return signaling::plain_text_response(static_cast<http::status>(rejection->status), rejection->text);
    }
    auto& body = std::get<CreateRoomRequest>(parsed);

    // A header may occur on several lines, so all of them are collected in order. client_address
    // weighs them against the socket's peer address and the trusted proxies, and its result is the
    // key the limiter counts under.
    std::vector<std::string> forwarded;
    for (auto [it, end] = req.equal_range("x-forwarded-for"); it != end; ++it) forwarded.emplace_back(it->value());
    auto client = client_address(ex.peer().address(), forwarded, *state.trusted_proxies);
    // Admission is recorded here, ahead of the PIN check and the room table. Ten requests with the
    // PIN "12a4" therefore use up an address's ten places, and an eleventh within the 60 seconds
    // gets 429 even with a good PIN.
    if (!state.rate_limiter->admit(client, RateLimiter::Clock::now())) {
        co_return api_error(http::status::too_many_requests, "rate_limited");
    }

    std::optional<std::string> pin;
    // A missing PIN and an empty one both mean an open room; other text must pass is_valid_pin.
    if (body.pin && !body.pin->empty()) {
        if (!is_valid_pin(*body.pin)) co_return api_error(http::status::bad_request, "pin_must_be_4_digits");
        pin = *body.pin;
    }
    // Taken before the move, so the log line and the reply do not read a moved-from value.
    const bool has_pin = pin.has_value();
    auto created = state.rooms->create(std::move(pin));
    // This shares status 429 with the rate limit; only the code "server_full" differs.
    if (!created) co_return api_error(http::status::too_many_requests, "server_full");
    auto& [room_id, host_token] = *created;
    // The log gets the room id and the PIN flag but not host_token, which goes into the reply
    // alone.
    log().info("room created room={} has_pin={}", room_id, has_pin);
    co_return json_response(http::status::ok,
                            nlohmann::json{{"has_pin", has_pin}, {"host_token", host_token}, {"room_id", room_id}});
}

boost::asio::awaitable<Reply> room_status(AppState state, Exchange& ex) {
    auto status = state.rooms->status(ex.params.at(0));
    if (!status) co_return json_response(http::status::not_found, nlohmann::json{{"exists", false}});
    co_return json_response(http::status::ok,
                            nlohmann::json{{"busy", status->busy}, {"exists", true}, {"has_pin", status->has_pin}});
}

// The instant and the TTL text come in as arguments, so the result does not depend on reading the
// clock or the environment here.
nlohmann::json client_config_body(const AppState& state, std::uint64_t now_unix, const std::optional<std::string>& ttl_text) {
    auto ice = nlohmann::json::array();
    for (const auto& entry : *state.ice_servers) ice.push_back(entry);
    // When a secret is set, static_ice_servers leaves its own TURN entry out, so the list does not
    // name the same server twice.
    if (state.turn_url && state.turn_secret) {
        auto creds = make_turn_credentials(*state.turn_secret, now_unix, parse_turn_ttl(ttl_text));
        ice.push_back({{"credential", creds.credential},
                       {"urls", nlohmann::json::array({*state.turn_url})},
                       {"username", creds.username}});
    }
    // The installer's name is asked first, then the download's, then the server's own version
    // stands in. An installer whose name gives no version still decides update_url below.
    std::optional<std::string> latest;
    if (state.installer) latest = version_from_file_name(*state.installer);
    if (!latest && state.download) latest = version_from_file_name(*state.download);
    // Stays JSON null when there is nothing to download. The paths must match the routes in
    // build_router.
    nlohmann::json update_url = nullptr;
    if (state.installer) {
        update_url = "/download/setup";
    } else if (state.download) {
        update_url = "/download";
    }
    return {{"download", state.download != nullptr},
            {"ice_servers", std::move(ice)},
            {"latest_version", latest.value_or(std::string(kServerVersion))},
            {"update_url", std::move(update_url)},
            {"version", kServerVersion}};
}

boost::asio::awaitable<Reply> client_config(AppState state, Exchange&) {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // A clock set before 1970 gives a negative count, which the cast would turn into a huge
    // number, so it becomes 0.
    auto now_unix = secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
    co_return json_response(http::status::ok, client_config_body(state, now_unix, env_var("TURN_TTL")));
}

}  // namespace parlowind::main
