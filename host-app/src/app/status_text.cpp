/*
 * Copies text byte by byte, replacing the bytes that could break or disguise a status line with
 * visible escapes. Other bytes, including the rest of UTF-8, pass through unchanged.
 */
#include "app/status_text.hpp"

#include <fmt/format.h>

namespace parlowind::app {

std::string escape_status_value(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, because a negative char would pass the c < 0x20 test and UTF-8 bytes would be
        // escaped.
        auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
            continue;
        }
        // U+0085 (next line), U+2028 and U+2029 (line and paragraph separators) end lines for
        // some readers too.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            out += "\\u0085";
            ++i;
            continue;
        }
        // The length test comes first, so a sequence cut off at the end is copied as it is and not
        // read past.
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
            continue;
        }
        out += static_cast<char>(c);
    }
    return out;
}

}  // namespace parlowind::app
