#include "common/json_text.hpp"

namespace parlowind {

namespace {

// Counts the nesting of arrays and objects outside strings; the parser checks the rest.
bool fits(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (c == '\0') return false;
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[': case '{':
                if (++depth > max_depth) return false;
                break;
            case ']': case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return true;
}

}  // namespace

nlohmann::json parse_json_message(std::string_view text, std::size_t max_depth) {
    if (!fits(text, max_depth)) return nlohmann::json(nlohmann::json::value_t::discarded);
    // Strict: the value must run to the end of the text, white space aside.
    return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace parlowind
