#include "signaling/messages.hpp"

#include <fmt/format.h>

namespace parlowind::signaling {

using nlohmann::json;

std::string to_wire(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

namespace {

// Reads a text through the SAX interface: no document is built, depth is bounded, and only
// the top-level "type" and "pin" are kept. A member given twice counts by its last value.
class Inspector : public nlohmann::json_sax<json> {
public:
    TextInfo info;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool string(string_t& s) override {
        if (depth_ == 1 && pending_) {
            if (*pending_ == Member::Type) info.type = s;
            if (*pending_ == Member::Pin) info.pin = s;
        }
        return value();
    }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        if (depth_ == 1) {
            pending_.reset();
            if (k == "type") {
                pending_ = Member::Type;
                info.type.reset();
            } else if (k == "pin") {
                pending_ = Member::Pin;
                info.pin.reset();
            }
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    bool top_is_object() const { return top_object_; }

private:
    enum class Member { Type, Pin };

    bool value() {
        if (depth_ == 1) pending_.reset();
        return true;
    }
    bool open(bool object) {
        if (depth_ == 0) top_object_ = object;
        if (depth_ == 1) pending_.reset();
        ++depth_;
        return depth_ <= kMaxJsonDepth;
    }
    bool close() {
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
    bool top_object_ = false;
    std::optional<Member> pending_;
};

}  // namespace

TextInfo inspect_text(std::string_view text) {
    Inspector inspector;
    bool ok = json::sax_parse(text.begin(), text.end(), &inspector, json::input_format_t::json, true);
    if (!ok) return TextInfo{};
    TextInfo info = std::move(inspector.info);
    info.is_json = true;
    if (!inspector.top_is_object()) {
        info.type.reset();
        info.pin.reset();
    }
    return info;
}

bool is_server_to_host_type(std::string_view type) {
    return type == "viewer_ready" || type == "viewer_left" || type == "room_locked" || type == "pin_updated";
}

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
