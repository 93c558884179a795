#pragma once
// Protocol text (SDP names, URI schemes, hash names) compared without regard to ASCII case,
// whatever the process's locale.

#include <string>
#include <string_view>

namespace parlowind {

inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace parlowind
