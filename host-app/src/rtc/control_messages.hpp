#pragma once
// Messages on the "control" data channel between host and viewer: one JSON object each,
// its kind in the string member "t". The host writes compact JSON with sorted keys; it
// reads the viewer's messages leniently (wrong kinds fall back to defaults) and turns
// them into session events.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "rtc/session_types.hpp"

namespace parlowind::rtc {

struct ControlMessage {
    // Host to viewer.
    struct Pause { bool paused = false; };
    struct Telemetry {
        uint32_t bitrate_kbps = 0;
        std::string codec;  // "H264" or "AV1"
        float encode_ms = 0;
        uint32_t fps = 0;
        uint32_t height = 0;
        uint32_t width = 0;
    };
    // Both ways.
    struct Chat { std::string text; uint64_t ts = 0; };
    // Viewer to host.
    struct Laser { float x = 0, y = 0; };
    struct Quality { uint32_t kbps = 0; bool automatic = false; };  // "auto" on the wire

    using Variant = std::variant<Pause, Chat, Telemetry, Laser, Quality>;
    Variant value;

    template <class T>
    ControlMessage(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose, reads like the variant

    template <class T>
    const T* get() const { return std::get_if<T>(&value); }
};

// The longest chat text kept from the viewer, in Unicode scalar values.
inline constexpr size_t kMaxViewerChatChars = 2000;

// Compact JSON with the keys in ascending byte order, ready to send as one text message.
std::string encode_control(const ControlMessage& message);

// Reads one message from the viewer (text or binary, same bytes). None for anything that is
// not a JSON object with a string "t" naming "chat", "laser" or "quality". `now_ms` stamps a
// chat line that carries no usable "ts".
std::optional<ControlMessage> decode_viewer_control(std::string_view bytes, uint64_t now_ms);

// The event the user interface gets for a viewer message; none for the host's own kinds.
std::optional<SessionEvent> control_event(const ControlMessage& message);

// Milliseconds since the Unix epoch (truncated); 0 for a clock set before 1970.
uint64_t now_unix_ms();

}  // namespace parlowind::rtc
