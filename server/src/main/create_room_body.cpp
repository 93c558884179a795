/*
 * Reads the body of a room creation request, whose only known member is an optional PIN. The
 * parser feeds its events to a reader that builds no document and just tracks its depth, the PIN
 * and the first shape error. After the walk the outcome is chosen in a fixed order: a syntax error
 * gives 400, a shape error 422, and otherwise the PIN is returned if there was one.
 */
#include "main/create_room_body.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace parlowind::main {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// An empty subtype or one with a second slash is refused here.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return std::isalnum(c) || std::string_view("!#$&-^_.+").find(static_cast<char>(c)) != std::string_view::npos;
    });
}

// Walks the document once. Shape errors are remembered (the first one wins) while the
// walk goes on, so that a syntax error anywhere still takes precedence over them.
class RequestReader : public nlohmann::json_sax<nlohmann::json> {
public:
    std::optional<std::string> pin;
    std::optional<std::string> shape_error;
    std::optional<std::string> syntax_error;

    // A null PIN counts as no PIN, but null as the whole request is a shape error.
    bool null() override { return scalar("null", true, {}); }
    bool boolean(bool v) override { return scalar(v ? "boolean `true`" : "boolean `false`", false, {}); }
    bool number_integer(number_integer_t v) override { return scalar("integer `" + std::to_string(v) + "`", false, {}); }
    bool number_unsigned(number_unsigned_t v) override { return scalar("integer `" + std::to_string(v) + "`", false, {}); }
    bool number_float(number_float_t, const string_t& s) override { return scalar("floating point `" + s + "`", false, {}); }
    bool string(string_t& v) override { return scalar("string " + nlohmann::json(v).dump(), false, v); }
    bool binary(binary_t&) override { return scalar("bytes", false, {}); }

    bool start_object(std::size_t) override { return open("map"); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open("sequence"); }
    bool end_array() override {
        // Depth 1 means the outermost array is closing, so an empty list deeper down is no
        // concern. `[]` is refused while `{}` is a request without a PIN.
        if (depth_ == 1 && top_is_array_ && elements_ == 0) shape("invalid length 0, expected struct CreateRoomRequest with 1 element");
        return close();
    }
    bool key(string_t& k) override {
        // Keys of nested objects are ignored, so a "pin" deeper down does not count.
        if (depth_ == 1) {
            expecting_pin_ = k == "pin";
            if (expecting_pin_) {
                if (seen_pin_) shape("duplicate field `pin`");
                seen_pin_ = true;
            }
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        std::string what = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " prefix.
        if (auto p = what.find("] "); p != std::string::npos && what.front() == '[') what.erase(0, p + 2);
        syntax_error = what;
        // Stops the walk; sax_parse() then returns false.
        return false;
    }

private:
    // A value arrives: at the top it is the whole request; one level down it may be the PIN.
    bool value_at_level1() {
        // Call this once for each value: it counts array elements and uses up the mark left by
        // key(). True means the value stands where the PIN belongs, as "1" does in both
        // `{"pin":"1"}` and `["1"]`.
        if (depth_ != 1) return false;
        if (top_is_array_) {
            ++elements_;
            if (elements_ == 2) {
                syntax_error = "trailing characters: an array holds at most one element";
                return false;
            }
            return elements_ == 1;
        }
        bool is_pin = expecting_pin_;
        expecting_pin_ = false;
        return is_pin;
    }

    bool scalar(const std::string& kind, bool is_null, std::optional<std::string> text) {
        if (depth_ == 0) {
            shape("invalid type: " + kind + ", expected struct CreateRoomRequest");
        } else if (value_at_level1()) {
            if (text) {
                // After a shape error the request is refused anyway, so a later PIN is not kept.
                if (!shape_error) pin = std::move(text);
            } else if (!is_null) {
                shape("pin: invalid type: " + kind + ", expected a string");
            }
        }
        return true;
    }

    bool open(const char* kind) {
        if (depth_ == 0) {
            top_is_array_ = std::string_view(kind) == "sequence";
        } else if (value_at_level1()) {
            shape(std::string("pin: invalid type: ") + kind + ", expected a string");
        }
        // value_at_level1() may just have met a second array element; there is no use in walking
        // into it.
        if (syntax_error) return false;
        // Bounds the nesting: the container that brings the depth to kMaxJsonDepth is refused.
        if (++depth_ >= kMaxJsonDepth) {
            syntax_error = "recursion limit exceeded";
            return false;
        }
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    void shape(std::string text) {
        // Keeps the first error; later ones are dropped.
        if (!shape_error) shape_error = std::move(text);
    }

    // Containers open around the current place: 0 before the top value, 1 directly inside it.
    std::size_t depth_ = 0;
    bool top_is_array_ = false;
    std::size_t elements_ = 0;
    bool expecting_pin_ = false;
    bool seen_pin_ = false;
};

}  // namespace

bool is_json_content_type(std::optional<std::string_view> content_type) {
    if (!content_type) return false;
    auto value = *content_type;
    // Parameters do not matter: "application/vnd.api+json; charset=utf-8" is cut to the part
    // before the semicolon and accepted for its "+json" ending.
    auto essence = value.substr(0, value.find(';'));
    while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
    while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.remove_prefix(1);
    auto slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    auto type = lower(essence.substr(0, slash));
    auto subtype = lower(essence.substr(slash + 1));
    if (type != "application" || !is_token(subtype)) return false;
    if (subtype == "json") return true;
    // Something must stand before the suffix, so a bare "+json" is refused.
    return subtype.size() > 5 && subtype.ends_with("+json");
}

std::variant<CreateRoomRequest, BodyRejection> read_create_room_request(std::string_view body) {
    RequestReader reader;
    bool ok = nlohmann::json::sax_parse(body, &reader, nlohmann::json::input_format_t::json, true);
    // The parser takes a NUL byte for the end of the input, so a value followed by one would
    // pass; only white space may follow the value.
    if (ok && !reader.syntax_error && body.find('\0') != std::string_view::npos) {
        // An accepted value cannot hold a raw NUL, since strings must escape it, so one found here
        // lies after the value.
        reader.syntax_error = "trailing characters: a NUL byte after the value";
    }
    // Comes before the shape check: `{"pin":5,` has both faults and is answered with 400.
    if (!ok || reader.syntax_error) {
        return BodyRejection{400, "Failed to parse the request body as JSON: " +
                                      reader.syntax_error.value_or("invalid JSON")};
    }
    if (reader.shape_error) {
        return BodyRejection{422, "Failed to deserialize the JSON body into the target type: " + *reader.shape_error};
    }
    return CreateRoomRequest{reader.pin};
}

}  // namespace parlowind::main
