#pragma once
// The signaling message format: what the server writes, and the little it reads of a text.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace parlowind::signaling {

// Compact JSON with keys in ascending byte order (nlohmann's object is a std::map) and
// everything but '"', '\\' and control characters written as it is.
std::string to_wire(const nlohmann::json& value);

// What the server reads of a text: whether it is JSON at all, and the top-level "type" and
// "pin" members when they are strings. Nothing else is decoded and nothing is kept.
struct TextInfo {
    bool is_json = false;
    std::optional<std::string> type;
    std::optional<std::string> pin;
};

// JSON nested deeper than this does not count as JSON.
inline constexpr std::size_t kMaxJsonDepth = 128;

TextInfo inspect_text(std::string_view text);

// Kinds that only the server sends to a host; a viewer may not send them.
bool is_server_to_host_type(std::string_view type);
// Whether a text may carry one of those kinds as its "type": it names one of them, or holds
// a \u escape that could spell one. Most relayed texts (candidates, SDPs) do neither and
// need not be parsed at all.
bool may_pose_as_server(std::string_view text);

// Server messages.
std::string msg_joined_host(const std::string& room_id);
std::string msg_joined_viewer();
std::string msg_type_only(std::string_view type);  // viewer_ready, viewer_left, room_locked, ...
std::string msg_auth_error(std::string_view code, std::string_view message);
std::string msg_login_expected();

// auth_error codes and texts.
inline constexpr std::string_view kTimeoutMessage = "Истекло время ожидания входа";
inline constexpr std::string_view kRoomClosedMessage = "Хост завершил трансляцию";
inline constexpr std::string_view kRoomLockedMessage = "Комната заблокирована после 5 неверных PIN-попыток";
inline constexpr std::string_view kPinRequiredMessage = "Сессия защищена PIN-кодом";
inline constexpr std::string_view kRoomBusyMessage = "В комнате уже есть зритель (топология 1:1)";
std::string pin_invalid_message(unsigned attempts_left);

}  // namespace parlowind::signaling
