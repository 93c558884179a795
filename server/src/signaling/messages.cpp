/*
 * Builds the server's JSON texts and does a cheap first check on relayed ones. The builders pass a
 * json object through one serializer, so their output has a single form. The check is only a
 * substring search, so a hit means that a real parse must still decide.
 */
#include "signaling/messages.hpp"

#include <fmt/format.h>

namespace parlowind::signaling {

using nlohmann::json;

// The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw.
std::string to_wire(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

bool is_server_to_host_type(std::string_view type) {
    return type == "viewer_ready" || type == "viewer_left" || type == "room_locked" || type == "pin_updated";
}

// Errs towards true: "viewer_left" inside an unrelated string also matches, at the cost of one
// parse.
bool may_pose_as_server(std::string_view text) {
    for (std::string_view kind : {"viewer_ready", "viewer_left", "room_locked", "pin_updated", "\\u"}) {
        if (text.find(kind) != std::string_view::npos) return true;
    }
    return false;
}

std::string msg_joined_host(const std::string& room_id) {
    return to_wire(json{{"role", "host"}, {"room_id", room_id}, {"type", "joined"}});
}

std::string msg_joined_viewer() { return to_wire(json{{"role", "viewer"}, {"type", "joined"}}); }

std::string msg_type_only(std::string_view type) { return to_wire(json{{"type", type}}); }

std::string msg_auth_error(std::string_view code, std::string_view message) {
    return to_wire(json{{"code", code}, {"message", message}, {"type", "auth_error"}});
}

std::string msg_login_expected() {
    return to_wire(json{{"message", "Ожидалось сообщение viewer_join"}, {"type", "error"}});
}

std::string pin_invalid_message(unsigned attempts_left) {
    return fmt::format("Неверный PIN. Осталось попыток: {}", attempts_left);
}

}  // namespace parlowind::signaling
