/*
 * Translates between control messages, their JSON form and session events. Outgoing messages go
 * through encode_control(), which fills one JSON object from the variant's current kind. Incoming
 * bytes go through decode_viewer_control(), which picks a reader by the "t" member, and the result
 * is then mapped by control_event(). Nothing is kept between calls, and the caller passes in the
 * time used for chat lines without a usable stamp.
 */
#include "rtc/control_messages.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"

namespace parlowind::rtc {

namespace {

using nlohmann::json;

// An indent of -1 gives compact output on one line, and the false leaves non-ASCII characters as
// UTF-8 instead of escaping them. The library's default error handler is the strict one, which
// throws.
std::string dump(const json& value) {
    // Invalid UTF-8 in a text must not throw on the session task.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The first `max_chars` scalar values of valid UTF-8 text (the JSON reader has checked it).
std::string first_chars(const std::string& text, size_t max_chars) {
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character, so only lead bytes are counted and the
        // cut falls between characters. With a limit of 2, "aéb" is cut at byte 3, before the "b",
        // and keeps both bytes of "é".
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == max_chars) return text.substr(0, i);
            ++chars;
        }
    }
    return text;
}

// The pointer refers into `object` and is good only while that lives unchanged. A member that is
// present but JSON null still gives a pointer, so callers test the type as well.
const json* member(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Each member is judged alone: a missing or non-string "text" still gives a chat message, with
// empty text.
ControlMessage read_chat(const json& object, uint64_t now_ms) {
    ControlMessage::Chat chat;
    if (const json* text = member(object, "text"); text && text->is_string()) {
        chat.text = first_chars(text->get_ref<const std::string&>(), kMaxViewerChatChars);
    }
    chat.ts = now_ms;
    if (const json* ts = member(object, "ts")) {
        // Unsigned has to be tested first, because is_number_integer() is true for unsigned values
        // too. A value above INT64_MAX, or one with a fraction, leaves `now_ms` in place.
        if (ts->is_number_unsigned()) {
            uint64_t v = ts->get<uint64_t>();
            if (v <= static_cast<uint64_t>(INT64_MAX)) chat.ts = v;
        } else if (ts->is_number_integer()) {
            // For example, -1 becomes 18446744073709551615.
            chat.ts = static_cast<uint64_t>(ts->get<int64_t>());  // two's-complement bits
        }
    }
    return chat;
}

float read_coordinate(const json& object, const char* key) {
    const json* v = member(object, key);
    // Integers count as numbers here, so both 1 and 1.0 are read as 1.
    if (!v || !v->is_number()) return 0.0f;
    return static_cast<float>(v->get<double>());
}

ControlMessage read_quality(const json& object) {
    ControlMessage::Quality quality;
    if (const json* a = member(object, "auto"); a && a->is_boolean()) quality.automatic = a->get<bool>();
    if (const json* k = member(object, "kbps")) {
        if (k->is_number_unsigned()) {
            // For example, 4294967297 (2^32 + 1) becomes 1.
            quality.kbps = static_cast<uint32_t>(k->get<uint64_t>());  // low 32 bits
        } else if (k->is_number_integer() && k->get<int64_t>() >= 0) {
            quality.kbps = static_cast<uint32_t>(static_cast<uint64_t>(k->get<int64_t>()));
        }
    }
    return quality;
}

}  // namespace

std::string encode_control(const ControlMessage& message) {
    // json objects keep their keys sorted by bytes, which is the wire order.
    json out = json::object();
    // Each kind needs its own branch: one added to the variant without a branch would still
    // compile and be written as "{}". Pause{true} gives {"paused":true,"t":"pause"}.
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, ControlMessage::Pause>) {
                out["t"] = "pause";
                out["paused"] = m.paused;
            } else if constexpr (std::is_same_v<T, ControlMessage::Chat>) {
                out["t"] = "chat";
                out["text"] = m.text;
                out["ts"] = m.ts;
            } else if constexpr (std::is_same_v<T, ControlMessage::Telemetry>) {
                out["t"] = "telemetry";
                out["bitrate_kbps"] = m.bitrate_kbps;
                out["codec"] = m.codec;
                // Widened to 64 bits; written with a fraction ("3.0"), null when not finite.
                out["encode_ms"] = static_cast<double>(m.encode_ms);
                out["fps"] = m.fps;
                out["height"] = m.height;
                out["width"] = m.width;
            } else if constexpr (std::is_same_v<T, ControlMessage::Laser>) {
                out["t"] = "laser";
                // Widening shows the float's exact value in the text: 0.1f is written as
                // 0.10000000149011612.
                out["x"] = static_cast<double>(m.x);
                out["y"] = static_cast<double>(m.y);
            } else if constexpr (std::is_same_v<T, ControlMessage::Quality>) {
                out["t"] = "quality";
                out["auto"] = m.automatic;
                out["kbps"] = m.kbps;
            }
        },
        message.value);
    return dump(out);
}

std::optional<ControlMessage> decode_viewer_control(std::string_view bytes, uint64_t now_ms) {
    json value = parse_json_message(bytes);
    // Bad JSON arrives as a discarded value, not as an exception, so it is tested before any
    // member is read.
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    const json* t = member(value, "t");
    if (!t || !t->is_string()) return std::nullopt;
    // A reference into `value`, which therefore has to stay alive and unchanged through the
    // comparisons below.
    const auto& kind = t->get_ref<const std::string&>();
    if (kind == "chat") return read_chat(value, now_ms);
    if (kind == "laser") return ControlMessage::Laser{read_coordinate(value, "x"), read_coordinate(value, "y")};
    if (kind == "quality") return read_quality(value);
    return std::nullopt;  // "pause", "telemetry" and unknown kinds are the host's own or not ours
}

std::optional<SessionEvent> control_event(const ControlMessage& message) {
    return std::visit(
        [](const auto& m) -> std::optional<SessionEvent> {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, ControlMessage::Chat>) {
                // The sender name is set here; nothing in the viewer's message can change it.
                return SessionEvent::Chat{m.text, "viewer", m.ts};
            } else if constexpr (std::is_same_v<T, ControlMessage::Laser>) {
                return SessionEvent::Laser{m.x, m.y};
            } else if constexpr (std::is_same_v<T, ControlMessage::Quality>) {
                return SessionEvent::ViewerQuality{m.kbps, m.automatic};
            } else {
                return std::nullopt;
            }
        },
        message.value);
}

uint64_t now_unix_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // Without this test a negative count would turn into a huge unsigned number.
    if (since.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace parlowind::rtc
